#pragma once
// The process and session objects the reconcile loop works through, so that it runs against any of
// them: a tracked process (`ProcessStatusKiller`) and a session in which a resource runs
// (`ProcessCreator`).

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/ctx/context.h"
#include "slog/slog.h"

namespace watchdog::system {

class ProcessStatusKiller {
 public:
  virtual ~ProcessStatusKiller() = default;
  // True once the process has ended, and whenever its state cannot be learned.
  virtual bool IsDead(const ContextPtr& ctx) = 0;
  // Asks the system to end the process (exit code 1) without waiting.
  virtual tolvane::Status Kill(const ContextPtr& ctx) = 0;
  // "process_id", and "user_id" once known.
  virtual std::vector<tolvane::slog::Attr> LogAttributes() const = 0;
  virtual std::uint32_t PID() const = 0;
  // The SID text of the process's user.
  virtual tolvane::Result<std::string> UserID(const ContextPtr& ctx) = 0;
};
using ProcessPtr = std::shared_ptr<ProcessStatusKiller>;

class ProcessCreator {
 public:
  virtual ~ProcessCreator() = default;
  // Releases what the record holds; the last call on a record.
  virtual void Close(const ContextPtr& ctx) = 0;
  virtual tolvane::Result<ProcessPtr> CreateUserProcess(
      const ContextPtr& ctx, const std::string& cmd, const std::vector<std::string>& args,
      const std::map<std::string, std::string>& envVars) = 0;
  virtual std::vector<tolvane::slog::Attr> LogAttributes() const = 0;
  // Starts the service through the service control manager when it is stopped, and returns its process.
  virtual tolvane::Result<ProcessPtr> StartServiceProcess(const ContextPtr& ctx,
                                                          const std::string& serviceName,
                                                          const std::vector<std::string>& args) = 0;
  virtual tolvane::Result<std::string> UserID() = 0;
};
using SessionPtr = std::shared_ptr<ProcessCreator>;
using SessionEnumerator = std::function<tolvane::Result<std::vector<SessionPtr>>()>;
using TrackedProcesses = std::map<std::string, ProcessPtr>;

// The sessions, in order, whose user has no entry in `resourcePIDS`, and those whose user cannot be read.
std::vector<SessionPtr> FilterSessions(const std::vector<SessionPtr>& sessions,
                                       const TrackedProcesses& resourcePIDS);

// Every running process whose executable file name equals `processName` exactly, in process-list order.
tolvane::Result<std::vector<ProcessPtr>> FindProcessesByName(const ContextPtr& ctx,
                                                             const std::string& processName);

// One record per active user session, in the order the system lists them.
tolvane::Result<std::vector<SessionPtr>> FindActiveSessions();
// One record standing for the watchdog's own session and account.
tolvane::Result<std::vector<SessionPtr>> CurrentSystemSession();

}  // namespace watchdog::system
