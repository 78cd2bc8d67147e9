#pragma once
// Window "main" sized to what the page measured, enlarged by the user's text scale factor, and a thread
// that tells the page when that factor may have changed.

#include "src/helpers/desktop.h"

namespace tolvane::helpers {

inline constexpr char kWindowSizingTarget[] = "tolvane_ui_lib::helpers::window_sizing";
inline constexpr char kAccessibilityKey[] = R"(SOFTWARE\Microsoft\Accessibility)";
inline constexpr char kTextScaleFactorValue[] = "TextScaleFactor";
inline constexpr char kTextScaleFactorChanged[] = "text_scale_factor_change";

// "TextScaleFactor" (a DWORD percentage) / 100; 1.0 when it cannot be read. Logs nothing.
double text_scale_factor();

// Sets window "main" to (width, height) logical pixels times the text scale factor, rounded, but never
// larger than the work area (the page's content then scrolls inside the window), and, when
// `reposition`, places it again for that size. Failures are logged.
void resize_main_window(Desktop& desktop, double width, double height, bool reposition);

// Emits "text_scale_factor_change" after every write to the accessibility key's values, for as long as
// the key can be watched. Runs on a thread of its own; returns only when opening or watching fails.
void watch_text_scale_factor(Desktop& desktop);

}  // namespace tolvane::helpers
