#pragma once
// The staging folder of the WebView2 installer: the system's own temporary folder where the newer
// lookup (GetTempPath2W) exists, which ordinary users cannot write to when the watchdog runs as the
// system account; the older lookup (GetTempPathW) elsewhere.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace watchdog::tolvane_ui {

// The size, in UTF-16 units, of the buffer given to the lookups.
inline constexpr uint32_t tempPathBufLen = 261;

// A lookup of the GetTempPath2W form.
using TempPathProc = uint32_t (*)(uint32_t buffer_length, char16_t* buffer);
// Finds GetTempPath2W by name; null where the system lacks it.
using TempPathLookup = TempPathProc (*)();

// The folder (normally ending in a separator). The lookup is resolved once and kept; a failed lookup is
// tried again at the next call.
tolvane::Result<std::string> secureTempDir();
tolvane::Result<std::string> secureTempDir(TempPathLookup lookup);
tolvane::Result<std::string> legacyTempDir();
// Calls `proc` with a buffer of tempPathBufLen units; `name` names it in errors.
tolvane::Result<std::string> callGetTempPath(TempPathProc proc, const std::string& name = "GetTempPath2W");

}  // namespace watchdog::tolvane_ui
