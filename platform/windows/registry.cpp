/*
 * Keeps a registry as folders on disk: a key is a folder, its subkeys are folders inside it, and
 * its values sit together in one file there. A call on a key checks its access, resolves the key
 * to a directory descriptor through folder(), then works relative to that descriptor. Writers lock
 * the folder they change and swap the values file by rename, so readers need no lock and a watch
 * can count those renames. A standard key without a folder is handed out as "unmade" and gets its
 * folder on the first write, subkey creation or watch.
 */
#include "windows/registry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/fd.h"
#include "windows/platform_root.h"

namespace tolvane::win {
namespace {

// The leading dot hides the file from list_subkeys, and encode_name escapes a leading dot, so a
// subkey called ".values" is stored as "%2Evalues" and cannot clash with it.
constexpr char kValuesFile[] = ".values";
// The next values file while it is written, and a key on its way out while its files are removed. Both
// are made and renamed only under the lock of the folder they are in, so one fixed name never collides;
// one left by a process killed half-way is cleared by the next holder of that lock.
constexpr char kNewValuesFile[] = ".values.new";
constexpr char kDeletedKey[] = ".deleted";
constexpr char kMagic[] = "TRV1";  // format tag of the values file
// Checked on both sides, by write_values before it writes and by read_values while it reads. Both
// compare with >, so a file of exactly 67,108,864 bytes is still accepted.
constexpr size_t kMaxValuesFile = 64u << 20;
// Measured on the encoded name, where an escaped byte takes three: 85 percent signs make 255 bytes
// and pass, 86 make 258 and are refused.
constexpr size_t kMaxNameBytes = 255;  // one file name on Linux

const char* win32_text(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return "The system cannot find the file specified.";
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_DATA:
      return "The data is invalid.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_BAD_PATHNAME:
      return "The specified path is invalid.";
    case ERROR_BAD_FILE_TYPE:
      return "The file type being saved or retrieved has been blocked.";
    case ERROR_OPERATION_ABORTED:
      return "The I/O operation has been aborted because of either a thread exit or an application request.";
    case ERROR_BADDB:
      return "The configuration registry database is corrupt.";
    case ERROR_REGISTRY_IO_FAILED:
      return "An I/O operation initiated by the registry failed unrecoverably. The registry could not read "
             "in, or write out, or flush, one of the files that contain the system's image of the registry.";
    case ERROR_KEY_DELETED:
      return "Illegal operation attempted on a registry key that has been marked for deletion.";
    case ERROR_NO_SYSTEM_RESOURCES:
      return "Insufficient system resources exist to complete the requested service.";
    case ERROR_UNSUPPORTED_TYPE:
      return "Data of this type is not supported.";
    default:
      return "Unknown error.";
  }
}

ErrorKind win32_kind(int code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
      return ErrorKind::NotFound;
    case ERROR_ACCESS_DENIED:
      return ErrorKind::PermissionDenied;
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
      return ErrorKind::InvalidInput;
    case ERROR_INVALID_DATA:
    case ERROR_BAD_FILE_TYPE:
    case ERROR_BADDB:
    case ERROR_UNSUPPORTED_TYPE:
      return ErrorKind::InvalidData;
    case ERROR_OPERATION_ABORTED:
      return ErrorKind::Cancelled;
    case ERROR_NO_SYSTEM_RESOURCES:
      return ErrorKind::InvalidInput;
    case ERROR_KEY_DELETED:
      return ErrorKind::NotFound;
    default:
      return ErrorKind::Io;
  }
}

// The Windows error for a failed system call, with the system's error as its cause.
Error errno_error(int err, const char* what) {
  // Any errno outside the two lists below, such as EIO or ENOSPC, stays a registry I/O failure.
  // ENOTDIR and ELOOP count as "not found" because a file or a link standing where a key's folder
  // should be is not a key.
  int code = ERROR_REGISTRY_IO_FAILED;
  if (err == ENOENT || err == ENOTDIR || err == ELOOP) code = ERROR_FILE_NOT_FOUND;
  if (err == EACCES || err == EPERM || err == EROFS) code = ERROR_ACCESS_DENIED;
  // os_code() of the result is the Windows code, which not_found() tests; the errno and the failed
  // action are kept in the cause.
  return win32_error(code).with_cause(Error::from_errno(err, what));
}

// Key names on disk: the name's bytes, with '%', '/', NUL and a leading '.' written as %XX, so that no
// name can be "." or "..", contain a separator or collide with the key's own dot files.
std::string encode_name(std::string_view name) {
  // Reversed by decode_name. ".a/b" becomes "%2Ea%2Fb", while "a.b" stays as it is because only a
  // leading dot is escaped.
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    // '%' must be escaped as well: a key really named "%2F" is stored as "%252F" and decodes back
    // to "%2F", not to "/".
    if (c == '%' || c == '/' || c == 0 || (i == 0 && c == '.')) {
      constexpr char hex[] = "0123456789ABCDEF";
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The digit's value, or -1 for a character that is not hexadecimal. Lower case is accepted too,
// although encode_name writes upper case.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A '%' without two hexadecimal digits after it is kept literally, so a folder name that
// encode_name did not produce still decodes to something. "%2Ea" gives ".a".
std::string decode_name(std::string_view encoded) {
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '%' && i + 2 < encoded.size()) {
      int hi = hex_digit(encoded[i + 1]);
      int lo = hex_digit(encoded[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own ++i then steps past the '%'.
        i += 2;
        continue;
      }
    }
    out += encoded[i];
  }
  return out;
}

// The comparison form of a name: each character mapped to upper case (one character to one, as the
// registry compares names); bytes that are not UTF-8 stay as they are, marked so that they cannot pose
// as a character.
std::string fold(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  const auto* s = reinterpret_cast<const uint8_t*>(name.data());
  int32_t length = static_cast<int32_t>(name.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      // U8_NEXT has moved i past the whole ill-formed sequence, so each of its bytes is marked on
      // its own. 0xFF occurs in no valid UTF-8, so a lone byte 80 becomes FF 80 and equals no
      // folded character.
      for (int32_t j = start; j < i; ++j) {
        out += '\xFF';
        out += static_cast<char>(s[j]);
      }
      continue;
    }
    uint8_t buf[U8_MAX_LENGTH];
    int32_t n = 0;
    // u_toupper is the one-to-one mapping: "é" becomes "É", but "ß" stays "ß" and does not become
    // "SS". The append macro does not check for room, so the buffer must hold U8_MAX_LENGTH bytes.
    U8_APPEND_UNSAFE(buf, n, u_toupper(c));
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }
  return out;
}

// Empty parts are dropped, so a leading, trailing or doubled backslash changes nothing: "\A\\B\"
// gives A and B. An empty path gives no parts, which the callers take as the key itself. A '/'
// does not separate; it belongs to the name.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> parts;
  while (!path.empty()) {
    size_t end = path.find('\\');
    std::string_view part = path.substr(0, end);
    if (!part.empty()) parts.emplace_back(part);
    // Needed before the step below: npos + 1 wraps to 0, which would remove nothing and loop
    // forever.
    if (end == std::string_view::npos) break;
    path.remove_prefix(end + 1);
  }
  return parts;
}

// The parts are joined as the caller spelled them, which may differ in case from the folders on
// disk.
std::string join_path(std::string base, const std::vector<std::string>& parts) {
  for (const auto& p : parts) {
    base += '\\';
    base += p;
  }
  return base;
}

// Opening "." yields a new open file description, not a duplicate of the old one. flock() belongs
// to the description, so two threads that use the same RegKey still exclude each other, and
// closing the new descriptor gives up the lock.
Result<UniqueFd> reopen(int fd) {
  UniqueFd f(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!f) return fail(errno_error(errno, "open key"));
  return f;
}

// Blocks until the lock is granted. There is no matching unlock: the lock ends when the descriptor
// is closed, so it lasts as long as the caller keeps the UniqueFd. It is advisory and binds only
// code that also calls lock().
Status lock(const UniqueFd& fd) {
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(errno_error(errno, "lock key"));
  }
  return {};
}

// A removed key's directory has no links left.
Status check_alive(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(errno_error(errno, "stat key"));
  if (st.st_nlink == 0) return fail(win32_error(ERROR_KEY_DELETED));
  return {};
}

// is_dir is judged without following links, so a link to a folder is not a folder here.
struct DirEntry {
  std::string disk_name;
  bool is_dir;
};

Result<std::vector<DirEntry>> list_dir(int fd) {
  std::vector<DirEntry> out;
  Status listed = for_each_entry(fd, [&](const dirent& e) {
    bool is_dir = e.d_type == DT_DIR;
    // Some file systems do not report the type in the listing, so the entry is looked up. If that
    // lookup fails, the entry counts as not a folder.
    if (e.d_type == DT_UNKNOWN) {
      struct stat st {};
      is_dir = ::fstatat(fd, e.d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::string(e.d_name), is_dir});
    return true;
  });
  // EIO stands in when the listing failed without a system error, and errno_error turns it into a
  // registry I/O failure.
  if (!listed) return fail(errno_error(listed.error().os_code().value_or(EIO), "list key"));
  return out;
}

// Subkey directories: dot files are the key's own, anything that is not a directory is not a key.
Result<std::vector<DirEntry>> list_subkeys(int fd) {
  ASSIGN_OR_RETURN(auto entries, list_dir(fd));
  std::vector<DirEntry> out;
  for (auto& e : entries)
    if (e.is_dir && e.disk_name[0] != '.') out.push_back(std::move(e));
  return out;
}

// The on-disk name of the subkey `name` of `fd`, matched without regard to case; an exact spelling wins.
Result<std::optional<std::string>> find_subkey(int fd, std::string_view name) {
  // The exact spelling costs one lookup. Only when it misses is the whole folder read and each
  // name folded, as when "software" is asked for and "SOFTWARE" is on disk.
  std::string exact = encode_name(name);
  struct stat st {};
  if (::fstatat(fd, exact.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return exact;
  ASSIGN_OR_RETURN(auto entries, list_subkeys(fd));
  // Both sides are compared in decoded form, since folding the encoded text would also treat the
  // escapes as letters. If several names match, the first in directory order is taken.
  std::string want = fold(name);
  for (const auto& e : entries)
    if (fold(decode_name(e.disk_name)) == want) return e.disk_name;
  // An empty optional means "no such subkey" and is not an error, so walk_parts can choose between
  // creating it and failing.
  return std::optional<std::string>();
}

// The descriptor goes on referring to the same folder after a rename or removal, which is why
// holders of one need check_alive.
Result<UniqueFd> open_subdir(int fd, const std::string& disk_name) {
  UniqueFd f(::openat(fd, disk_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!f) return fail(errno_error(errno, "open key"));
  return f;
}

// Run over the whole path before the first folder is touched, so a path whose last name is too
// long does not leave its upper keys created.
Status validate(const std::vector<std::string>& parts) {
  for (const auto& p : parts)
    if (encode_name(p).size() > kMaxNameBytes) return fail(win32_error(ERROR_BAD_PATHNAME));
  return {};
}

// Walks from the key `base` down `parts`, creating missing keys when asked.
Result<UniqueFd> walk_parts(int base, const std::vector<std::string>& parts, bool create) {
  TRY(validate(parts));
  // Works on a descriptor of its own, so `base` is neither locked nor closed. With no parts, the
  // result is simply a second handle to `base`.
  ASSIGN_OR_RETURN(UniqueFd cur, reopen(base));
  for (const auto& part : parts) {
    if (create) {
      // Lookup and creation under the parent's lock: two creators of one name in different case
      // end up with one key.
      TRY(lock(cur));
      // The folder may have been removed while this call waited for the lock, and a new key must
      // not go into it.
      TRY(check_alive(cur.get()));
    }
    ASSIGN_OR_RETURN(std::optional<std::string> found, find_subkey(cur.get(), part));
    std::string disk_name;
    if (found) {
      disk_name = std::move(*found);
    } else if (!create) {
      return fail(win32_error(ERROR_FILE_NOT_FOUND));
    } else {
      disk_name = encode_name(part);
      // find_subkey has already missed, so EEXIST means the name was taken by something that is
      // not a folder or by a creator that does not use the lock. open_subdir then settles whether
      // it can serve as a key.
      if (::mkdirat(cur.get(), disk_name.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(errno_error(errno, "create key"));
    }
    // The child is opened before the parent's descriptor is replaced, and replacing it releases
    // the parent's lock. One folder at a time is locked on the way down, and the folder returned
    // at the end is not locked.
    ASSIGN_OR_RETURN(cur, open_subdir(cur.get(), disk_name));
  }
  return cur;
}

// The current user's hive has no folder of its own here; root_folder descends from HKEY_USERS to
// the user's part.
std::filesystem::path hive_dir(Hive hive) {
  auto base = platform_root() / "registry";
  return hive == Hive::LocalMachine ? base / "HKEY_LOCAL_MACHINE" : base / "HKEY_USERS";
}

// The folder of a hive's root key (HKEY_CURRENT_USER's is the user's folder under HKEY_USERS). Until
// something is written to the hive there is none: then it is made when `make`, else an empty handle is
// answered.
Result<UniqueFd> root_folder(Hive hive, bool make) {
  const std::filesystem::path dir = hive_dir(hive);
  if (make) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail(errno_error(ec.value(), "create hive"));
  }
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Only a missing folder counts as "nothing written yet". Other failures, such as a lack of
  // permission, are reported.
  if (!fd && errno == ENOENT && !make) return UniqueFd();
  if (!fd) return fail(errno_error(errno, "open hive"));
  if (hive != Hive::CurrentUser) return fd;
  // The effective user decides, so the same key is reached through HKEY_CURRENT_USER and through
  // HKEY_USERS with that user's SID in front.
  auto user = walk_parts(fd.get(), {sid_for_uid(::geteuid())}, make);
  if (!user && !make && user.error().os_code() == ERROR_FILE_NOT_FOUND) return UniqueFd();
  return user;
}

// Keys that every Windows installation has, among those the programs open: a fresh emulated registry
// holds them (and the keys above them) without anything on disk.
struct StandardKey {
  Hive hive;
  std::string_view path;
};
// The hive has to match as well: the HKEY_CURRENT_USER entry does not answer for the same key
// reached through HKEY_USERS.
constexpr StandardKey kStandardKeys[] = {
    {Hive::LocalMachine, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)"},
    {Hive::CurrentUser, R"(SOFTWARE\Microsoft\Accessibility)"},
};

// `parts` is `of` or a key above it (names compared without regard to case).
bool is_prefix(const std::vector<std::string>& parts, const std::vector<std::string>& of) {
  // {software} is a prefix of {SOFTWARE, Microsoft, Accessibility}, and an empty list is a prefix
  // of everything.
  if (parts.size() > of.size()) return false;
  for (size_t i = 0; i < parts.size(); ++i)
    if (fold(parts[i]) != fold(of[i])) return false;
  return true;
}

// True for the root of a hive and for a standard key or a key above one.
bool standard_key(Hive hive, const std::vector<std::string>& parts) {
  if (parts.empty()) return true;
  for (const auto& k : kStandardKeys)
    if (k.hive == hive && is_prefix(parts, split_path(k.path))) return true;
  return false;
}

// The standard keys directly below `parts` of `hive`, by name.
std::vector<std::string> standard_subkeys(Hive hive, const std::vector<std::string>& parts) {
  std::vector<std::string> out;
  for (const auto& k : kStandardKeys) {
    auto path = split_path(k.path);
    // A path no longer than `parts` has nothing below it, and skipping it keeps the index on the
    // next line in range. For {SOFTWARE, Microsoft} in HKEY_LOCAL_MACHINE, path[2] is "Windows
    // NT".
    if (k.hive != hive || path.size() <= parts.size() || !is_prefix(parts, path)) continue;
    const std::string& name = path[parts.size()];
    // Two standard keys may share the same next name, which must be listed once.
    if (std::none_of(out.begin(), out.end(), [&](const auto& n) { return fold(n) == fold(name); }))
      out.push_back(name);
  }
  return out;
}

// Tests the Windows code and not the kind, because ERROR_KEY_DELETED is of kind NotFound too and
// must not be mistaken for a key that was never made.
bool not_found(const Error& e) {
  return e.os_code() == ERROR_FILE_NOT_FOUND;
}

using ValueList = std::vector<std::pair<std::string, RegValue>>;

// Least significant byte first whatever the machine's own order: 0x12345678 is stored as 78 56 34
// 12.
void put_u32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// The caller must have made sure of four bytes: parse checks for a 12-byte header, and as_dword
// and as_qword check the length of the data.
uint32_t get_u32(std::string_view in) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i)
    v = (v << 8) | static_cast<unsigned char>(in[static_cast<size_t>(i)]);
  return v;
}

// The size of the values file that holds `values`.
size_t serialized_size(const ValueList& values) {
  // Must stay in step with serialize, since write_values checks the size limit on this figure. The
  // tag counts without its NUL and each value has a 12-byte header: one DWORD named "Size" makes 4
  // + 12 + 4 + 4 = 24 bytes.
  size_t size = sizeof kMagic - 1;
  for (const auto& [name, value] : values)
    size += 12 + name.size() + value.data.size();
  return size;
}

// The values file: the tag, then per value its type, name length and data length (little-endian
// 32-bit), its name and its data.
std::string serialize(const ValueList& values) {
  std::string out;
  out.reserve(serialized_size(values));
  out += kMagic;
  for (const auto& [name, value] : values) {
    put_u32(out, value.type);
    // The lengths fit 32 bits because write_values refuses an oversized list before it calls
    // serialize.
    put_u32(out, static_cast<uint32_t>(name.size()));
    put_u32(out, static_cast<uint32_t>(value.data.size()));
    out += name;
    out += value.data;
  }
  return out;
}

// One bad record makes the whole file corrupt; no partial list is returned. A file holding just
// the tag is a key without values, while an empty file lacks the tag and is refused.
Result<ValueList> parse(std::string_view in) {
  ValueList out;
  if (in.substr(0, 4) != kMagic) return fail(win32_error(ERROR_BADDB));
  in.remove_prefix(4);
  while (!in.empty()) {
    if (in.size() < 12) return fail(win32_error(ERROR_BADDB));
    uint32_t type = get_u32(in);
    size_t name_len = get_u32(in.substr(4));
    size_t data_len = get_u32(in.substr(8));
    in.remove_prefix(12);
    // Compared by subtraction so that the two lengths are not added before they are known to fit;
    // the first test keeps the subtraction from wrapping. With 10 bytes left, a name of 4 and data
    // of 7 fail because 7 > 6.
    if (name_len > in.size() || data_len > in.size() - name_len) return fail(win32_error(ERROR_BADDB));
    out.emplace_back(std::string(in.substr(0, name_len)),
                     RegValue{type, std::string(in.substr(name_len, data_len))});
    in.remove_prefix(name_len + data_len);
  }
  return out;
}

Error bad_values_file(std::string why) {
  return win32_error(ERROR_BADDB).with_cause(Error(ErrorKind::InvalidData, std::move(why)));
}

// The values of the key `fd`. Only a regular file counts: a link, a FIFO or a folder in its place is
// reported as a corrupt key, without following, blocking on or changing it.
Result<ValueList> read_values(int fd) {
  // Takes no lock: write_values swaps the file by rename, and an open descriptor stays with the
  // file it opened, so a reader gets the whole old set or the whole new one.
  UniqueFd f(::openat(fd, kValuesFile, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!f) {
    // A key has no values file until its first value is written, so this is an empty list and not
    // an error.
    if (errno == ENOENT) return ValueList{};
    if (errno == ELOOP) return fail(bad_values_file("the values file is a symbolic link"));
    return fail(errno_error(errno, "open values"));
  }
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(errno_error(errno, "stat values"));
  if (!S_ISREG(st.st_mode)) return fail(bad_values_file("the values file is not a regular file"));
  // Refuses before the reserve below can ask for an arbitrary amount of memory.
  if (static_cast<uint64_t>(st.st_size) > kMaxValuesFile)
    return fail(bad_values_file("the values file is larger than 64 MiB"));
  std::string content;
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno, "read values"));
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    // Checked again on what was really read, because the file may grow after fstat.
    if (content.size() > kMaxValuesFile)
      return fail(bad_values_file("the values file is larger than 64 MiB"));
  }
  return parse(content);
}

// One write() may accept only part of the data, so the loop carries on with the rest.
Status write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno, "write values"));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Removes the folder `name` of `parent` with everything below it, following no link; a missing folder
// is no error.
Status remove_tree(int parent, const char* name) {
  UniqueFd dir(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return errno == ENOENT ? Status() : fail(errno_error(errno, "delete key"));
  // Lists everything, the key's dot files included, because the folder must be empty before it can
  // be removed.
  ASSIGN_OR_RETURN(auto entries, list_dir(dir.get()));
  for (const auto& e : entries) {
    if (e.is_dir) {
      // A link is not marked as a folder, so it takes the other branch, where the link itself is
      // unlinked and its target is left alone.
      TRY(remove_tree(dir.get(), e.disk_name.c_str()));
    } else if (::unlinkat(dir.get(), e.disk_name.c_str(), 0) != 0 && errno != ENOENT) {
      return fail(errno_error(errno, "delete key"));
    }
  }
  if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(errno_error(errno, "delete key"));
  return {};
}

// Clears what a process killed half-way through a write or a deletion left in the folder `fd`, whose
// lock the caller holds.
Status clear_leftovers(int fd) {
  if (::unlinkat(fd, kNewValuesFile, 0) != 0 && errno != ENOENT) return fail(errno_error(errno, "clear key"));
  return remove_tree(fd, kDeletedKey);
}

// Replaces the values file in one rename; the caller holds the key's lock. A set of values that would
// make the file larger than a reader accepts is refused, and the key stays as it was.
Status write_values(int fd, const ValueList& values) {
  if (serialized_size(values) > kMaxValuesFile) return fail(win32_error(ERROR_NO_SYSTEM_RESOURCES));
  // A leftover new-values file would make the O_EXCL creation below fail, so it has to go first.
  TRY(clear_leftovers(fd));
  UniqueFd f(::openat(fd, kNewValuesFile, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!f) return fail(errno_error(errno, "create values"));
  // `ok` keeps the first failure and each later step runs only while it is good, so the old values
  // file is replaced only by a completely written one.
  Status ok = write_all(f.get(), serialize(values));
  // The data must be on disk before the rename; otherwise a crash could leave the values file's
  // name on a file whose contents never arrived.
  if (ok && ::fsync(f.get()) != 0) ok = fail(errno_error(errno, "sync values"));
  f.reset();
  if (ok && ::renameat(fd, kNewValuesFile, fd, kValuesFile) != 0)
    ok = fail(errno_error(errno, "replace values"));
  if (!ok) ::unlinkat(fd, kNewValuesFile, 0);
  return ok;
}

// Matches without regard to case and gives end() when there is none. The empty name is matched
// like any other.
ValueList::iterator find_value(ValueList& values, std::string_view name) {
  std::string want = fold(name);
  return std::find_if(values.begin(), values.end(), [&](const auto& v) { return fold(v.first) == want; });
}

// Reads, changes and writes back the values of the key `fd` under its lock.
template <class Change>
Status change_values(int fd, Change&& change) {
  // The guard has its own lock and holds it until this function returns. Reading and writing under
  // one lock keeps two writers from losing each other's change.
  ASSIGN_OR_RETURN(UniqueFd guard, reopen(fd));
  TRY(lock(guard));
  TRY(check_alive(guard.get()));
  ASSIGN_OR_RETURN(ValueList values, read_values(guard.get()));
  // When `change` fails, nothing is written and the key stays as it was; delete_value relies on
  // this for a missing name.
  TRY(change(values));
  return write_values(guard.get(), values);
}

// Removes the subkey `disk_name` of `parent` (whose lock the caller holds): first out of sight by a
// rename, then its files and its folder.
Status remove_key(int parent, const std::string& disk_name, bool tree) {
  ASSIGN_OR_RETURN(UniqueFd target, open_subdir(parent, disk_name));
  // Waits for a writer still busy in this key. One that comes later gets the lock only after the
  // removal and then fails in check_alive.
  TRY(lock(target));
  ASSIGN_OR_RETURN(auto subkeys, list_subkeys(target.get()));
  // A plain delete refuses a key with subkeys before anything has been changed.
  if (!subkeys.empty() && !tree) return fail(win32_error(ERROR_ACCESS_DENIED));
  // Subkeys go first, deepest first, each under the lock of the folder above it. A failure
  // part-way stops the deletion, and the subkeys already removed stay removed.
  for (const auto& sub : subkeys)
    TRY(remove_key(target.get(), sub.disk_name, true));
  // A folder left under that name by an interrupted deletion would make the rename fail if it is
  // not empty.
  TRY(remove_tree(parent, kDeletedKey));
  // From here on the key cannot be found by name, and its watchers see the folder move, which
  // KeyWatch::wait reports as a deleted key.
  if (::renameat(parent, disk_name.c_str(), parent, kDeletedKey) != 0)
    return fail(errno_error(errno, "delete key"));
  return remove_tree(parent, kDeletedKey);
}

}  // namespace

const char* hive_name(Hive hive) {
  switch (hive) {
    case Hive::LocalMachine:
      return "HKEY_LOCAL_MACHINE";
    case Hive::CurrentUser:
      return "HKEY_CURRENT_USER";
    case Hive::Users:
      return "HKEY_USERS";
  }
  return "";
}

// The root may be the short or the long name in any case: "hklm\Software" gives LocalMachine and
// "Software". Without a backslash the rest is empty, which means the hive's root key.
Result<std::pair<Hive, std::string>> split_root_key(std::string_view full_path) {
  size_t end = full_path.find('\\');
  std::string root = fold(full_path.substr(0, end));
  std::string rest = end == std::string_view::npos ? "" : std::string(full_path.substr(end + 1));
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") return std::pair{Hive::LocalMachine, rest};
  if (root == "HKCU" || root == "HKEY_CURRENT_USER") return std::pair{Hive::CurrentUser, rest};
  if (root == "HKU" || root == "HKEY_USERS") return std::pair{Hive::Users, rest};
  return fail(win32_error(ERROR_BAD_PATHNAME));
}

// A type without a name here is given as its decimal number.
std::string reg_type_name(uint32_t type) {
  switch (type) {
    case REG_NONE:
      return "REG_NONE";
    case REG_SZ:
      return "REG_SZ";
    case REG_EXPAND_SZ:
      return "REG_EXPAND_SZ";
    case REG_BINARY:
      return "REG_BINARY";
    case REG_DWORD:
      return "REG_DWORD";
    case REG_DWORD_BIG_ENDIAN:
      return "REG_DWORD_BIG_ENDIAN";
    case REG_LINK:
      return "REG_LINK";
    case REG_MULTI_SZ:
      return "REG_MULTI_SZ";
    case REG_QWORD:
      return "REG_QWORD";
    default:
      return std::to_string(type);
  }
}

Error win32_error(int code) {
  return Error(win32_kind(code), win32_text(code)).with_os_code(code);
}

RegValue RegValue::dword(uint32_t v) {
  RegValue out{REG_DWORD, {}};
  put_u32(out.data, v);
  return out;
}

// The low half goes first, so the eight bytes are little-endian as a whole and as_qword can put
// them together again.
RegValue RegValue::qword(uint64_t v) {
  RegValue out{REG_QWORD, {}};
  put_u32(out.data, static_cast<uint32_t>(v));
  put_u32(out.data, static_cast<uint32_t>(v >> 32));
  return out;
}

// The terminating NUL is part of the data, so "ab" takes three bytes. as_string cuts at the first
// NUL, so text with a NUL inside reads back shorter.
RegValue RegValue::string(std::string_view text, uint32_t type) {
  RegValue out{type, std::string(text)};
  out.data += '\0';
  return out;
}

// Each text ends in a NUL and one more ends the list: {a, bc} becomes a, NUL, b, c, NUL, NUL, six
// bytes. An empty text in the middle reads back as the end of the list.
RegValue RegValue::multi_string(const std::vector<std::string>& texts) {
  RegValue out{REG_MULTI_SZ, {}};
  for (const auto& t : texts) {
    out.data += t;
    out.data += '\0';
  }
  out.data += '\0';
  return out;
}

RegValue RegValue::binary(std::string_view bytes, uint32_t type) {
  return RegValue{type, std::string(bytes)};
}

// A wrong type and a wrong length give different errors. Other integer types are not converted.
Result<uint32_t> as_dword(const RegValue& value) {
  if (value.type != REG_DWORD) return fail(win32_error(ERROR_BAD_FILE_TYPE));
  if (value.data.size() != 4) return fail(win32_error(ERROR_INVALID_DATA));
  return get_u32(value.data);
}

Result<uint64_t> as_qword(const RegValue& value) {
  if (value.type != REG_QWORD) return fail(win32_error(ERROR_BAD_FILE_TYPE));
  if (value.data.size() != 8) return fail(win32_error(ERROR_INVALID_DATA));
  std::string_view d = value.data;
  // Each half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return static_cast<uint64_t>(get_u32(d)) | (static_cast<uint64_t>(get_u32(d.substr(4))) << 32);
}

Result<std::string> as_string(const RegValue& value) {
  if (value.type != REG_SZ && value.type != REG_EXPAND_SZ) return fail(win32_error(ERROR_BAD_FILE_TYPE));
  // Data without a NUL is taken whole, because substr accepts npos as its length.
  return value.data.substr(0, value.data.find('\0'));
}

Result<std::vector<std::string>> as_multi_string(const RegValue& value) {
  if (value.type != REG_MULTI_SZ) return fail(win32_error(ERROR_BAD_FILE_TYPE));
  std::vector<std::string> out;
  std::string_view rest = value.data;
  while (!rest.empty()) {
    size_t end = rest.find('\0');
    std::string_view item = rest.substr(0, end);
    if (item.empty()) break;  // the empty string ends the list
    out.emplace_back(item);
    // The last string may lack its NUL: a, NUL, b gives both a and b.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

Result<RegKey> RegKey::open(Hive hive, std::string_view path, uint32_t access) {
  return open_in_hive(hive, path, access, false);
}

Result<RegKey> RegKey::create(Hive hive, std::string_view path, uint32_t access) {
  return open_in_hive(hive, path, access, true);
}

Result<RegKey> RegKey::open_in_hive(Hive hive, std::string_view path, uint32_t access, bool create) {
  std::vector<std::string> parts = split_path(path);
  // Checked here as well as in walk_parts, because locate may answer without walking when the hive
  // has no folder; a name that is too long would then be reported as a missing key.
  TRY(validate(parts));
  std::string name = join_path(hive_name(hive), parts);
  return locate(hive, std::move(parts), access, std::move(name), create);
}

// Gives a key with a folder when the walk succeeds, an unmade key when the folder is missing but
// the key is a standard one, and an error otherwise. With `create`, a failure is reported and not
// covered by an unmade key.
Result<RegKey> RegKey::locate(Hive hive, std::vector<std::string> parts, uint32_t access, std::string name,
                              bool create) {
  ASSIGN_OR_RETURN(UniqueFd root, root_folder(hive, create));
  if (root) {
    auto key = walk_parts(root.get(), parts, create);
    if (key) return RegKey(std::move(*key), access, std::move(name), hive, std::move(parts));
    if (create || !not_found(key.error()) || !standard_key(hive, parts)) return fail(key.error());
  } else if (!standard_key(hive, parts)) {
    return fail(win32_error(ERROR_FILE_NOT_FOUND));
  }
  RegKey key(UniqueFd(), access, std::move(name), hive, std::move(parts));
  // The key now lives on its hive and parts alone; folder() looks its folder up from them at each
  // use.
  key.unmade_ = true;
  return key;
}

Status RegKey::check_access(uint32_t needed) const {
  // A key with neither a folder nor the unmade mark is an empty handle, for instance one that was
  // moved from.
  if (!fd_ && !unmade_) return fail(win32_error(ERROR_INVALID_PARAMETER));
  // Every requested bit must have been granted when the key was opened; a request of 0 asks only
  // for a usable key that has not been deleted.
  if ((access_ & needed) != needed) return fail(win32_error(ERROR_ACCESS_DENIED));
  if (!fd_) return {};
  return check_alive(fd_.get());
}

// The descriptor is either borrowed from this key or owned by the returned Folder, so callers keep
// the Folder in a local while they use fd. Without `make`, a missing folder is not an error: the
// callers see a negative fd.
Result<RegKey::Folder> RegKey::folder(bool make) const {
  Folder f;
  if (!unmade_) {
    f.fd = fd_.get();
    return f;
  }
  // Looked up anew on each call, because this or another process may have made the folder since.
  // The key itself stays marked unmade even then.
  ASSIGN_OR_RETURN(UniqueFd root, root_folder(hive_, make));
  if (!root) return f;
  auto key = walk_parts(root.get(), parts_, make);
  if (!key) {
    if (!make && not_found(key.error())) return f;
    return fail(key.error());
  }
  f.owned = std::move(*key);
  f.fd = f.owned.get();
  return f;
}

Result<RegKey> RegKey::walk(std::string_view path, uint32_t access, bool create) const {
  TRY(check_access(create ? KEY_CREATE_SUB_KEY : 0));
  const std::vector<std::string> below = split_path(path);
  TRY(validate(below));
  // The full path from the hive's root is kept beside the descriptor, since both the standard-key
  // test and an unmade key need it.
  std::vector<std::string> parts = parts_;
  parts.insert(parts.end(), below.begin(), below.end());
  std::string name = join_path(path_, below);
  // There is no folder to start from, so the search begins again at the hive's root; with `create`
  // this also makes the unmade key itself.
  if (unmade_) return locate(hive_, std::move(parts), access, std::move(name), create);
  auto key = walk_parts(fd_.get(), below, create);
  if (key) return RegKey(std::move(*key), access, std::move(name), hive_, std::move(parts));
  if (create || !not_found(key.error()) || !standard_key(hive_, parts)) return fail(key.error());
  RegKey unmade(UniqueFd(), access, std::move(name), hive_, std::move(parts));
  unmade.unmade_ = true;
  return unmade;
}

Result<RegKey> RegKey::open_subkey(std::string_view path, uint32_t access) const {
  return walk(path, access, false);
}

Result<RegKey> RegKey::create_subkey(std::string_view path, uint32_t access) const {
  return walk(path, access, true);
}

Result<RegValue> RegKey::query_value(std::string_view name) const {
  TRY(check_access(KEY_QUERY_VALUE));
  ASSIGN_OR_RETURN(const Folder folder, this->folder(false));
  // A key without a folder has no values, so any name is missing.
  if (folder.fd < 0) return fail(win32_error(ERROR_FILE_NOT_FOUND));
  ASSIGN_OR_RETURN(ValueList values, read_values(folder.fd));
  auto it = find_value(values, name);
  if (it == values.end()) return fail(win32_error(ERROR_FILE_NOT_FOUND));
  return std::move(it->second);
}

Result<uint32_t> RegKey::get_dword(std::string_view name) const {
  // A failed query passes through unchanged; the conversion runs only on a value that was found.
  return query_value(name).and_then(as_dword);
}

Result<uint64_t> RegKey::get_qword(std::string_view name) const {
  return query_value(name).and_then(as_qword);
}

Result<std::string> RegKey::get_string(std::string_view name) const {
  return query_value(name).and_then(as_string);
}

Result<std::vector<std::string>> RegKey::get_multi_string(std::string_view name) const {
  return query_value(name).and_then(as_multi_string);
}

Status RegKey::set_value(std::string_view name, const RegValue& value) const {
  TRY(check_access(KEY_SET_VALUE));
  // This is where an unmade key gets its folder, along with the missing folders above it.
  ASSIGN_OR_RETURN(const Folder folder, this->folder(true));
  return change_values(folder.fd, [&](ValueList& values) -> Status {
    auto it = find_value(values, name);
    if (it != values.end()) {
      // Only the type and data change: the name keeps the spelling it was first stored with, and
      // the value keeps its place in the list.
      it->second = value;
    } else {
      values.emplace_back(std::string(name), value);
    }
    return {};
  });
}

Status RegKey::delete_value(std::string_view name) const {
  TRY(check_access(KEY_SET_VALUE));
  // Asks for the folder without making it, so a failed deletion leaves no new key behind.
  ASSIGN_OR_RETURN(const Folder folder, this->folder(false));
  if (folder.fd < 0) return fail(win32_error(ERROR_FILE_NOT_FOUND));
  return change_values(folder.fd, [&](ValueList& values) -> Status {
    auto it = find_value(values, name);
    if (it == values.end()) return fail(win32_error(ERROR_FILE_NOT_FOUND));
    values.erase(it);
    return {};
  });
}

Status RegKey::delete_below(std::string_view path, bool tree) const {
  if (!fd_ && !unmade_) return fail(win32_error(ERROR_INVALID_PARAMETER));
  std::vector<std::string> parts = split_path(path);
  // An empty path would mean this key itself, but removal works by renaming an entry of the
  // parent, so a name below is required.
  if (parts.empty()) return fail(win32_error(ERROR_INVALID_PARAMETER));
  std::string last = parts.back();
  parts.pop_back();
  ASSIGN_OR_RETURN(const Folder folder, this->folder(false));
  if (folder.fd < 0) return fail(win32_error(ERROR_FILE_NOT_FOUND));
  // For "A\B\C" this is the folder of A\B. The parent is what gets locked, because the lookup and
  // the rename of C both happen in it.
  ASSIGN_OR_RETURN(UniqueFd parent, walk_parts(folder.fd, parts, false));
  TRY(lock(parent));
  TRY(check_alive(parent.get()));
  ASSIGN_OR_RETURN(std::optional<std::string> found, find_subkey(parent.get(), last));
  if (!found) return fail(win32_error(ERROR_FILE_NOT_FOUND));
  // A standard key loses its folder and contents like any other, but opening it afterwards still
  // succeeds, as an unmade key.
  return remove_key(parent.get(), *found, tree);
}

Status RegKey::delete_subkey(std::string_view path) const {
  return delete_below(path, false);
}

Status RegKey::delete_tree(std::string_view path) const {
  return delete_below(path, true);
}

Result<std::vector<std::string>> RegKey::subkey_names() const {
  TRY(check_access(KEY_ENUMERATE_SUB_KEYS));
  ASSIGN_OR_RETURN(const Folder folder, this->folder(false));
  std::vector<std::pair<std::string, std::string>> named;
  if (folder.fd >= 0) {
    ASSIGN_OR_RETURN(auto entries, list_subkeys(folder.fd));
    for (const auto& e : entries) {
      std::string name = decode_name(e.disk_name);
      // Paired with the folded name so that the sort below ignores case: Zoo, apple and beta come
      // out as apple, beta, Zoo.
      named.emplace_back(fold(name), name);
    }
  }
  // The standard keys not made yet are there too.
  for (auto& name : standard_subkeys(hive_, parts_)) {
    std::string folded = fold(name);
    if (std::none_of(named.begin(), named.end(), [&](const auto& n) { return n.first == folded; }))
      named.emplace_back(std::move(folded), std::move(name));
  }
  std::sort(named.begin(), named.end());
  std::vector<std::string> out;
  for (auto& n : named)
    out.push_back(std::move(n.second));
  return out;
}

// Values come in the order of the file, where new names are added at the end. A key without a
// folder gives an empty list, where query_value would fail.
Result<std::vector<std::pair<std::string, RegValue>>> RegKey::values() const {
  TRY(check_access(KEY_QUERY_VALUE));
  ASSIGN_OR_RETURN(const Folder folder, this->folder(false));
  if (folder.fd < 0) return std::vector<std::pair<std::string, RegValue>>();
  return read_values(folder.fd);
}

Result<KeyWatch> RegKey::watch() const {
  TRY(check_access(KEY_NOTIFY));
  // A watch needs a folder to watch: an unmade key gets its (empty) one now.
  ASSIGN_OR_RETURN(const Folder folder, this->folder(true));
  UniqueFd in(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!in) return fail(errno_error(errno, "inotify_init1"));
  // inotify takes a path, not a descriptor. This one leads to the very folder that is held open,
  // even if it was renamed meanwhile, so `folder` must stay open until the watch is added.
  std::string self = "/proc/self/fd/" + std::to_string(folder.fd);
  // IN_MOVED_FROM only keeps the kernel from merging the IN_MOVED_TO events of back-to-back writes,
  // which are otherwise identical.
  constexpr uint32_t kMask = IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_DELETE_SELF | IN_ONLYDIR;
  if (::inotify_add_watch(in.get(), self.c_str(), kMask) < 0)
    return fail(errno_error(errno, "inotify_add_watch"));
  UniqueFd cancel(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!cancel) return fail(errno_error(errno, "eventfd"));
  return KeyWatch(std::move(in), std::move(cancel));
}

// The eventfd is never read back, so it stays readable: a wait in progress wakes up, and every
// later wait on this watch fails as cancelled too.
void KeyWatch::cancel() {
  uint64_t one = 1;
  if (cancel_fd_) (void)!::write(cancel_fd_.get(), &one, sizeof one);
}

// True for one change of the values, false when the limit passed, an error when cancelled or when
// the key is gone. Each true uses up one counted change, so three writes satisfy three calls.
// Without a limit it waits indefinitely.
Result<bool> KeyWatch::wait(std::optional<std::chrono::milliseconds> limit) {
  using Clock = std::chrono::steady_clock;
  if (!inotify_fd_) return fail(win32_error(ERROR_INVALID_PARAMETER));
  std::optional<Clock::time_point> deadline;
  // Fixed once, so interrupted or irrelevant wake-ups do not lengthen the wait.
  if (limit) deadline = Clock::now() + *limit;
  for (;;) {
    pollfd fds[2] = {{cancel_fd_.get(), POLLIN, 0}, {inotify_fd_.get(), POLLIN, 0}};
    // Looks at the cancel descriptor alone, without waiting, so a cancellation comes before
    // changes already counted.
    if (::poll(fds, 1, 0) > 0) return fail(win32_error(ERROR_OPERATION_ABORTED));
    // Tested before gone_, so changes seen before the key was deleted are still reported first.
    if (pending_ > 0) {
      --pending_;
      return true;
    }
    if (gone_) return fail(win32_error(ERROR_KEY_DELETED));

    int timeout = -1;
    if (deadline) {
      // Rounded up, since 0.4 ms rounded down to 0 would end the wait too early. A deadline
      // already past is raised to 0, because poll() takes a negative timeout as endless; one look
      // is still made then, so a waiting event is not missed.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
    }
    int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_error(errno, "poll"));
    if (n == 0) return false;
    if (fds[0].revents) continue;  // reported at the top of the loop
    // Holds several events, and at least one with the longest possible file name, below which
    // read() would fail. The alignment is needed for the casts in the loop.
    alignas(inotify_event) char buf[4096];
    ssize_t len = ::read(inotify_fd_.get(), buf, sizeof buf);
    if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (len < 0) return fail(errno_error(errno, "read inotify"));
    for (ssize_t off = 0; off < len;) {
      auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
      // The kernel dropped events and a change may be among them, so it counts as one: a needless
      // look costs less than a missed change.
      if (ev->mask & IN_Q_OVERFLOW) ++pending_;
      // write_values ends by renaming onto the values file, so one such event is one write.
      // Renames of subkeys in the same folder have other names and do not count.
      if ((ev->mask & IN_MOVED_TO) && ev->len > 0 && std::strcmp(ev->name, kValuesFile) == 0) ++pending_;
      // remove_key renames the folder before deleting it, so the move alone already means
      // deletion. The flag is not cleared again.
      if (ev->mask & (IN_MOVE_SELF | IN_DELETE_SELF | IN_IGNORED)) gone_ = true;
      // Events vary in size: `len` counts the name with its padding and is 0 when there is no
      // name.
      off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
}

}  // namespace tolvane::win
