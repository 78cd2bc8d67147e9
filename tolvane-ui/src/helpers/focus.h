#pragma once
// Two questions about the user's settings, answered synchronously and read afresh on every call:
// is the system theme dark, and is focus or do-not-disturb on.

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "windows/shell_settings.h"

namespace tolvane::helpers {

// The system calls behind the two queries, so that tests can answer or fail at every step. The
// registry values the queries read come from the emulated registry itself.
class FocusSession {
 public:
  virtual ~FocusSession() = default;
  virtual Result<bool> is_focus_active() = 0;
};

class ToastManager {
 public:
  virtual ~ToastManager() = default;
  virtual Result<int32_t> notification_mode() = 0;
};

class ShellSettings {
 public:
  virtual ~ShellSettings() = default;
  virtual Result<bool> focus_session_is_supported() = 0;
  virtual Result<std::unique_ptr<FocusSession>> focus_session_get_default() = 0;
  virtual Result<std::unique_ptr<ToastManager>> toast_manager_get_default() = 0;
  virtual Result<int32_t> query_user_notification_state() = 0;
  virtual Result<win::ColorizationColor> dwm_get_colorization_color() = 0;
};

// The platform's settings.
ShellSettings& system_shell_settings();

// Dark when "SystemUsesLightTheme" is a DWORD 0; light when it is any other DWORD; otherwise dark when the
// accent colour's luminance is below 128. False on every failure. Logs nothing.
bool system_is_dark();
bool system_is_dark(ShellSettings& settings);

// Focus session, toast mode, user notification state, the user's toast switch and the toast policy, in
// this order; INFO lines on the way. Every path answers on or off.
Result<bool> do_not_disturb_active();
Result<bool> do_not_disturb_active(ShellSettings& settings);

}  // namespace tolvane::helpers
