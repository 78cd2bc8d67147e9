#pragma once
// What the page of window "main" may ask of the framework: the one grant of the application.
// The program's own page commands need no grant and are not listed here.

#include <string_view>

#include "webapp/config.h"

namespace tolvane::ui {

inline constexpr std::string_view kMainCapabilityId = "default";

// The grant for window "main": the default sets of the framework's nine modules, six more window
// operations, the shell's open and the file plugin's read_file with its own read scope; pages of the
// application's own origin only; nothing denied.
webapp::Capability main_window_capability();

}  // namespace tolvane::ui
