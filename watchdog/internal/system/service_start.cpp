/*
 * Makes sure a named service is started and returns the process behind it. StartServiceProcess
 * works only through the ServiceControl interface, passing handles from one call to the next; the
 * implementation here maps those numbers to the platform's manager and service objects. The order
 * is connect, open, query, start if stopped, query again, and the handles are closed on the way
 * out.
 */
#include "internal/system/service_start.h"

#include <map>
#include <mutex>
#include <optional>
#include <variant>

#include "internal/system/process.h"

namespace watchdog::system {

namespace slog = tolvane::slog;

namespace win = tolvane::win;
using tolvane::Error;

namespace {

// One mutex guards the table and the counter. It stays held while a stored object is used, so
// another thread cannot close and erase that object mid-call; the price is that a slow call holds
// up the others.
class PlatformServiceControl : public ServiceControl {
 public:
  tolvane::Result<Handle> OpenSCManager(std::uint32_t access) override {
    ASSIGN_OR_RETURN(auto manager, win::ServiceManager::connect(access));
    // Connecting happens outside the lock; add() takes it only for the insertion.
    return add(std::move(manager));
  }
  tolvane::Result<Handle> OpenService(Handle manager, const std::string& name,
                                      std::uint32_t access) override {
    std::lock_guard lock(mutex_);
    auto* m = find<win::ServiceManager>(manager);
    if (!m) return tolvane::fail(invalid_handle());
    ASSIGN_OR_RETURN(auto service, m->open_service(name, access));
    // The lock is already held here: add() would lock the same non-recursive mutex a second time.
    return add_locked(std::move(service));
  }
  tolvane::Result<win::ServiceStatusProcess> QueryServiceStatusEx(Handle service) override {
    std::lock_guard lock(mutex_);
    auto* s = find<win::ServiceHandle>(service);
    if (!s) return tolvane::fail(invalid_handle());
    return s->query_status();
  }
  tolvane::Status StartService(Handle service, const std::vector<std::string>& args) override {
    std::lock_guard lock(mutex_);
    auto* s = find<win::ServiceHandle>(service);
    if (!s) return tolvane::fail(invalid_handle());
    return s->start(args);
  }
  tolvane::Status CloseServiceHandle(Handle handle) override {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    if (it == handles_.end()) return tolvane::fail(invalid_handle());
    auto st = std::visit([](auto& h) { return h.close(); }, it->second);
    // Erased even when close() failed, so the handle is spent either way and closing it again
    // gives the invalid-handle error.
    handles_.erase(it);
    return st;
  }

 private:
  using Object = std::variant<win::ServiceManager, win::ServiceHandle>;
  static Error invalid_handle() {
    return Error(tolvane::ErrorKind::InvalidInput, "The handle is invalid.").with_os_code(6);
  }
  template <class T>
  T* find(Handle h) {
    // Call with mutex_ held, and use the pointer only while it is. Null means an unknown handle or
    // one of the other kind, such as a manager's handle passed to StartService.
    auto it = handles_.find(h);
    return it == handles_.end() ? nullptr : std::get_if<T>(&it->second);
  }
  template <class T>
  Handle add(T object) {
    std::lock_guard lock(mutex_);
    return add_locked(std::move(object));
  }
  template <class T>
  Handle add_locked(T object) {
    // Numbers are not reused: a manager gets 1, its service 2, and the next manager 3 even if both
    // were closed. A stale handle therefore cannot reach a newer object.
    Handle h = next_++;
    handles_.emplace(h, Object(std::move(object)));
    return h;
  }

  std::mutex mutex_;
  Handle next_ = 1;
  std::map<Handle, Object> handles_;
};

}  // namespace

std::shared_ptr<ServiceControl> SystemServiceControl() {
  // Allocated once and not freed, so it stays usable while other static objects are destroyed at
  // exit.
  static auto* scm = new std::shared_ptr<ServiceControl>(std::make_shared<PlatformServiceControl>());
  return *scm;
}

tolvane::Result<ProcessPtr> StartServiceProcess(const ContextPtr& ctx, ServiceControl& scm,
                                                const std::string& sid, const std::string& serviceName,
                                                const std::vector<std::string>& args) {
  // Runs before the cleanup object exists: if connecting fails there is nothing to close.
  const ServiceControl::Handle manager =
      TRY_CONTEXT("failed to connect to service manager: ", scm.OpenSCManager(win::SC_MANAGER_ALL_ACCESS));
  // Empty until the open succeeds, which tells the cleanup whether there is a service to close. It
  // must be declared before the cleanup object, which refers to it and is destroyed first.
  std::optional<ServiceControl::Handle> service;
  // Closed on every way out: the service first, then the manager.
  struct Cleanup {
    const ContextPtr& ctx;
    ServiceControl& scm;
    ServiceControl::Handle manager;
    std::optional<ServiceControl::Handle>& service;
    ~Cleanup() {
      if (service && !scm.CloseServiceHandle(*service))
        slog::warn(ctx, "failed to close service in service manager");
      if (!scm.CloseServiceHandle(manager)) slog::warn(ctx, "failed to disconnect from service manager");
    }
  } cleanup{ctx, scm, manager, service};

  service = TRY_CONTEXT("failed to open connection to the " + serviceName + " service: ",
                        scm.OpenService(manager, serviceName, win::SERVICE_ALL_ACCESS));
  auto status = TRY_CONTEXT("failed to query status of the " + serviceName + " service: ",
                            scm.QueryServiceStatusEx(*service));
  // Only a stopped service is started. One that is running or in between is left alone, and args
  // go unused.
  if (status.current_state == win::SERVICE_STOPPED)
    TRY_CONTEXT("failed to start the " + serviceName + " service: ", scm.StartService(*service, args));
  // The state right after the request, as it stands: a pending start counts as started.
  status = TRY_CONTEXT("failed to query post-start status of the " + serviceName + " service: ",
                       scm.QueryServiceStatusEx(*service));
  // Reached both when a start did not take hold and when the service stopped again before the
  // second query.
  if (status.current_state == win::SERVICE_STOPPED) {
    return tolvane::fail(Error(tolvane::ErrorKind::Unavailable,
                               "service " + serviceName + " still in stopped state following start attempt"));
  }
  // The process that query named, not whichever holds its id by now.
  return std::make_shared<existingProcess>(
      tolvane::win::ProcessEntry{status.process_id, 0, "", status.start_time}, sid);
}

}  // namespace watchdog::system
