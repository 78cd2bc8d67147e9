#include "internal/system/process.h"

#include "internal/system/errors.h"
#include "windows/platform_root.h"
#include "windows/process.h"

namespace watchdog::system {

using tolvane::Error;
using tolvane::win::Process;

namespace {

void close_or_warn(const ContextPtr& ctx, Process& p, const char* message, std::vector<slog::Attr> attrs) {
  if (auto st = p.close(); !st) {
    attrs.push_back(slog::err("reason", st.error()));
    slog::warn(ctx, message, std::move(attrs));
  }
}

}  // namespace

tolvane::Result<std::vector<ProcessPtr>> FindProcessesByName(const ContextPtr&,
                                                             const std::string& processName) {
  auto snapshot = tolvane::win::process_snapshot();
  if (!snapshot) return tolvane::fail(wrap("failed to create toolhelp32 snapshot: ", snapshot.error()));
  std::vector<ProcessPtr> out;
  for (const auto& entry : *snapshot) {
    if (entry.exe_name == processName) out.push_back(std::make_shared<existingProcess>(entry.pid, ""));
  }
  return out;
}

tolvane::Result<std::uint32_t> GetProcessExitCode(const ContextPtr& ctx, std::uint32_t processID) {
  auto p = Process::open(processID);
  if (!p) {
    slog::info(ctx, "GetProcessExitCode failed to open process, assuming dead",
               {slog::u64("processID", processID), slog::err("reason", p.error())});
    return 0u;
  }
  auto code = p->exit_code();
  close_or_warn(ctx, *p, "getExitCodeProcess failed to close process handler",
                {slog::u64("processID", processID)});
  if (!code) return tolvane::fail(wrap("getExitCodeProcess failed to retrieve exit code: ", code.error()));
  return *code;
}

bool existingProcess::IsDead(const ContextPtr& ctx) {
  auto code = GetProcessExitCode(ctx, processID_);
  if (!code) {
    slog::warn(ctx, "failed to get process exit code",
               {slog::u64("processID", processID_), slog::err("reason", code.error())});
    return true;
  }
  return *code != exitCodeStillActive;
}

tolvane::Status existingProcess::Kill(const ContextPtr& ctx) {
  auto p = Process::open(processID_);
  if (!p) return tolvane::fail(wrap("failed to open process: ", p.error()));
  auto st = p->terminate();
  if (!st) {
    slog::warn(
        ctx, "failed to terminate process, removing from state anyways",
        {slog::u64("processID", processID_), slog::str("userID", sid_), slog::err("reason", st.error())});
  } else {
    slog::info(ctx, "killed stale process", {slog::u64("processID", processID_)});
  }
  close_or_warn(ctx, *p, "failed to close the process handler for process killer",
                {slog::u64("processID", processID_), slog::str("userID", sid_)});
  if (!st) return tolvane::fail(st.error());
  return {};
}

std::vector<slog::Attr> existingProcess::LogAttributes() const {
  std::vector<slog::Attr> out;
  out.reserve(2);
  out.push_back(slog::i64("process_id", std::int64_t(processID_)));
  if (!sid_.empty()) out.push_back(slog::str("user_id", sid_));
  return out;
}

tolvane::Result<std::string> existingProcess::UserID(const ContextPtr& ctx) {
  // The process's identity stands in for its token: opening the process, then reading its user.
  auto p = Process::open(processID_);
  if (!p) return tolvane::fail(wrap("getProcessToken failed to open process: ", p.error()));
  auto user = p->user();
  if (auto st = p->close(); !st) {
    slog::warn(ctx, "failed to close process handle",
               {slog::u64("processID", processID_), slog::err("reason", st.error())});
  }
  if (!user) return tolvane::fail(wrap("getProcessToken failed to open process token: ", user.error()));
  sid_ = tolvane::win::sid_for_uid(*user);
  return sid_;
}

}  // namespace watchdog::system
