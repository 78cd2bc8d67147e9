#pragma once
// Window handlers behind page commands.

#include "src/helpers/desktop.h"

namespace tolvane::frontend {

inline constexpr char kHandlersTarget[] = "tolvane_ui_lib::frontend::handlers";

// Places window "main" next to the tray icon, shows it and gives it the focus. Failures are logged; a
// failed placement leaves the window as it was (neither shown nor focused).
void display_reminder(helpers::Desktop& desktop);

}  // namespace tolvane::frontend
