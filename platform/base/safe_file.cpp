#include "base/safe_file.h"

#include <cerrno>
#include <cstdint>
#include <vector>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// As many links as the kernel follows in one lookup.
constexpr int kMaxLinks = 40;

// The kernel's form of a POSIX access ACL (a little-endian version 2 header, then entries of tag,
// permissions and id), which is parsed here so that no ACL library is needed.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02, kAclGroup = 0x08, kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;

std::uint16_t le16_at(const unsigned char* p) {
  return std::uint16_t(p[0] | p[1] << 8);
}
std::uint32_t le32_at(const unsigned char* p) {
  return std::uint32_t(le16_at(p)) | std::uint32_t(le16_at(p + 2)) << 16;
}

// Whether the folder's access ACL lets a user other than root, the owner and this process's user, or a
// group other than root's, write to it. The mode's group bits show only the ACL's mask, and with root's
// group that mask looks like root's own. An ACL that cannot be read or understood counts as open.
bool acl_open_to_others(int folder, const struct stat& st) {
  // An O_PATH descriptor has no extended attributes of its own; its /proc name reaches the folder.
  const std::string path = "/proc/self/fd/" + std::to_string(folder);
  const char* const name = "system.posix_acl_access";
  const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
  if (size < 0) return errno != ENODATA && errno != EOPNOTSUPP;
  std::vector<unsigned char> acl(size_t(size) + 1);  // one more: an ACL that grew in between is seen
  const ssize_t n = ::getxattr(path.c_str(), name, acl.data(), acl.size());
  if (n < 4 || n > size || (n - 4) % 8 != 0 || le32_at(acl.data()) != kAclVersion) return true;
  bool others_write = false;
  bool mask_write = true;
  for (ssize_t at = 4; at < n; at += 8) {
    const std::uint16_t tag = le16_at(&acl[at]);
    const bool write = (le16_at(&acl[at + 2]) & kAclWrite) != 0;
    const std::uint32_t id = le32_at(&acl[at + 4]);
    if (tag == kAclMask) mask_write = write;
    if (tag == kAclUser && write && id != 0 && id != st.st_uid && id != ::geteuid()) others_write = true;
    if (tag == kAclGroup && write && id != 0) others_write = true;
  }
  return others_write && mask_write;
}

bool owned_by_others(const struct stat& folder) {
  return folder.st_uid != 0 && folder.st_uid != ::geteuid();
}

bool writable_by_others(int fd, const struct stat& folder) {
  if ((folder.st_mode & S_IWOTH) != 0) return true;
  if ((folder.st_mode & S_IWGRP) != 0 && folder.st_gid != 0) return true;
  return acl_open_to_others(fd, folder);
}

bool open_to_others(int fd, const struct stat& folder) {
  return owned_by_others(folder) || writable_by_others(fd, folder);
}

// Whether others may rename the entries of a folder on the way, and so put another folder in the place
// of the next one. The sticky bit keeps entries to their owners; the next folder's owner is checked at
// its own step.
bool entries_movable_by_others(int fd, const struct stat& folder) {
  if (owned_by_others(folder)) return true;
  return (folder.st_mode & S_ISVTX) == 0 && writable_by_others(fd, folder);
}

// Pushes the components of `path` so that the first one is taken first ("" and "." are no steps).
void push_components(std::string_view path, std::vector<std::string>& todo) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    const size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
  }
  todo.insert(todo.end(), parts.rbegin(), parts.rend());
}

Result<UniqueFd> open_path(int at, const char* name) {
  UniqueFd fd(::openat(at, name, O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(Error::from_errno(errno, std::string("open ") + name));
  return fd;
}

// The text of the link `name` in `folder`, when the link may be followed.
Result<std::string> trusted_link_target(int folder, const std::string& name, const fs::path& shown) {
  // The link itself, held: its owner and its text are read from the same object.
  UniqueFd link(::openat(folder, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!link) return fail(Error::from_errno(errno, "open " + shown.string()));
  struct stat link_st {};
  struct stat folder_st {};
  if (::fstat(link.get(), &link_st) != 0 || ::fstat(folder, &folder_st) != 0)
    return fail(Error::from_errno(errno, "stat " + shown.string()));
  if (!S_ISLNK(link_st.st_mode)) return fail(Error::from_errno(ENOTDIR, "open " + shown.string()));
  if (open_to_others(folder, folder_st))
    return fail(ErrorKind::PermissionDenied,
                "not following the link " + shown.string() + ": its folder is open to other users");
  if (link_st.st_uid != 0 && link_st.st_uid != folder_st.st_uid)
    return fail(ErrorKind::PermissionDenied,
                "not following the link " + shown.string() + ": it belongs to another user");
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(link.get(), "", target.data(), target.size());
  if (n < 0) return fail(Error::from_errno(errno, "read the link " + shown.string()));
  if (size_t(n) >= target.size())
    return fail(Error::from_errno(ENAMETOOLONG, "read the link " + shown.string()));
  if (n == 0) return fail(Error::from_errno(ENOENT, "open " + shown.string()));
  target.resize(size_t(n));
  return target;
}

Result<UniqueFd> open_file_in(int folder, const std::string& name, const SafeOpenOptions& options,
                              const fs::path& shown) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
    return fail(ErrorKind::InvalidInput, "not a file name: " + shown.string());
  int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (options.create) flags |= O_CREAT;
  if (options.create && options.exclusive) flags |= O_EXCL;
  if (options.append) flags |= O_APPEND;
  UniqueFd fd(::openat(folder, name.c_str(), flags, options.mode));
  if (!fd) {
    const int code = errno;
    if (code == ELOOP)
      return fail(
          Error(ErrorKind::PermissionDenied, shown.string() + " is a symbolic link").with_os_code(code));
    return fail(Error::from_errno(code, "open " + shown.string()));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno, "stat " + shown.string()));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidData, shown.string() + " is not a regular file");
  if (st.st_nlink > 1)
    return fail(ErrorKind::PermissionDenied, shown.string() + " has more than one name (a hard link)");
  // Writes to a regular file never block; the flag only kept the open from waiting on a FIFO.
  if (::fcntl(fd.get(), F_SETFL, options.append ? O_APPEND : 0) != 0)
    return fail(Error::from_errno(errno, "fcntl " + shown.string()));
  return fd;
}

}  // namespace

Result<SafeFolder> open_safe_folder(const fs::path& folder) {
  const std::string& text = folder.native();
  const bool absolute = !text.empty() && text[0] == '/';
  ASSIGN_OR_RETURN(UniqueFd current, open_path(AT_FDCWD, absolute ? "/" : "."));
  fs::path shown = absolute ? "/" : "";  // where the walk is, for messages
  std::vector<std::string> todo;
  push_components(text, todo);
  int links = 0;
  bool way_open = false;  // a folder on the way lets others move the next one
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    const fs::path here = shown / part;
    // Writing to a folder does not move it: where ".." leads was settled by the folders checked before.
    if (!way_open && part != "..") {
      struct stat st {};
      if (::fstat(current.get(), &st) != 0) return fail(Error::from_errno(errno, "stat " + shown.string()));
      way_open = entries_movable_by_others(current.get(), st);
    }
    UniqueFd next(::openat(current.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next) {
      current = std::move(next);
      shown = part == ".." && shown.has_filename() && shown.filename() != ".." ? shown.parent_path() : here;
      continue;
    }
    // A link fails the open as "not a folder"; anything else that is not a folder does too.
    if (errno != ENOTDIR && errno != ELOOP) return fail(Error::from_errno(errno, "open " + here.string()));
    ASSIGN_OR_RETURN(std::string target, trusted_link_target(current.get(), part, here));
    if (++links > kMaxLinks) return fail(Error::from_errno(ELOOP, "open " + here.string()));
    if (target[0] == '/') {
      ASSIGN_OR_RETURN(current, open_path(AT_FDCWD, "/"));
      shown = "/";
    }
    push_components(target, todo);
  }
  struct stat st {};
  if (::fstat(current.get(), &st) != 0) return fail(Error::from_errno(errno, "stat " + folder.string()));
  const bool open = way_open || open_to_others(current.get(), st);
  return SafeFolder{std::move(current), open};
}

Result<UniqueFd> open_safe_file_in(int folder, const std::string& name, const SafeOpenOptions& options) {
  return open_file_in(folder, name, options, name);
}

Result<SafeFile> open_safe_file(const fs::path& path, const SafeOpenOptions& options) {
  ASSIGN_OR_RETURN(SafeFolder folder, open_safe_folder(path.parent_path()));
  ASSIGN_OR_RETURN(UniqueFd fd, open_file_in(folder.fd.get(), path.filename().string(), options, path));
  return SafeFile{std::move(fd), folder.open_to_others};
}

Status write_all(int fd, std::string_view bytes, std::string_view context) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would never end the loop.
    if (n <= 0) return fail(Error::from_errno(n < 0 ? errno : EIO, std::string(context)));
    bytes.remove_prefix(size_t(n));
  }
  return {};
}

}  // namespace tolvane
