#pragma once
// The tray icon "tray": created with the built-in image, the maker's name as tooltip and the click
// toggle, with the administrator's custom image when one is there; removed before a rebuild; a left
// click shows or hides window "main", a double click does nothing.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <variant>
#include <vector>

#include "runtime/runtime.h"
#include "src/helpers/desktop.h"

namespace tolvane::helpers::tray_icon {

inline constexpr char kLifecycleTarget[] = "tolvane_ui_lib::helpers::tray_icon::lifecycle";
inline constexpr char kSetupHelpersTarget[] = "tolvane_ui_lib::helpers::tray_icon::lifecycle::setup_helpers";
inline constexpr char kTrayTooltip[] = "Velmora";
// The built-in image is the page's logo, which the program carries in its asset table.
inline constexpr char kDefaultImageAsset[] = "/assets/velmora-logo/tolvane-logo.png";
// A custom icon larger than this is refused before it is decoded.
inline constexpr size_t kMaxCustomIconBytes = size_t{8} << 20;

using Unloaded = std::monostate;

// The built-in image, decoded once.
Result<webapp::RgbaImage> default_tray_image(Desktop& desktop);

// The whole content of a custom icon file: a regular file of at most kMaxCustomIconBytes, opened without
// waiting (a FIFO or a device in its place is refused, never read).
Result<std::vector<uint8_t>> read_custom_icon(const std::filesystem::path& path);

// Builds the icon, applies the custom image for the current theme (WARN and the built-in image when that
// fails) and keeps the icon in the TrayHolder when one is registered.
Status create_tray(Desktop& desktop);

// On the main thread: removes the icon and empties the TrayHolder, then signals `done`.
void unload_tray(Desktop& desktop, rt::OneshotSender<Unloaded> done);

// Tells a click from the presses of a double click. A left press waits out the desktop's double-click
// time before it counts; a double click within it cancels the presses waiting, so that a double click
// leaves the window as it was instead of showing and hiding it. One per process; tests make their own.
struct PendingClicks {
  std::mutex mutex;
  rt::CancellationToken token;  // the presses still waiting; cancelled (and replaced) by a double click
};
PendingClicks& process_pending_clicks();

// The icon's event handler: a left-button press that is no part of a double click starts
// toggle_main_window on the framework's runtime, once the double-click time has passed; a left double
// click cancels the presses that wait; every other event is ignored.
void handle_tray_click(Desktop& desktop, const webapp::TrayEvent& event);
void handle_tray_click(Desktop& desktop, const webapp::TrayEvent& event, PendingClicks& pending);

// A visible window is restored when minimised, hidden otherwise; a hidden one is placed next to the tray
// icon, shown and focused.
void toggle_main_window(Desktop& desktop);

}  // namespace tolvane::helpers::tray_icon
