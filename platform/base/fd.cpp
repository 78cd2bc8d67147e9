#include "base/fd.h"

#include <unistd.h>

namespace tolvane {

void UniqueFd::reset(int fd) {
  const int old = std::exchange(fd_, fd);
  // close() may fail with EINTR after releasing the descriptor on Linux; retrying could close another
  // thread's new descriptor, so the result is not retried.
  if (old >= 0 && old != fd) (void)::close(old);
}

}  // namespace tolvane
