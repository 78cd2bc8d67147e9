#pragma once
// Relaunch in the active session: a copy started by a privileged caller with "spawn" finds the active
// user session, starts a second copy of itself there as that session's user with the same command line
// less "spawn", and waits for it. The copy dies with the relaunching copy.
//
// The platform operations sit behind RelaunchSystem, so the sequence runs against fakes in tests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace halvorn {

struct SessionEntry {
  std::uint32_t id = 0;
  bool active = false;
};

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string exe_name;  // the executable's file name, without its folder
};

// A session user's primary token; released when dropped.
class UserTokenHandle {
 public:
  virtual ~UserTokenHandle() = default;
};

// Receives each log line: WriteLog in the program, or in the relaunched copy its relay (log_relay.h).
using LogWriter = std::function<bool(std::string_view)>;

// A started copy, to be waited for.
class ChildProcess {
 public:
  virtual ~ChildProcess() = default;
  // Blocks until the process has ended. The lines the copy logs meanwhile go to `log`.
  virtual void Wait(const LogWriter& log) = 0;
};

class RelaunchSystem {
 public:
  virtual ~RelaunchSystem() = default;
  // The sessions of the local machine, in the system's order.
  virtual tolvane::Result<std::vector<SessionEntry>> EnumerateSessions() = 0;
  // The running processes, in the system's order (no idle process at the head).
  virtual tolvane::Result<std::vector<ProcessEntry>> ProcessSnapshot() = 0;
  virtual tolvane::Result<std::uint32_t> ProcessIdToSessionId(std::uint32_t pid) = 0;
  // The primary token of the user logged on to the session.
  virtual tolvane::Result<std::unique_ptr<UserTokenHandle>> QueryUserToken(std::uint32_t session_id) = 0;
  // The full path of the running program.
  virtual tolvane::Result<std::string> ModuleFileName() = 0;
  // The program's own command line, quoted as the system's parser reads it.
  virtual std::string CommandLine() = 0;
  // Starts `application` with `command_line` as the token's user in the token's session, inheriting this
  // process's environment and working folder, tied to this process's life: it ends when this process
  // ends, however that happens. Its log lines reach this process's log through ChildProcess::Wait.
  virtual tolvane::Result<std::unique_ptr<ChildProcess>> CreateProcessAsUser(
      const UserTokenHandle& token, const std::string& application, const std::string& command_line) = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

inline constexpr int kSessionSearchAttempts = 4;
inline constexpr std::chrono::milliseconds kSessionSearchPause{5000};

// The command line less its last entry ("spawn") and the blank before it; everything before it stays as
// it is, quoting included.
std::string RemoveLastEntry(std::string_view command_line);

// The relaunch. True when the copy was created (it has then also ended); false when the session search,
// the token, the program path or the creation failed. Each step writes its log line through `log`.
bool SpawnInActiveSession(RelaunchSystem& system, const LogWriter& log);

}  // namespace halvorn
