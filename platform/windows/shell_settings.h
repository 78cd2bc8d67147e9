#pragma once
// The system settings behind focus, do-not-disturb and the accent colour, which Linux does not have:
// each is a value of the emulated registry (see the folder README). A setting that is absent reads as the
// state of a plain desktop (no focus session support, notifications unrestricted and accepted); a value
// of the wrong type makes the call fail with the registry's error, as a failing system call would.

#include <cstdint>

#include "base/error.h"

namespace tolvane::win {

// Where the stand-in settings live, under HKEY_CURRENT_USER.
inline constexpr char kShellSettingsKey[] = R"(Software\TolvanePlatform\Shell)";
// Where Windows keeps the accent colour, under HKEY_CURRENT_USER.
inline constexpr char kDwmKey[] = R"(Software\Microsoft\Windows\DWM)";

// The focus session manager: supported when "FocusSessionSupported" is a non-zero DWORD; focus is on
// while "FocusSessionActive" is a non-zero DWORD.
class FocusSessionManager {
 public:
  static Result<bool> is_supported();
  // Fails with "Class not registered" when the manager is not supported.
  static Result<FocusSessionManager> get_default();
  Result<bool> is_focus_active() const;
};

// The current user's toast notification manager; "ToastNotificationMode" holds the NotificationMode
// (0 Unrestricted, 1 PriorityOnly, 2 AlarmsOnly), 0 when absent.
class ToastNotificationManagerForUser {
 public:
  static Result<ToastNotificationManagerForUser> get_default();
  Result<int32_t> notification_mode() const;
};

enum QueryUserNotificationState : int32_t {
  QUNS_NOT_PRESENT = 1,
  QUNS_BUSY = 2,
  QUNS_RUNNING_D3D_FULL_SCREEN = 3,
  QUNS_PRESENTATION_MODE = 4,
  QUNS_ACCEPTS_NOTIFICATIONS = 5,
  QUNS_QUIET_TIME = 6,
  QUNS_APP = 7,
};

// "UserNotificationState", QUNS_ACCEPTS_NOTIFICATIONS when absent.
Result<int32_t> query_user_notification_state();

struct ColorizationColor {
  uint32_t color = 0;  // 0xAARRGGBB
  bool opaque_blend = false;
};

// "ColorizationColor" and "ColorizationOpaqueBlend" of the DWM key; fails with "Desktop composition is
// disabled" when there is no colour.
Result<ColorizationColor> dwm_get_colorization_color();

}  // namespace tolvane::win
