/*
 * Brings the main window up at the spot window_position works out. A missing window or a failed
 * placement ends the call, so this call does not show it at a stale place.
 */
#include "src/frontend/handlers.h"

#include "src/helpers/window_positioner.h"
#include "tracing/tracing.h"

namespace tolvane::frontend {

void display_reminder(helpers::Desktop& desktop) {
  constexpr auto kTarget = kHandlersTarget;
  auto window = desktop.window(helpers::kMainWindow);
  if (!window) {
    TLOG_ERROR(kTarget, "Failed to get window");
    return;
  }
  auto position = helpers::window_position(desktop);
  if (auto placed =
          window->set_position(helpers::round_to_i32(position.x), helpers::round_to_i32(position.y));
      !placed) {
    TLOG_ERROR(kTarget, "Failed to set window position: {}", placed.error());
    return;
  }
  // Showing and focusing are independent: after a failed show the focus is still requested.
  if (auto shown = window->show(); !shown) TLOG_ERROR(kTarget, "Failed to show window: {}", shown.error());
  if (auto focused = window->set_focus(); !focused)
    TLOG_ERROR(kTarget, "Failed to set focus to window: {}", focused.error());
}

}  // namespace tolvane::frontend
