#pragma once
// Where window "main" opens: at the right edge of the monitor under the pointer, above the tray icon
// when the icon sits above the taskbar's top edge, otherwise in the corner above the taskbar. Every
// failure is logged and answered with a fallback, so callers always get a position.

#include <cstdint>
#include <optional>
#include <string_view>

#include "src/helpers/desktop.h"

namespace tolvane::helpers {

inline constexpr char kWindowPositionerTarget[] = "tolvane_ui_lib::helpers::window_positioner";

enum class PositionerError { NoActiveMonitor };
std::string_view to_string(PositionerError error);

// Physical pixels, desktop coordinates.
struct WindowPosition {
  double x = 0;
  double y = 0;
  bool operator==(const WindowPosition&) const = default;
};

// The nearest integer, halves away from zero, saturated to the 32-bit range; NaN gives 0.
int32_t round_to_i32(double value);
// The integer part, saturated to the 32-bit range; NaN gives 0.
int32_t truncate_to_i32(double value);

// The position for window "main" with `size` (logical pixels, scaled by the active monitor's factor) or,
// without it, with the window's current outer size. Fallbacks: (0, 0) without a monitor or a window,
// (1, 1) when the window's size cannot be read, the corner above the taskbar when the tray icon or its
// rectangle is not available; a taskbar height of 100 when the work area cannot be read. A window too
// tall for the room above the taskbar or the tray icon starts at the top of the work area, never above
// the screen.
WindowPosition window_position(Desktop& desktop, std::optional<webapp::LogicalSize> size = std::nullopt);

}  // namespace tolvane::helpers
