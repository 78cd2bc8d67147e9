/*
 * Connects to the Unix socket behind a pipe name and returns the descriptor only once the kernel's
 * record of the server's uid has been checked, so no byte is sent to a server that is refused.
 */
#include "grpc/pipe.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "windows/platform_root.h"

namespace tolvane::grpc {

Result<UniqueFd> open_pipe(std::string_view pipe_name) {
  std::string path = win::pipe_path(pipe_name).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty()) return fail(Error::from_errno(ENOENT));
  // An equal size is refused too, which leaves at least one zero byte of addr after the path as
  // its terminator.
  if (path.size() >= sizeof addr.sun_path) {
    return fail(Error::from_errno(ENAMETOOLONG));
  }
  std::memcpy(addr.sun_path, path.data(), path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::from_errno(errno));
  // A non-blocking connect on a Unix socket either completes or fails at once (EAGAIN: backlog full).
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(Error::from_errno(errno));
  }

  // The kernel fills these in from the time the server called listen, so they don't depend on
  // anything the server sends.
  ucred peer{};
  socklen_t len = sizeof peer;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    return fail(Error::from_errno(errno, "could not read the pipe server's credentials"));
  }
  uid_t self = ::geteuid();
  if (peer.uid != 0 && peer.uid != self) {
    return fail(
        ErrorKind::PermissionDenied,
        fmt::format("refusing pipe {}: its server runs as uid {}, which is neither root nor this user "
                    "(uid {})",
                    path, peer.uid, self));
  }
  return fd;
}

}  // namespace tolvane::grpc
