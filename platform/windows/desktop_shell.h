#pragma once
// The desktop shell: a process whose executable file is named "explorer.exe". A program started from the
// shell (a double-click) has it as its parent; a session search finds the sessions of the users who run
// one (see process_session_id in sessions.h).

#include <string_view>
#include <vector>

#include "base/error.h"
#include "windows/process.h"

namespace tolvane::win {

inline constexpr std::string_view kDesktopShell = "explorer.exe";

// Whether this process's parent is the desktop shell (the executable's name compared exactly).
Result<bool> parent_is_desktop_shell();

// The running desktop shells, in ascending id order.
Result<std::vector<ProcessEntry>> desktop_shells();

}  // namespace tolvane::win
