#pragma once
// The registry, kept under <root>/registry/: HKEY_LOCAL_MACHINE in HKEY_LOCAL_MACHINE/, HKEY_USERS in
// HKEY_USERS/, and HKEY_CURRENT_USER as HKEY_USERS/<SID of the effective user>/.
//
// A key is a directory; its values live in one file ".values" inside it, rewritten whole (temporary file,
// then rename) on every change, so a reader sees either the old or the new set and a watch sees one
// event per write. The file holds at most 64 MiB: a write that would make it larger is refused with
// ERROR_NO_SYSTEM_RESOURCES and changes nothing. Anything but a regular file in its place (a link, a
// FIFO) makes the key fail with ERROR_BADDB. The root key of a hive always opens, as on Windows, and so do
// the keys that every Windows installation has and the programs open, with the keys above them
// ("SOFTWARE\Microsoft\Windows NT\CurrentVersion" of HKEY_LOCAL_MACHINE, "SOFTWARE\Microsoft\Accessibility"
// of HKEY_CURRENT_USER): until one is written or watched it reads as an empty key, its parent lists it,
// and nothing exists on disk for it. Key and value names match without regard to case and keep the
// spelling they were created with. Failures carry the Windows error code as os_code() and the Windows
// text as message, so callers report them the way they would on Windows.
//
// String data is stored as UTF-8 with a terminating NUL (REG_SZ, REG_EXPAND_SZ) or as NUL-terminated
// UTF-8 strings followed by one more NUL (REG_MULTI_SZ); numbers are little-endian.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::win {

enum class Hive { LocalMachine, CurrentUser, Users };

// "HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER", "HKEY_USERS".
const char* hive_name(Hive hive);

// Splits "HKLM\Software\X" (or HKEY_LOCAL_MACHINE, HKCU, HKEY_CURRENT_USER, HKU, HKEY_USERS, any case)
// into the hive and the path below it.
Result<std::pair<Hive, std::string>> split_root_key(std::string_view full_path);

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr uint32_t REG_LINK = 6;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// "REG_SZ" ... for the known types, the decimal number otherwise.
std::string reg_type_name(uint32_t type);

// Access rights of a key handle.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;  // accepted; there is one view only
inline constexpr uint32_t KEY_READ = 0x20019;
inline constexpr uint32_t KEY_WRITE = 0x20006;
inline constexpr uint32_t KEY_ALL_ACCESS = 0xF003F;

// Windows error codes the registry reports.
inline constexpr int ERROR_FILE_NOT_FOUND = 2;
inline constexpr int ERROR_ACCESS_DENIED = 5;
inline constexpr int ERROR_INVALID_DATA = 13;
inline constexpr int ERROR_INVALID_PARAMETER = 87;
inline constexpr int ERROR_BAD_PATHNAME = 161;
inline constexpr int ERROR_BAD_FILE_TYPE = 222;
inline constexpr int ERROR_OPERATION_ABORTED = 995;
inline constexpr int ERROR_BADDB = 1009;
inline constexpr int ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr int ERROR_KEY_DELETED = 1018;
inline constexpr int ERROR_NO_SYSTEM_RESOURCES = 1450;
inline constexpr int ERROR_UNSUPPORTED_TYPE = 1630;

// An error with the Windows text of `code` as its message and `code` as its os_code().
Error win32_error(int code);

// A value as stored: its type and its raw data bytes.
struct RegValue {
  uint32_t type = REG_NONE;
  std::string data;

  static RegValue dword(uint32_t v);
  static RegValue qword(uint64_t v);
  static RegValue string(std::string_view text, uint32_t type = REG_SZ);  // REG_SZ or REG_EXPAND_SZ
  static RegValue multi_string(const std::vector<std::string>& texts);
  static RegValue binary(std::string_view bytes, uint32_t type = REG_BINARY);

  bool operator==(const RegValue&) const = default;
};

// Typed views of a value. A value of another type fails with ERROR_BAD_FILE_TYPE; a REG_DWORD or
// REG_QWORD of the wrong length with ERROR_INVALID_DATA.
Result<uint32_t> as_dword(const RegValue& value);
Result<uint64_t> as_qword(const RegValue& value);
// REG_SZ or REG_EXPAND_SZ (not expanded), cut at the first NUL.
Result<std::string> as_string(const RegValue& value);
Result<std::vector<std::string>> as_multi_string(const RegValue& value);

class KeyWatch;

// An open key. Move-only; closes its handle when destroyed.
class RegKey {
 public:
  static Result<RegKey> open(Hive hive, std::string_view path, uint32_t access = KEY_READ);
  // Opens the key, creating it and the keys above it that are missing.
  static Result<RegKey> create(Hive hive, std::string_view path, uint32_t access = KEY_ALL_ACCESS);

  RegKey(RegKey&& other) noexcept = default;
  RegKey& operator=(RegKey&& other) noexcept = default;

  // "HKEY_CURRENT_USER\Software\X", spelled as the caller opened it.
  const std::string& path() const { return path_; }

  Result<RegKey> open_subkey(std::string_view path, uint32_t access = KEY_READ) const;
  Result<RegKey> create_subkey(std::string_view path, uint32_t access = KEY_ALL_ACCESS) const;

  // The value as stored; "" names the key's default value. Missing: ERROR_FILE_NOT_FOUND.
  Result<RegValue> query_value(std::string_view name) const;
  Result<uint32_t> get_dword(std::string_view name) const;
  Result<uint64_t> get_qword(std::string_view name) const;
  Result<std::string> get_string(std::string_view name) const;
  Result<std::vector<std::string>> get_multi_string(std::string_view name) const;

  // Replaces a value whose name matches without regard to case (keeping that value's spelling), or adds
  // one at the end.
  Status set_value(std::string_view name, const RegValue& value) const;
  Status delete_value(std::string_view name) const;

  // Deletes a subkey that has no subkeys of its own (ERROR_ACCESS_DENIED otherwise).
  Status delete_subkey(std::string_view path) const;
  // Deletes a subkey with everything below it.
  Status delete_tree(std::string_view path) const;

  // Subkey names in case-insensitive order; values in the order they were first set.
  Result<std::vector<std::string>> subkey_names() const;
  Result<std::vector<std::pair<std::string, RegValue>>> values() const;

  // A watch on the values of this key (not of its subkeys); needs KEY_NOTIFY.
  Result<KeyWatch> watch() const;

 private:
  RegKey(UniqueFd fd, uint32_t access, std::string path, Hive hive, std::vector<std::string> parts)
      : fd_(std::move(fd)), hive_(hive), parts_(std::move(parts)), access_(access), path_(std::move(path)) {}
  // The folder of the key for one call: its own, or that of an unmade key once it exists (made now when
  // `make`); fd is -1 while the key is still unmade.
  struct Folder {
    UniqueFd owned;
    int fd = -1;
  };

  static Result<RegKey> open_in_hive(Hive hive, std::string_view path, uint32_t access, bool create);
  // The key `parts` below the root of `hive`, named `name`. A key that is missing on disk but exists on
  // every installation opens unmade.
  static Result<RegKey> locate(Hive hive, std::vector<std::string> parts, uint32_t access, std::string name,
                               bool create);
  Result<Folder> folder(bool make) const;
  Status check_access(uint32_t needed) const;
  Result<RegKey> walk(std::string_view path, uint32_t access, bool create) const;
  Status delete_below(std::string_view path, bool tree) const;

  UniqueFd fd_;
  // Where the key lies: its hive and its path below the hive's root, as opened.
  Hive hive_ = Hive::LocalMachine;
  std::vector<std::string> parts_;
  // A key that exists by definition (the root of a hive, or a key every Windows installation has) but
  // has no folder yet (fd_ is empty): each call looks for the folder again, reads answer an empty key
  // and a write or a watch makes it.
  bool unmade_ = false;
  uint32_t access_ = 0;
  std::string path_;
};

// Reports each write to the values of one key (set or delete), once per write, from the moment it was
// made; writes that happen between two waits are kept and reported by the following waits.
class KeyWatch {
 public:
  KeyWatch(KeyWatch&& other) noexcept = default;
  KeyWatch& operator=(KeyWatch&& other) noexcept = default;

  // Blocks until the next write (true) or until the time limit passes (false). Fails with
  // ERROR_KEY_DELETED once the key is gone and with ERROR_OPERATION_ABORTED after cancel().
  Result<bool> wait(std::optional<std::chrono::milliseconds> limit = std::nullopt);
  // Wakes a wait on another thread; every later wait fails too. Safe from any thread.
  void cancel();

 private:
  friend class RegKey;
  KeyWatch(UniqueFd inotify_fd, UniqueFd cancel_fd)
      : inotify_fd_(std::move(inotify_fd)), cancel_fd_(std::move(cancel_fd)) {}

  UniqueFd inotify_fd_;
  UniqueFd cancel_fd_;
  uint64_t pending_ = 0;
  bool gone_ = false;
};

}  // namespace tolvane::win
