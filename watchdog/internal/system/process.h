#pragma once
// The one kind of tracked process: known by its process id and its user's SID text, holding no handle.

#include "internal/system/system.h"

namespace watchdog::system {

inline constexpr std::uint32_t exitCodeStillActive = 259;

class existingProcess : public ProcessStatusKiller {
 public:
  existingProcess(std::uint32_t processID, std::string sid) : processID_(processID), sid_(std::move(sid)) {}
  bool IsDead(const ContextPtr& ctx) override;
  tolvane::Status Kill(const ContextPtr& ctx) override;
  std::vector<slog::Attr> LogAttributes() const override;
  std::uint32_t PID() const override { return processID_; }
  tolvane::Result<std::string> UserID(const ContextPtr& ctx) override;

 private:
  std::uint32_t processID_;
  std::string sid_;
};

// The exit code of a process, 259 while it runs; 0 and no error when it cannot be opened.
tolvane::Result<std::uint32_t> GetProcessExitCode(const ContextPtr& ctx, std::uint32_t processID);

}  // namespace watchdog::system
