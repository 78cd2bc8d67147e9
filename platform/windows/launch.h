#pragma once
// Starting a program as another user, the way a session user's process is created: the user's groups,
// gid and uid (each change checked), a new session, exactly the given environment plus the machine's
// variables and the display attachment of the token's session, the given working folder, standard
// descriptors on /dev/null and no other descriptor but the one the caller hands over, if any. The program
// and its arguments come from a command line split by Windows' rules.
//
// The caller forks once and is the new process's parent: it gets the process back as a Process holding
// a pidfd, through which it may wait for it, track it and end it. A Process dropped before its child
// ended has the child reaped later (reap_dropped_children), so no zombie stays behind.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "windows/process.h"
#include "windows/sessions.h"

namespace tolvane::win {

// Splits a command line into argv as the system's parser does: the program name runs to the closing
// quote (no escapes) or the first blank; other arguments honour quotes, 2n backslashes before a
// quote give n backslashes, 2n+1 give n and a literal quote.
std::vector<std::string> split_command_line(std::string_view line);

// One argument (not the program name) quoted so that split_command_line reads it back unchanged.
std::string quote_argument(std::string_view arg);

struct LaunchOptions {
  // The file to execute; empty: the program named at the head of the command line.
  std::string application;
  // The process is killed (SIGKILL) when the thread that started it ends, the caller's exit included.
  // The caller should start it from a thread that lives as long as the caller means to.
  bool die_with_parent = false;
  // A descriptor of the caller's that the program gets as kInheritedFd; -1: none.
  int inherited_fd = -1;
};

inline constexpr int kInheritedFd = 3;

// Starts the program named by the head of `command_line` (or `options.application`). `environment`
// holds "NAME=value" entries; the machine's variables as this process has them (machine_environment in
// platform_root.h) and the token's session_environment are added to it, replacing entries of the same
// names (a machine variable this process does not have is removed). An empty `working_folder` keeps the
// caller's. A refused creation returns the system's error unchanged.
Result<Process> launch_as_user(const UserToken& token, std::string_view command_line,
                               const std::vector<std::string>& environment, const std::string& working_folder,
                               const LaunchOptions& options = {});

}  // namespace tolvane::win
