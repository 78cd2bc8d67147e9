#include "base/fd.h"

#include <cerrno>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "base/handle.h"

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

Status for_each_entry(int folder, const std::function<bool(const dirent&)>& visit) {
  UniqueFd own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return fail(Error::from_errno(errno));
  UniqueHandle<DIR, ::closedir> dir(::fdopendir(own.get()));
  if (!dir) return fail(Error::from_errno(errno));
  own.release();  // the stream owns it now
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir.get());
    if (e == nullptr) break;
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (!visit(*e)) return {};
  }
  if (errno != 0) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace tolvane
