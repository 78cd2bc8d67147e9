/*
 * Sizes the main window from the page's measurements and signals changes of the text scale.
 * resize_main_window multiplies by the factor read from the registry, caps the result to the room
 * on the desktop, sets the size and then, if asked, has window_position compute a matching place.
 * The watcher is independent of that path: it just emits an event and does not resize anything
 * itself.
 */
#include "src/helpers/window_sizing.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "src/helpers/window_positioner.h"
#include "tracing/tracing.h"
#include "windows/registry.h"

namespace tolvane::helpers {
namespace {

constexpr auto kTarget = kWindowSizingTarget;

// The screen's logical DPI as a factor of 96: the primary monitor's scale factor, 1.0 without one.
double dpi_factor(Desktop& desktop) {
  auto primary = desktop.primary_monitor();
  if (!primary || !*primary) return 1.0;
  return (*primary)->scale_factor;
}

// The largest window that fits the work area (the primary monitor without one), in logical pixels.
std::optional<webapp::LogicalSize> room(Desktop& desktop) {
  // Scale and area come from separate sources: the work area replaces the monitor's rectangle,
  // while the scale stays that of the primary monitor, or 1.0 without one. A factor of zero or
  // less is replaced by 1.0 to keep the division valid.
  double scale = 1.0;
  std::optional<webapp::Rect> area;
  if (auto primary = desktop.primary_monitor(); primary && *primary) {
    scale = (*primary)->scale_factor > 0 ? (*primary)->scale_factor : 1.0;
    area = webapp::Rect{(*primary)->x, (*primary)->y, (*primary)->width, (*primary)->height};
  }
  if (auto work = desktop.work_area()) area = *work;
  if (!area) return std::nullopt;
  // Rounded down so that the result does not exceed the area: 2560x1400 at factor 1.5 gives
  // 1706x933.
  return webapp::LogicalSize{std::floor(area->width / scale), std::floor(area->height / scale)};
}

}  // namespace

double text_scale_factor() {
  auto key = win::RegKey::open(win::Hive::CurrentUser, kAccessibilityKey, win::KEY_READ);
  if (!key) return 1.0;
  auto value = key->get_dword(kTextScaleFactorValue);
  if (!value) return 1.0;
  // A stored 125 gives 1.25.
  return static_cast<double>(*value) / 100.0;
}

void resize_main_window(Desktop& desktop, double width, double height, bool reposition) {
  // The monitor's factor matters for this log line alone. The size below is multiplied by the text
  // factor only, because it stays in logical pixels.
  if (double product = dpi_factor(desktop) * text_scale_factor(); product > 1.0)
    TLOG_DEBUG(kTarget, "Scale factor is {}, scaling width and height", product);
  const double scale = text_scale_factor();
  double w = std::round(width * scale);
  double h = std::round(height * scale);
  // Never larger than the work area: what does not fit scrolls inside the window.
  if (auto limit = room(desktop); limit && (w > limit->width || h > limit->height)) {
    TLOG_DEBUG(kTarget, "A window of {}x{} does not fit the work area; kept to {}x{}", w, h,
               std::min(w, limit->width), std::min(h, limit->height));
    // Width and height are capped separately, so proportions may change: 500x1000 in a room of
    // 1706x933 becomes 500x933.
    w = std::min(w, limit->width);
    h = std::min(h, limit->height);
  }
  TLOG_DEBUG(kTarget, "Resizing window to width: {}, height: {}", w, h);

  auto window = desktop.window(kMainWindow);
  if (!window) {
    TLOG_ERROR(kTarget, "Failed to get window");
    return;
  }
  if (auto sized = window->set_size({w, h}); !sized) {
    TLOG_ERROR(kTarget, "Failed to set window size: {}", sized.error());
    return;
  }
  if (!reposition) return;
  // Passes the capped size along instead of letting window_position read the window's outer size,
  // so the placement does not depend on the resize having taken effect yet.
  auto position = window_position(desktop, webapp::LogicalSize{w, h});
  if (auto placed = window->set_position(round_to_i32(position.x), round_to_i32(position.y)); !placed)
    TLOG_ERROR(kTarget, "Failed to set window position: {}", placed.error());
}

void watch_text_scale_factor(Desktop& desktop) {
  auto key = win::RegKey::open(win::Hive::CurrentUser, kAccessibilityKey, win::KEY_NOTIFY);
  if (!key) {
    TLOG_ERROR(kTarget, "Failed to open registry key for TextScaleFactor.");
    return;
  }
  auto watch = key->watch();
  // Blocks in wait between writes, hence the need for a thread of its own. A watch that could not
  // be set up is turned into the same error as a failed wait, so both end the loop here.
  for (;;) {
    Result<bool> written = watch ? watch->wait() : fail(watch.error());
    if (!written) {
      TLOG_ERROR(kTarget, "Failed to listen for TextScaleFactor changes.");
      return;
    }
    // Sent without comparing old and new values and with a null payload, so a listener has to read
    // the factor itself. A failed emit is logged and the loop goes on.
    if (auto emitted = desktop.emit(kTextScaleFactorChanged, nullptr); !emitted)
      TLOG_ERROR(kTarget, "Failed to emit text_scale_factor_change event: {}", emitted.error());
  }
}

}  // namespace tolvane::helpers
