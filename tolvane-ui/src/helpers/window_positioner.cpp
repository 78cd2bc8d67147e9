/*
 * Computes the top-left corner for the main window in one pass of lookups, each with its own
 * fallback. The pointer selects a monitor, the monitor's scale turns a given size into physical
 * pixels, and the taskbar height yields a corner position. That corner is worked out before the
 * tray icon is looked up, because the later exits return it when the icon cannot be used. Both
 * possible results pass through keep_on_screen, which limits them at the top and left. No state is
 * kept between calls.
 */
#include "src/helpers/window_positioner.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "src/helpers/windows_taskbar.h"
#include "tracing/tracing.h"

namespace tolvane::helpers {
namespace {

constexpr auto kTarget = kWindowPositionerTarget;

constexpr double kFallbackScale = 1.0;
constexpr double kFallbackTaskbarHeight = 100.0;
constexpr double kEdgeOffset = -10.0;
constexpr double kTrayOffset = -15.0;
constexpr double kFinalOffset = 30.0;

// The limits are compared before the cast because converting an out-of-range double to int32_t is
// undefined behaviour. NaN is handled first, as it would fail both comparisons and reach the cast.
int32_t saturate(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  if (value >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(value);
}

// Tries the monitor at the point, then the primary one; a failed lookup and an empty answer are
// treated alike. The error is returned when both give nothing.
tl::expected<webapp::Monitor, PositionerError> active_monitor(Desktop& desktop, double x, double y) {
  auto at_point = desktop.monitor_from_point(truncate_to_i32(x), truncate_to_i32(y));
  if (at_point && *at_point) return **at_point;
  TLOG_DEBUG(kTarget, "Could not get monitor from coordinates ({}, {})", x, y);
  auto primary = desktop.primary_monitor();
  if (primary && *primary) return **primary;
  if (!primary)
    TLOG_DEBUG(kTarget, "Primary monitor not found: {}", primary.error());
  else
    TLOG_DEBUG(kTarget, "Primary monitor not found");
  TLOG_ERROR(kTarget, "No primary monitor found");
  return tl::unexpected(PositionerError::NoActiveMonitor);
}

bool overlaps(const webapp::Rect& r, const webapp::Monitor& m) {
  // The sums are taken in 64 bits so that a coordinate near the 32-bit limit cannot overflow. The
  // comparisons are strict, so areas that merely touch do not overlap: a monitor spanning x 0 to
  // 1920 and a work area starting at 1920 give false.
  return int64_t{r.x} < int64_t{m.x} + m.width && int64_t{m.x} < int64_t{r.x} + r.width &&
         int64_t{r.y} < int64_t{m.y} + m.height && int64_t{m.y} < int64_t{r.y} + r.height;
}

// A window taller (or wider) than the room the placement leaves it would start above (or left of) the
// screen: it starts at the top (left) edge of the work area instead, where the work area lies on that
// monitor, else of the monitor.
WindowPosition keep_on_screen(Desktop& desktop, const webapp::Monitor& m, WindowPosition p) {
  double top = m.y, left = m.x;
  if (auto work = desktop.work_area(); work && overlaps(*work, m)) {
    top = std::max(top, static_cast<double>(work->y));
    left = std::max(left, static_cast<double>(work->x));
  }
  // Raises coordinates but does not lower them. With a monitor and work area starting at 0, a y of
  // -140 becomes 0 while a y of 460 stays.
  return {std::max(p.x, left), std::max(p.y, top)};
}

}  // namespace

std::string_view to_string(PositionerError error) {
  switch (error) {
    case PositionerError::NoActiveMonitor:
      return "NoActiveMonitor";
  }
  return "NoActiveMonitor";
}

int32_t round_to_i32(double value) {
  return saturate(std::round(value));
}

int32_t truncate_to_i32(double value) {
  return saturate(std::trunc(value));
}

WindowPosition window_position(Desktop& desktop, std::optional<webapp::LogicalSize> size) {
  double primary_scale = kFallbackScale;
  if (auto primary = desktop.primary_monitor(); primary && *primary) primary_scale = (*primary)->scale_factor;

  // Stays at (0, 0) when the pointer cannot be read, so the monitor lookup goes on with that
  // point.
  double cursor_x = 0, cursor_y = 0;
  if (auto cursor = desktop.cursor_position()) {
    cursor_x = cursor->x / primary_scale;
    cursor_y = cursor->y / primary_scale;
  } else {
    TLOG_ERROR(kTarget, "Failed to get cursor position: {}", cursor.error());
  }

  auto monitor = active_monitor(desktop, cursor_x, cursor_y);
  if (!monitor) {
    TLOG_ERROR(kTarget, "Failed to get active monitor: {}", to_string(monitor.error()));
    return {0.0, 0.0};
  }
  const double mx = monitor->x, my = monitor->y, mw = monitor->width, mh = monitor->height;
  const double scale = monitor->scale_factor;

  auto window = desktop.window(kMainWindow);
  if (!window) {
    TLOG_ERROR(kTarget, "Failed to get window");
    return {0.0, 0.0};
  }

  double win_w = 0, win_h = 0;
  if (size) {
    // From logical to physical pixels: a width of 400 on a monitor with factor 1.5 becomes 600.
    // The outer size in the other branch is used unscaled.
    win_w = size->width * scale;
    win_h = size->height * scale;
  } else {
    auto outer = window->outer_size();
    if (!outer) {
      TLOG_ERROR(kTarget, "Failed to get window size: {}", outer.error());
      return {1.0, 1.0};
    }
    win_w = outer->width;
    win_h = outer->height;
  }

  double taskbar = kFallbackTaskbarHeight;
  if (auto height = taskbar_height(desktop, monitor->height)) {
    taskbar = *height;
  } else {
    TLOG_ERROR(kTarget, "Failed to get taskbar height");
  }

  // The two offsets add up to +20. For a 1920x1080 monitor at (0, 0), a 400x600 window and a
  // taskbar of 40, x is 1920 - 400 + 20 = 1540 and the corner's y is 1080 - 600 - 40 + 20 = 460.
  const double x = mx + mw - win_w + kEdgeOffset + kFinalOffset;
  const WindowPosition corner =
      keep_on_screen(desktop, *monitor, {x, my + mh - win_h - taskbar + kEdgeOffset + kFinalOffset});

  auto tray = desktop.tray_by_id(kTrayId);
  if (!tray) {
    TLOG_ERROR(kTarget, "Failed to get tray by id");
    return corner;
  }
  auto rect = tray->rect();
  if (!rect) {
    TLOG_ERROR(kTarget, "An error occurred: {}", rect.error());
    return corner;
  }
  if (!*rect) {
    TLOG_DEBUG(kTarget, "No rectangle found.");
    return corner;
  }
  const double tray_top = (*rect)->y;
  // With the numbers above the taskbar's top edge is 1040, so an icon at 1045 gives the corner.
  if (tray_top >= my + mh - taskbar) {
    TLOG_DEBUG(kTarget, "Tray icon is below the taskbar, returning default coordinates");
    return corner;
  }
  // An icon at 900 gives y = 900 - 600 + 15 = 315. The icon's own x is not used; x is the same as
  // for the corner.
  return keep_on_screen(desktop, *monitor, {x, tray_top - win_h + kTrayOffset + kFinalOffset});
}

}  // namespace tolvane::helpers
