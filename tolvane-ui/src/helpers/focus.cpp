/*
 * Answers two settings queries by asking several sources in turn until one decides. system_is_dark
 * tries a registry value first and falls back to the luminance of the accent colour.
 * do_not_disturb_active walks a chain of functions that return an Answer: On or Off ends the
 * query, Next hands it to the following source, and a registry policy closes the chain. The shell
 * calls go through ShellSettings, which a caller can replace, while the registry values are read
 * directly in either case.
 */
#include "src/helpers/focus.h"

#include "tracing/tracing.h"
#include "windows/registry.h"

namespace tolvane::helpers {
namespace {

constexpr char kTarget[] = "tolvane_ui_lib::helpers::focus";

// This key and the two below are opened under the current user's hive, for reading only.
constexpr char kPersonalizeKey[] = R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)";
constexpr char kNotificationSettingsKey[] =
    R"(Software\Microsoft\Windows\CurrentVersion\Notifications\Settings)";
constexpr char kPushNotificationsPolicyKey[] =
    R"(Software\Policies\Microsoft\Windows\CurrentVersion\PushNotifications)";

class SystemFocusSession : public FocusSession {
 public:
  explicit SystemFocusSession(win::FocusSessionManager manager) : manager_(manager) {}
  Result<bool> is_focus_active() override { return manager_.is_focus_active(); }

 private:
  win::FocusSessionManager manager_;
};

class SystemToastManager : public ToastManager {
 public:
  explicit SystemToastManager(win::ToastNotificationManagerForUser manager) : manager_(manager) {}
  Result<int32_t> notification_mode() override { return manager_.notification_mode(); }

 private:
  win::ToastNotificationManagerForUser manager_;
};

// Holds no state, so one shared instance can serve all callers. The managers it fetches are
// wrapped and owned by the caller through unique_ptr.
class SystemShellSettings : public ShellSettings {
 public:
  Result<bool> focus_session_is_supported() override { return win::FocusSessionManager::is_supported(); }
  Result<std::unique_ptr<FocusSession>> focus_session_get_default() override {
    ASSIGN_OR_RETURN(auto manager, win::FocusSessionManager::get_default());
    return std::make_unique<SystemFocusSession>(manager);
  }
  Result<std::unique_ptr<ToastManager>> toast_manager_get_default() override {
    ASSIGN_OR_RETURN(auto manager, win::ToastNotificationManagerForUser::get_default());
    return std::make_unique<SystemToastManager>(manager);
  }
  Result<int32_t> query_user_notification_state() override { return win::query_user_notification_state(); }
  Result<win::ColorizationColor> dwm_get_colorization_color() override {
    return win::dwm_get_colorization_color();
  }
};

// Next leaves the question open, while Off is a firm no that keeps later sources from being asked,
// so the two are not interchangeable.
enum class Answer { On, Off, Next };

// Missing support only moves on to the next source, but once the manager is supported, failing to
// get it or to read it counts as Off and ends the whole query. An inactive session also moves on,
// because another source may still report On.
Answer focus_session(ShellSettings& settings) {
  auto supported = settings.focus_session_is_supported();
  if (!supported || !*supported) {
    TLOG_INFO(kTarget, "FocusSessionManager is not supported on this version of Windows.");
    return Answer::Next;
  }
  auto session = settings.focus_session_get_default();
  if (!session) {
    TLOG_INFO(kTarget, "FocusSessionManager::GetDefault() failed: {}", session.error());
    return Answer::Off;
  }
  auto active = (*session)->is_focus_active();
  if (!active) {
    TLOG_INFO(kTarget, "FocusSessionManager::IsFocusActive() failed: {}", active.error());
    return Answer::Off;
  }
  if (*active) {
    TLOG_INFO(kTarget, "Focus Assist is active via FocusSessionManager.");
    return Answer::On;
  }
  return Answer::Next;
}

Answer toast_mode(ShellSettings& settings) {
  auto manager = settings.toast_manager_get_default();
  if (!manager) {
    TLOG_INFO(kTarget, "ToastNotificationManager::GetDefault() failed: {}", manager.error());
    return Answer::Next;
  }
  auto mode = (*manager)->notification_mode();
  if (!mode) {
    TLOG_INFO(kTarget, "Could not get NotificationMode from ToastNotificationManager: {}", mode.error());
    return Answer::Next;
  }
  // Mode 0 is not a firm no: it gives Next, so a full-screen program found by
  // user_notification_state can still turn the answer to On. Unknown modes are treated the same
  // way, and only 1 and 2 decide here.
  switch (*mode) {
    case 0:
      TLOG_INFO(kTarget, "Notifications are enabled for this application.");
      return Answer::Next;
    case 1:
      TLOG_INFO(kTarget, "Notifications are set to Priority Only by the user.");
      return Answer::On;
    case 2:
      TLOG_INFO(kTarget, "Notifications are set to Alarms Only by the user.");
      return Answer::On;
    default:
      TLOG_INFO(kTarget, "Unknown notification setting.");
      return Answer::Next;
  }
}

Answer user_notification_state(ShellSettings& settings) {
  auto state = settings.query_user_notification_state();
  if (!state) {
    TLOG_INFO(kTarget, "SHQueryUserNotificationState() failed: {}", state.error());
    return Answer::Next;
  }
  // This source can say On but never Off. Accepted notifications, and states not listed here,
  // leave the decision to the registry values.
  switch (*state) {
    case win::QUNS_BUSY:
      TLOG_INFO(kTarget, "Notifications are not being accepted (Focus Assist may be on).");
      return Answer::On;
    case win::QUNS_RUNNING_D3D_FULL_SCREEN:
      TLOG_INFO(kTarget, "Notifications are not being accepted (Full Screen mode may be on).");
      return Answer::On;
    case win::QUNS_PRESENTATION_MODE:
      TLOG_INFO(kTarget, "Notifications are not being accepted (Presentation mode may be on).");
      return Answer::On;
    case win::QUNS_ACCEPTS_NOTIFICATIONS:
      TLOG_INFO(kTarget, "Notifications are currently being accepted.");
      return Answer::Next;
    case win::QUNS_QUIET_TIME:
      TLOG_INFO(kTarget, "Notifications are not being accepted (Quiet Hours may be on).");
      return Answer::On;
    default:
      TLOG_INFO(kTarget, "Notifications are not fully accepted (Do Not Disturb may be on).");
      return Answer::Next;
  }
}

// A REG_DWORD of exactly four bytes; any other type is ERROR_BAD_FILE_TYPE.
Result<uint32_t> read_dword(const win::RegKey& key, const char* name) {
  // A missing value and one of the wrong type both come back as an error, so callers treat them
  // alike.
  ASSIGN_OR_RETURN(win::RegValue value, key.query_value(name));
  return win::as_dword(value);
}

Answer toast_switch() {
  auto key = win::RegKey::open(win::Hive::CurrentUser, kNotificationSettingsKey, win::KEY_READ);
  if (!key) {
    TLOG_INFO(kTarget, "Could not open Notifications Settings registry key: {}", key.error());
    return Answer::Next;
  }
  auto value = read_dword(*key, "NOC_GLOBAL_SETTING_TOASTS_ENABLED");
  if (!value) {
    TLOG_INFO(kTarget, "Could not read NOC_GLOBAL_SETTING_TOASTS_ENABLED registry value: {}", value.error());
    return Answer::Next;
  }
  TLOG_INFO(kTarget, "Checking NOC_GLOBAL_SETTING_TOASTS_ENABLED registry value.");
  // The value says whether toasts are enabled, so its sense is inverted: 0 gives On and 1 gives
  // Off. Any readable value settles the query, and toast_policy is then not reached.
  return *value == 0 ? Answer::On : Answer::Off;
}

// Last in the chain, so it must give a plain yes or no: a missing key or an unreadable value
// counts as no policy. A nonzero value means toasts are suppressed, the opposite sense to the
// value in toast_switch.
bool toast_policy() {
  auto key = win::RegKey::open(win::Hive::CurrentUser, kPushNotificationsPolicyKey, win::KEY_READ);
  if (!key) return false;
  auto value = read_dword(*key, "NoToastApplicationNotification");
  if (!value) {
    TLOG_INFO(kTarget, "Could not read NoToastApplicationNotification registry value: {}", value.error());
    return false;
  }
  TLOG_INFO(kTarget, "Checking NoToastApplicationNotification registry value.");
  return *value != 0;
}

}  // namespace

ShellSettings& system_shell_settings() {
  // Allocated once and never deleted, so the reference stays valid even while other statics are
  // being destroyed at exit.
  static auto* settings = new SystemShellSettings();
  return *settings;
}

bool system_is_dark() {
  return system_is_dark(system_shell_settings());
}

bool system_is_dark(ShellSettings& settings) {
  if (auto key = win::RegKey::open(win::Hive::CurrentUser, kPersonalizeKey, win::KEY_READ)) {
    // A missing or mistyped value falls through to the accent colour instead of counting as light.
    if (auto light = read_dword(*key, "SystemUsesLightTheme")) return *light == 0;
  }
  auto colour = settings.dwm_get_colorization_color();
  if (!colour) return false;
  // Red sits in bits 16 to 23, green in 8 to 15 and blue in 0 to 7; the top byte is masked away
  // and has no influence.
  float r = static_cast<float>((colour->color >> 16) & 0xFF);
  float g = static_cast<float>((colour->color >> 8) & 0xFF);
  float b = static_cast<float>(colour->color & 0xFF);
  // The weights add up to 1, so the result stays within 0 to 255. Pure red, 0xFF0000, gives about
  // 76.2 and counts as dark; pure green, 0x00FF00, gives about 149.7 and counts as light.
  float luminance = 0.299f * r + 0.587f * g + 0.114f * b;
  return luminance < 128.0f;
}

Result<bool> do_not_disturb_active() {
  return do_not_disturb_active(system_shell_settings());
}

// The order decides which source wins when they disagree. The two registry steps stand outside the
// loop because they take no settings argument. Each return holds a plain bool, so the Result
// carries no error even when sources fail.
Result<bool> do_not_disturb_active(ShellSettings& settings) {
  for (auto source : {focus_session, toast_mode, user_notification_state}) {
    Answer answer = source(settings);
    if (answer != Answer::Next) return answer == Answer::On;
  }
  Answer answer = toast_switch();
  if (answer != Answer::Next) return answer == Answer::On;
  return toast_policy();
}

}  // namespace tolvane::helpers
