/*
 * Derives the taskbar's height by subtraction: a monitor 1080 high with a work area 1040 high
 * gives 40.
 */
#include "src/helpers/windows_taskbar.h"

#include "tracing/tracing.h"

namespace tolvane::helpers {

std::optional<double> taskbar_height(Desktop& desktop, uint32_t monitor_height) {
  auto area = desktop.work_area();
  if (!area) {
    TLOG_ERROR(kWindowsTaskbarTarget, "Failed to get work area");
    return std::nullopt;
  }
  return static_cast<double>(monitor_height) - static_cast<double>(area->height);
}

}  // namespace tolvane::helpers
