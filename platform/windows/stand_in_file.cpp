/*
 * Reads small text files under strict conditions and splits them into keys and values. Both
 * readers end in read_stand_in_file_at(), which opens first and then checks the open descriptor,
 * so the checks apply to the very file that is read. parse_key_values() works on the returned text
 * alone and reports no errors.
 */
#include "windows/stand_in_file.h"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"

namespace tolvane::win {

Result<std::string> read_stand_in_file(const std::filesystem::path& path, std::size_t limit) {
  return read_stand_in_file_at(AT_FDCWD, path.string(), limit);
}

Result<std::string> read_stand_in_file_at(int dir, const std::string& name, std::size_t limit) {
  const std::filesystem::path path = name;
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang before the type check below
  // could refuse it.
  UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    int err = errno;
    // O_NOFOLLOW reports a link at the last component as ELOOP.
    if (err == ELOOP) return fail(ErrorKind::InvalidData, path.string() + " is a symbolic link");
    return fail(Error::from_errno(err, "open " + path.string()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno, "stat " + path.string()));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidData, path.string() + " is not a regular file");
  // A small size here is no proof: files under /proc report 0 yet have content, so the loop below
  // counts again.
  if (std::size_t(st.st_size) > limit)
    return fail(ErrorKind::InvalidData,
                path.string() + " is larger than " + std::to_string(limit) + " bytes");
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno, "read " + path.string()));
    if (n == 0) break;
    out.append(buf, std::size_t(n));
    // The file may grow after the size check.
    if (out.size() > limit)
      return fail(ErrorKind::InvalidData,
                  path.string() + " is larger than " + std::to_string(limit) + " bytes");
  }
  return out;
}

std::map<std::string, std::string> parse_key_values(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Splits at the first "=", so "COMMAND=run --a=b" has the value "run --a=b". Spaces and a
    // trailing carriage return are kept.
    auto eq = line.find('=');
    if (eq != std::string_view::npos) out[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
  }
  return out;
}

}  // namespace tolvane::win
