/*
 * Tells whether the process was started by the service manager and sends that manager state
 * messages. Both functions work from environment variables and the parent process id, and keep
 * nothing between calls.
 */
#include "windows/service_host.h"

#include <cerrno>
#include <climits>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/env.h"
#include "base/fd.h"
#include "windows/numbers.h"

namespace tolvane::win {

Result<bool> runs_as_service() {
  pid_t parent = ::getppid();
  pid_t manager_pid = 1;
  auto manager = env_var("TOLVANE_SERVICE_MANAGER_PID");
  if (manager.is_set() && !manager.value.empty()) {
    auto v = parse_decimal(manager.value, INT_MAX);
    if (!v || *v == 0)
      return fail(Error(ErrorKind::InvalidInput, "TOLVANE_SERVICE_MANAGER_PID is not a process id"));
    manager_pid = pid_t(*v);
  }
  auto unit_variable = [](const char* name) { return !env_var(name).value.empty(); };
  // Children of a service inherit these variables, and orphans are reparented to process 1, so
  // neither test suffices alone.
  return parent == manager_pid && (unit_variable("INVOCATION_ID") || unit_variable("NOTIFY_SOCKET"));
}

Status service_notify(std::string_view state) {
  auto path = env_var("NOTIFY_SOCKET");
  // Without a socket there is nobody to tell, which counts as success.
  if (!path.is_set() || path.value.empty()) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.value.size() >= sizeof addr.sun_path)
    return fail(Error(ErrorKind::InvalidInput, "NOTIFY_SOCKET is too long"));
  std::memcpy(addr.sun_path, path.value.data(), path.value.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
  // In an abstract name every byte counts, so trailing zeros must stay out: "@ab" gives the offset
  // plus 3.
  socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + path.value.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::from_errno(errno, "socket"));
  if (::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len) <
      0)
    return fail(Error::from_errno(errno, "notify " + path.value));
  return {};
}

}  // namespace tolvane::win
