#pragma once
// The one kind of tracked process: known by its process id and its user's SID text. It keeps the pidfd
// opened when the process was found or started, so every later question and the termination reach that
// process and never one that received its id after it ended.

#include <optional>

#include "internal/system/system.h"
#include "windows/process.h"

namespace watchdog::system {

inline constexpr std::uint32_t exitCodeStillActive = 259;

class existingProcess : public ProcessStatusKiller {
 public:
  // A process known by id: opened now; one that cannot be opened counts as ended from here on.
  existingProcess(std::uint32_t processID, std::string sid);
  // The process an entry names (its id and start time): opened now; when it has ended, even if its id
  // is in use again, it counts as ended from here on.
  existingProcess(const tolvane::win::ProcessEntry& entry, std::string sid);
  // A process held open already.
  existingProcess(tolvane::win::Process process, std::string sid);

  bool IsDead(const ContextPtr& ctx) override;
  tolvane::Status Kill(const ContextPtr& ctx) override;
  std::vector<tolvane::slog::Attr> LogAttributes() const override;
  std::uint32_t PID() const override { return processID_; }
  tolvane::Result<std::string> UserID(const ContextPtr& ctx) override;

 private:
  // The open process, or why it could not be opened (or has ended).
  tolvane::Result<tolvane::win::Process*> open();

  std::uint32_t processID_;
  std::string sid_;
  std::optional<tolvane::win::Process> process_;
  std::optional<tolvane::Error> openError_;
};

// The exit code of a process opened by id, 259 while it runs; 0 and no error when it cannot be opened.
tolvane::Result<std::uint32_t> GetProcessExitCode(const ContextPtr& ctx, std::uint32_t processID);

}  // namespace watchdog::system
