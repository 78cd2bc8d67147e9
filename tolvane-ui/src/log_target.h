#pragma once
// The log target of the tray program's library (`tolvane_ui_lib`): start-up, set-up, the page commands and
// the agent link's manager task write under it.

#include <string_view>

namespace tolvane::lib {

inline constexpr std::string_view kLibTarget = "tolvane_ui_lib";

}  // namespace tolvane::lib
