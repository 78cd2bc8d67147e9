#pragma once
// Starting a Windows service through the service control manager and handing its process to the loop.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "internal/system/system.h"
#include "windows/service_manager.h"

namespace watchdog::system {

// The service-control functions the start uses, one call each, in the system's own shape: handles are
// opened, used and closed within one operation.
class ServiceControl {
 public:
  using Handle = std::uint64_t;
  virtual ~ServiceControl() = default;
  virtual tolvane::Result<Handle> OpenSCManager(std::uint32_t access) = 0;
  virtual tolvane::Result<Handle> OpenService(Handle manager, const std::string& name,
                                              std::uint32_t access) = 0;
  virtual tolvane::Result<tolvane::win::ServiceStatusProcess> QueryServiceStatusEx(Handle service) = 0;
  virtual tolvane::Status StartService(Handle service, const std::vector<std::string>& args) = 0;
  virtual tolvane::Status CloseServiceHandle(Handle handle) = 0;
};

// The platform's service control manager.
std::shared_ptr<ServiceControl> SystemServiceControl();

// Makes sure the service `serviceName` is started (a stopped one is started once with `args`) and
// returns its process, recorded under `sid`.
tolvane::Result<ProcessPtr> StartServiceProcess(const ContextPtr& ctx, ServiceControl& scm,
                                                const std::string& sid, const std::string& serviceName,
                                                const std::vector<std::string>& args);

}  // namespace watchdog::system
