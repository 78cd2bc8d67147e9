/*
 * Opens a file for writing and checks what was opened before handing the descriptor out, with a
 * companion loop that writes a whole buffer to a descriptor. On each failure after the open, the
 * owning descriptor closes itself on return.
 */
#include "src/regular_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvorn {

using tolvane::Error;
using tolvane::ErrorKind;
using tolvane::fail;

tolvane::Result<tolvane::UniqueFd> OpenRegularFileForWriting(const std::filesystem::path& path, bool append) {
  // With O_NONBLOCK, a FIFO without a reader fails at once with ENXIO; one with a reader opens and
  // is refused by the type check.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (append) flags |= O_APPEND;
  tolvane::UniqueFd fd(::open(path.c_str(), flags, 0666));
  if (!fd) {
    const int code = errno;
    if (code == ELOOP)
      return fail(
          Error(ErrorKind::PermissionDenied, path.string() + " is a symbolic link").with_os_code(code));
    return fail(Error::from_errno(code, "open " + path.string()));
  }
  struct stat st {};
  // Asks the open descriptor, not the path, which could name another file by now.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno, "stat " + path.string()));
  if (!S_ISREG(st.st_mode))
    return fail(Error(ErrorKind::PermissionDenied, path.string() + " is not a regular file"));
  // Writes to a regular file never block; the flag only guarded the open against a FIFO.
  if (::fcntl(fd.get(), F_SETFL, append ? O_APPEND : 0) != 0)
    return fail(Error::from_errno(errno, "fcntl " + path.string()));
  return fd;
}

tolvane::Status WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call wrote nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "write"));
    }
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace halvorn
