#pragma once
// A reader of one string value under HKEY_LOCAL_MACHINE.

#include <string>

#include "base/error.h"
#include "internal/ctx/context.h"

namespace watchdog::system {

// Errors say which step failed through their text and keep the system's error as their cause:
// "failed to open registry key for path <path>: <cause>" (RegistryOpenKeyError) and
// "failed to get string value for key <value name>: <cause>" (RegistryKeyGetStringValueError).
class WindowsRegistry {
 public:
  tolvane::Result<std::string> GetStringValue(const ContextPtr& ctx, const std::string& path,
                                              const std::string& key) const;
};

}  // namespace watchdog::system
