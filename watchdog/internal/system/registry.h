#pragma once
// A reader of one string value under HKEY_LOCAL_MACHINE.

#include <string>

#include "base/error.h"
#include "internal/ctx/context.h"

namespace watchdog::system {

// The key could not be opened. Carried as the detail of the error GetStringValue returns, whose text is
// Error() and whose cause is `err`; found again through any wrapping with find_detail<>().
struct RegistryOpenKeyError {
  std::string path;
  tolvane::Error err;
  std::string Error() const { return "failed to open registry key for path " + path + ": " + err.message(); }
  const tolvane::Error& Unwrap() const { return err; }
};

// The value could not be read as a string (missing, unreadable, or of another type).
struct RegistryKeyGetStringValueError {
  std::string key;  // the value's name
  tolvane::Error err;
  std::string Error() const { return "failed to get string value for key " + key + ": " + err.message(); }
  const tolvane::Error& Unwrap() const { return err; }
};

class WindowsRegistry {
 public:
  // The REG_SZ or REG_EXPAND_SZ (not expanded) value `key` of the key `path`, read in the 64-bit view.
  tolvane::Result<std::string> GetStringValue(const ContextPtr& ctx, const std::string& path,
                                              const std::string& key) const;
};

}  // namespace watchdog::system
