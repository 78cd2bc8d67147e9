#pragma once
// The taskbar's height: what the work area leaves of a monitor's height.

#include <cstdint>
#include <optional>

#include "src/helpers/desktop.h"

namespace tolvane::helpers {

inline constexpr char kWindowsTaskbarTarget[] = "tolvane_ui_lib::helpers::windows_taskbar";

// `monitor_height` minus the height of the desktop's work area (always the system-wide work area, also
// when the height belongs to another monitor). Nothing, with ERROR "Failed to get work area", when the
// work area cannot be read.
std::optional<double> taskbar_height(Desktop& desktop, uint32_t monitor_height);

}  // namespace tolvane::helpers
