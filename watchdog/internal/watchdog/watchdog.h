#pragma once
// The reconcile loop: every poll interval it forgets ended processes, adopts running copies of each
// resource's executable, starts a resource in every session whose user has none, and terminates the
// processes of a disabled resource. On cancellation it terminates everything it tracks.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/ctx/context.h"
#include "internal/system/system.h"

namespace watchdog::watchdog {

struct ResourceConfig {
  std::string Name;
  std::string Process;
  std::string StartCmd;
  std::vector<std::string> StartArgs;
  // Shared with the resource: entries added later are seen through every copy.
  std::shared_ptr<std::map<std::string, std::string>> EnvVars =
      std::make_shared<std::map<std::string, std::string>>();
};

class Resource {
 public:
  virtual ~Resource() = default;
  virtual ResourceConfig Config() const = 0;
  virtual bool IsEnabled() = 0;
  virtual system::SessionEnumerator SessionEnumerator() = 0;
  virtual tolvane::Status Setup(const ContextPtr& ctx) = 0;
  virtual tolvane::Result<system::ProcessPtr> Start(const ContextPtr& ctx,
                                                    const system::SessionPtr& session) = 0;
};
using ResourcePtr = std::shared_ptr<Resource>;

using ProcessFinder =
    std::function<tolvane::Result<std::vector<system::ProcessPtr>>(const ContextPtr&, const std::string&)>;
using StringValueReader = std::function<tolvane::Result<std::string>(
    const ContextPtr&, const std::string& path, const std::string& key)>;

struct monitoredResource {
  ResourcePtr resource;
  bool wasSetup = false;
};

class ProcessWatchdog;
using Option = std::function<void(ProcessWatchdog&)>;

class ProcessWatchdog {
 public:
  std::vector<monitoredResource> monitoredResources;
  std::chrono::nanoseconds pollInterval{std::chrono::seconds(30)};
  std::map<std::string, system::TrackedProcesses> monitoredResourcePIDs;
  ProcessFinder findProcessesByName;
  // Reads a string value under HKEY_LOCAL_MACHINE; the platform check uses it.
  StringValueReader getStringValue;

  // Runs on the current runtime's time (a task of a runtime made with ManualTime, in tests).
  void Run(const ContextPtr& ctx);

  tolvane::Result<bool> shouldRun(const ContextPtr& ctx);
  tolvane::Status setupEnabledResources(const ContextPtr& ctx);
  void reconcileState(const ContextPtr& ctx);
  tolvane::Status syncState(const ContextPtr& ctx, Resource& resource);
  void pruneDeadProcesses(const ContextPtr& ctx, const std::string& resourceName);
  tolvane::Status addExistingProcess(const ContextPtr& ctx, const std::string& resourceName,
                                     const std::string& processName);
  tolvane::Status startProcess(const ContextPtr& ctx, Resource& resource);
  tolvane::Status stopActiveProcesses(const ContextPtr& ctx, const std::string& resourceName);
  void stopAllMonitoredResources(const ContextPtr& ctx);
};

ProcessWatchdog NewProcessWatchdog(std::vector<ResourcePtr> resources, std::vector<Option> options = {});

}  // namespace watchdog::watchdog
