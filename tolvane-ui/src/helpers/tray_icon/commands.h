#pragma once
// The page's questions about the tray icon: where the custom icon files are.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace tolvane::helpers::tray_icon {

inline constexpr char kCommandsTarget[] = "tolvane_ui_lib::helpers::tray_icon::commands";

enum class TrayIconType { Light, Dark };

// "light" or "dark": the word in the custom icon's file name.
std::string_view file_word(TrayIconType type);

// The page's `iconType`: the string "Light" or "Dark", or an object whose only key is one of them with a
// null value. Anything else is an error naming what was wrong.
Result<TrayIconType> parse_tray_icon_type(const nlohmann::ordered_json& value);

// "notification_" + "light" or "dark" + ".png" in the custom icon folder, whether or not the file exists;
// nothing (with an ERROR line) when the folder is unknown or the path is not valid Unicode.
std::optional<std::string> get_tray_icon_path(TrayIconType type);

}  // namespace tolvane::helpers::tray_icon
