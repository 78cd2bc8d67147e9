/*
 * Finds processes by name and answers whether one is alive, whose it is, and ends it on request.
 * An existingProcess opens its process once, at construction, and keeps either the open process or
 * the error; the later questions go through open(), which hands back whichever it is. Trouble in
 * finding out leans towards "dead": a process that cannot be opened or queried is reported as
 * ended rather than as an error.
 */
#include "internal/system/process.h"

#include "windows/platform_root.h"

namespace watchdog::system {

namespace slog = tolvane::slog;

using tolvane::Error;
using tolvane::win::Process;

namespace {

// The exit code through an open process; 0 and an Info record when it has ended out of reach, as for a
// process that cannot be opened.
tolvane::Result<std::uint32_t> exitCodeOf(const ContextPtr& ctx, std::uint32_t processID, Process& p) {
  auto code = p.exit_code();
  if (!code && code.error().kind() == tolvane::ErrorKind::NotFound) {
    slog::info(ctx, "GetProcessExitCode failed to open process, assuming dead",
               {slog::u64("processID", processID), slog::err("reason", code.error())});
    return 0u;
  }
  // Failures other than NotFound stay errors; the callers decide what they mean.
  return TRY_CONTEXT("getExitCodeProcess failed to retrieve exit code: ", std::move(code));
}

}  // namespace

// Each match is opened through its entry rather than its bare id, so an id reused since the
// listing is not mistaken for it. The user is left empty here and is filled in by a later UserID
// call.
tolvane::Result<std::vector<ProcessPtr>> FindProcessesByName(const ContextPtr&,
                                                             const std::string& processName) {
  const auto found =
      TRY_CONTEXT("failed to create toolhelp32 snapshot: ", tolvane::win::processes_named(processName));
  std::vector<ProcessPtr> out;
  out.reserve(found.size());
  for (const auto& entry : found) {
    // One that ended since it was read is not listed.
    auto p = Process::open(entry);
    if (p) out.push_back(std::make_shared<existingProcess>(std::move(*p), ""));
  }
  return out;
}

// Failing to open for whatever reason, not just a missing process, yields 0, which differs from
// 259 and so reads as ended.
tolvane::Result<std::uint32_t> GetProcessExitCode(const ContextPtr& ctx, std::uint32_t processID) {
  auto p = Process::open(processID);
  if (!p) {
    slog::info(ctx, "GetProcessExitCode failed to open process, assuming dead",
               {slog::u64("processID", processID), slog::err("reason", p.error())});
    return 0u;
  }
  auto code = exitCodeOf(ctx, processID, *p);
  // The code is already in hand, so a failed close is only logged and does not change the result.
  if (auto st = p->close(); !st) {
    slog::warn(ctx, "getExitCodeProcess failed to close process handler",
               {slog::u64("processID", processID), slog::err("reason", st.error())});
  }
  return code;
}

// Leaves exactly one of process_ and openError_ set, as the other constructors do or by holding a
// process already; open() relies on it.
existingProcess::existingProcess(std::uint32_t processID, std::string sid)
    : processID_(processID), sid_(std::move(sid)) {
  auto p = Process::open(processID);
  if (p) {
    process_.emplace(std::move(*p));
  } else {
    openError_ = p.error();
  }
}

existingProcess::existingProcess(const tolvane::win::ProcessEntry& entry, std::string sid)
    : processID_(entry.pid), sid_(std::move(sid)) {
  auto p = Process::open(entry);
  if (p) {
    process_.emplace(std::move(*p));
  } else {
    openError_ = p.error();
  }
}

// The id must be read before the process is moved from. That holds because members are initialised
// in declaration order, where processID_ comes ahead of process_.
existingProcess::existingProcess(Process process, std::string sid)
    : processID_(process.pid()), sid_(std::move(sid)), process_(std::move(process)) {}

tolvane::Result<Process*> existingProcess::open() {
  // With no process held, openError_ is set, so the dereference is valid. The same error comes
  // back on each call; opening is not retried.
  if (!process_) return tolvane::fail(*openError_);
  return &*process_;
}

bool existingProcess::IsDead(const ContextPtr& ctx) {
  // Starts at 0 so that the branch for an unopened process falls through to the last line as dead:
  // 0 != 259.
  tolvane::Result<std::uint32_t> code = 0u;
  if (auto p = open(); !p) {
    slog::info(ctx, "GetProcessExitCode failed to open process, assuming dead",
               {slog::u64("processID", processID_), slog::err("reason", p.error())});
  } else {
    code = exitCodeOf(ctx, processID_, **p);
  }
  if (!code) {
    slog::warn(ctx, "failed to get process exit code",
               {slog::u64("processID", processID_), slog::err("reason", code.error())});
    // A failed query also counts as dead, so a caller never sees the error, only the warning in
    // the log.
    return true;
  }
  // For example, 259 gives false (still running), while 0 or 1 gives true.
  return *code != exitCodeStillActive;
}

tolvane::Status existingProcess::Kill(const ContextPtr& ctx) {
  Process* p = TRY_CONTEXT("failed to open process: ", open());
  // An ended process is out of reach, as one that can no longer be opened by its id.
  if (p->has_ended()) {
    return tolvane::fail(
        Error::wrap("failed to open process: ",
                    Error(tolvane::ErrorKind::NotFound, "No such process").with_os_code(ESRCH)));
  }
  auto st = p->terminate();
  if (!st) {
    slog::warn(
        ctx, "failed to terminate process, removing from state anyways",
        {slog::u64("processID", processID_), slog::str("userID", sid_), slog::err("reason", st.error())});
    // The failure still goes back to the caller; nothing is removed from any state in this method.
    return tolvane::fail(st.error());
  }
  slog::info(ctx, "killed stale process", {slog::u64("processID", processID_)});
  return {};
}

std::vector<slog::Attr> existingProcess::LogAttributes() const {
  std::vector<slog::Attr> out;
  out.reserve(2);
  out.push_back(slog::i64("process_id", std::int64_t(processID_)));
  // Left out while unknown, as for a process from FindProcessesByName before UserID has succeeded.
  if (!sid_.empty()) out.push_back(slog::str("user_id", sid_));
  return out;
}

tolvane::Result<std::string> existingProcess::UserID(const ContextPtr&) {
  // The process's identity stands in for its token.
  Process* p = TRY_CONTEXT("getProcessToken failed to open process: ", open());
  auto user = p->user();
  // One that ended in between could not be opened at all.
  const bool ended = !user && user.error().kind() == tolvane::ErrorKind::NotFound;
  // sid_ changes only on success, since TRY_CONTEXT returns early on an error. From then on
  // LogAttributes and the warning in Kill carry the user too.
  sid_ = tolvane::win::sid_for_uid(TRY_CONTEXT(
      ended ? "getProcessToken failed to open process: " : "getProcessToken failed to open process token: ",
      std::move(user)));
  return sid_;
}

}  // namespace watchdog::system
