/*
 * Drives a set of resources towards their wanted state, one pass per tick. Run checks the
 * platform, sets up the enabled resources, then alternates between reconcileState and waiting for
 * a tick or cancellation. The methods share monitoredResourcePIDs, which maps a resource name to
 * its processes by user SID: syncState corrects it against the running system, startProcess fills
 * the gaps, and stopActiveProcesses empties it. Errors inside a pass are logged and the loop goes
 * on, while errors before the first pass end Run.
 */
#include "internal/watchdog/watchdog.h"

#include "runtime/runtime.h"
#include "slog/slog.h"

namespace watchdog::watchdog {

namespace slog = tolvane::slog;

using tolvane::Error;
using tolvane::Result;
using tolvane::Status;
namespace rt = tolvane::rt;

ProcessWatchdog NewProcessWatchdog(std::vector<ResourcePtr> resources, std::vector<Option> options) {
  ProcessWatchdog w;
  for (auto& r : resources) {
    // The name is the tracking key, so resources must have distinct names or they would share one
    // set of processes.
    w.monitoredResourcePIDs[r->Config().Name] = {};
    w.monitoredResources.push_back({r, false});
  }
  // The default is set before the options run, so that an option can replace it.
  w.findProcessesByName = system::FindProcessesByName;
  for (const auto& o : options)
    o(w);
  return w;
}

// The first pass runs at once, without waiting for a tick. The ticker's start is taken before the
// platform check and setup, so their time counts towards the first period.
void ProcessWatchdog::Run(const ContextPtr& ctx) {
  slog::info(ctx, "watchdog started");
  // Ticks fall on whole periods from here, whatever the passes take; one missed tick stays pending and
  // the others are dropped.
  rt::Interval ticker(rt::Runtime::current().time().now() + pollInterval, pollInterval,
                      rt::MissedTicks::Skip);

  auto ok = shouldRun(ctx);
  if (!ok) {
    slog::error(ctx, "failed to check if process watchdog should run", {slog::err("reason", ok.error())});
    return;
  }
  if (!*ok) {
    slog::info(ctx, "process watchdog is not supported on this platform");
    return;
  }
  // A failure here returns before the cleanup object exists; no process has been tracked yet, so
  // there is nothing to terminate.
  if (auto st = setupEnabledResources(ctx); !st) {
    slog::error(ctx, "Failed to initialize resource setup, preventing watchdog from running",
                {slog::err("reason", st.error())});
    return;
  }

  // From here on every way out terminates what is tracked.
  struct Cleanup {
    ProcessWatchdog* self;
    const ContextPtr& ctx;
    ~Cleanup() {
      // Also runs while an exception unwinds: a second one must not escape.
      try {
        self->stopAllMonitoredResources(ctx);
      } catch (...) {
      }
    }
  } cleanup{this, ctx};

  for (;;) {
    reconcileState(ctx);
    // The result is the index of the event that fired: 0 is cancellation, and a tick leads to the
    // next pass.
    if (rt::select(rt::on_cancel(ctx->token()), rt::on_tick(ticker)) == 0) {
      slog::info(ctx, "monitor tolvane UI exiting due to context canceled");
      return;
    }
  }
}

Result<bool> ProcessWatchdog::shouldRun(const ContextPtr& ctx) {
  // Calling an empty std::function would throw, so a missing reader is turned into an ordinary
  // error.
  if (!getStringValue) return tolvane::fail(Error("failed to get installation type: no registry reader"));
  const std::string value =
      TRY_CONTEXT("failed to get installation type: ",
                  getStringValue(ctx, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "InstallationType"));
  slog::debug(ctx, "InstallationType", {slog::str("value", value)});
  // Only the exact text "Server Core" rules the platform out; any other value lets the watchdog
  // run.
  return value != "Server Core";
}

// Stops at the first failure. Disabled resources are passed over with wasSetup still false, and
// reconcileState sets them up in the first pass that finds them enabled.
Status ProcessWatchdog::setupEnabledResources(const ContextPtr& ctx) {
  for (auto& m : monitoredResources) {
    if (!m.resource->IsEnabled()) continue;
    TRY_CONTEXT("failed to setup monitored resource '" + m.resource->Config().Name + "': ",
                m.resource->Setup(ctx));
    m.wasSetup = true;
  }
  return {};
}

void ProcessWatchdog::reconcileState(const ContextPtr& ctx) {
  for (auto& m : monitoredResources) {
    bool wasSetup = m.wasSetup;
    std::string name = m.resource->Config().Name;
    auto warn = [&](const char* message, const Error& e) {
      slog::warn(ctx, message, {slog::err("reason", e), slog::str("resource", name)});
    };
    // Syncing comes before starting so that a copy already running is adopted instead of being
    // started a second time. A sync error is only logged, and the pass goes on with what is
    // tracked.
    if (auto st = syncState(ctx, *m.resource); !st) warn("failed to sync existing process", st.error());
    if (m.resource->IsEnabled()) {
      if (!wasSetup) {
        if (auto st = m.resource->Setup(ctx); !st) {
          warn("failed to setup resource", st.error());
          // wasSetup stays false, so the next pass tries the setup again, and nothing is started
          // before it has succeeded.
          continue;
        }
        m.wasSetup = true;
      }
      if (auto st = startProcess(ctx, *m.resource); !st) warn("failed to start process", st.error());
    } else {
      if (auto st = stopActiveProcesses(ctx, name); !st) warn("failed to stop active processes", st.error());
    }
  }
}

Status ProcessWatchdog::syncState(const ContextPtr& ctx, Resource& resource) {
  auto config = resource.Config();
  // Pruning must come first: addExistingProcess skips users who already have an entry, so a dead
  // entry would hide that user's new process.
  pruneDeadProcesses(ctx, config.Name);
  TRY_CONTEXT("failed to check for existing process: ", addExistingProcess(ctx, config.Name, config.Process));
  return {};
}

void ProcessWatchdog::pruneDeadProcesses(const ContextPtr& ctx, const std::string& resourceName) {
  auto& tracked = monitoredResourcePIDs[resourceName];
  // Users are collected first and erased afterwards, because erasing the current entry inside the
  // range-for would invalidate its iterator.
  std::vector<std::string> dead;
  for (auto& [user, process] : tracked) {
    if (process->IsDead(ctx)) dead.push_back(user);
  }
  for (const auto& user : dead) {
    slog::info(ctx, "pruning dead process", {slog::str("user_id", user)});
    tracked.erase(user);
  }
}

Status ProcessWatchdog::addExistingProcess(const ContextPtr& ctx, const std::string& resourceName,
                                           const std::string& processName) {
  ASSIGN_OR_RETURN(auto found, findProcessesByName(ctx, processName));
  auto& tracked = monitoredResourcePIDs[resourceName];
  // One unreadable owner does not stop the scan. The other processes are still adopted, and the
  // joined errors are returned at the end.
  std::vector<Error> failures;
  for (auto& process : found) {
    auto user = process->UserID(ctx);
    if (!user) {
      failures.push_back(user.error());
      continue;
    }
    // The first process in list order wins for each user, and an entry already tracked is never
    // replaced here.
    if (tracked.count(*user)) continue;
    slog::log_attrs(ctx, slog::Level::Info, "found existing process", process->LogAttributes());
    tracked[*user] = process;
  }
  if (!failures.empty())
    return tolvane::fail(
        Error::wrap("failed indexing 1 or more existing processes: ", Error::join(failures)));
  return {};
}

Status ProcessWatchdog::startProcess(const ContextPtr& ctx, Resource& resource) {
  ASSIGN_OR_RETURN(auto sessions, resource.SessionEnumerator()());
  // Closes every enumerated session on each way out, including those the filter drops. It is
  // declared after the sessions, so it is destroyed before them.
  struct CloseAll {
    const std::vector<system::SessionPtr>& sessions;
    const ContextPtr& ctx;
    ~CloseAll() {
      for (const auto& s : sessions)
        s->Close(ctx);
    }
  } close_all{sessions, ctx};

  auto& tracked = monitoredResourcePIDs[resource.Config().Name];
  std::vector<Error> failures;
  for (const auto& session : system::FilterSessions(sessions, tracked)) {
    // FilterSessions lets sessions with an unreadable user through, and this is where their error
    // is recorded.
    auto user = session->UserID();
    if (!user) {
      failures.push_back(user.error());
      continue;
    }
    auto process = resource.Start(ctx, session);
    if (!process) {
      failures.push_back(process.error());
      continue;
    }
    // Stored under the user's SID, the key by which FilterSessions drops this user's sessions in
    // the next pass.
    tracked[*user] = *process;
    slog::log_attrs(ctx, slog::Level::Info, "started new process", (*process)->LogAttributes());
  }
  if (!failures.empty()) return tolvane::fail(Error::join(failures));
  return {};
}

Status ProcessWatchdog::stopActiveProcesses(const ContextPtr& ctx, const std::string& resourceName) {
  auto& tracked = monitoredResourcePIDs[resourceName];
  std::vector<Error> failures;
  for (auto& [user, process] : tracked) {
    if (auto st = process->Kill(ctx); !st) {
      slog::warn(
          ctx, "failed to kill process",
          {slog::str("user_id", user), slog::err("error", st.error()), slog::str("resource", resourceName)});
      failures.push_back(st.error());
    } else {
      slog::info(ctx, "stopped active process",
                 {slog::str("user_id", user), slog::u64("process_id", process->PID()),
                  slog::str("resource", resourceName)});
    }
  }
  // Entries go even when Kill failed. Within the loop, the next syncState can find a process that
  // is still running by its name and adopt it again.
  tracked.clear();
  if (!failures.empty()) return tolvane::fail(Error::join(failures));
  return {};
}

void ProcessWatchdog::stopAllMonitoredResources(const ContextPtr& ctx) {
  // The status is dropped because stopActiveProcesses has already logged each failed kill.
  for (auto& m : monitoredResources)
    (void)stopActiveProcesses(ctx, m.resource->Config().Name);
}

}  // namespace watchdog::watchdog
