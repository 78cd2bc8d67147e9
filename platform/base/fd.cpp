#include "base/fd.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace tolvane {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  // close() may fail with EINTR after releasing the descriptor on Linux; retrying could close another
  // thread's new descriptor, so the result is not retried.
  if (old >= 0 && old != fd) (void)::close(old);
}

void ensure_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is this one; anything else is a surprise that is
    // closed again rather than left behind.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) (void)::close(opened);
  }
}

}  // namespace tolvane
