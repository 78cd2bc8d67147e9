#pragma once
// The log lines of the copy that the relaunch starts. The log belongs to root and no other user may
// write to it, so the copy, which runs as the session's user, hands each line to the relaunching copy
// over a socket the launch gives it, and the relaunching copy writes the line to the log. The copy can
// add lines of the log's form only, no more than it needs, and cannot touch what the log already holds.

#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "src/relaunch.h"

namespace halvorn {

// Names the copy's end of the socket (a descriptor number) in the copy's environment.
inline constexpr char kLogRelayVariable[] = "HALVORN_LOG_RELAY";

// Lines of one copy beyond this count are dropped, and so is a line longer than kMaxRelayedLine.
inline constexpr int kMaxRelayedLines = 64;
inline constexpr size_t kMaxRelayedLine = 512;

// The two ends of a new relay: the relaunching copy's (`ours`) and the copy's (`theirs`, to hand over).
struct LogRelay {
  tolvane::UniqueFd ours, theirs;
};
tolvane::Result<LogRelay> MakeLogRelay();

// The relaunching copy's side: passes each line that arrives on `relay` to `log` until `ended` (the
// copy's pidfd) becomes readable, then the lines sent before that. Lines that do not begin "INFO: " or
// "ERROR: " or hold anything but printable ASCII are dropped.
void RelayLog(int relay, int ended, const LogWriter& log);

// The copy's side: the relay its environment names, taken out of the environment and closed on exec (the
// web view's helpers have no use for it); none when the variable is unset or names no relay.
tolvane::UniqueFd TakeLogRelay();

// Sends one line to the relay; whether it went.
bool SendLogLine(int relay, std::string_view message);

}  // namespace halvorn
