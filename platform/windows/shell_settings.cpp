#include "windows/shell_settings.h"

#include <optional>
#include <string_view>

#include "windows/com.h"
#include "windows/registry.h"

namespace tolvane::win {
namespace {

constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
constexpr HRESULT DWM_E_COMPOSITIONDISABLED = static_cast<HRESULT>(0x80263001u);

Error hresult_failure(HRESULT hr, std::string_view text) {
  return Error(ErrorKind::Unavailable, std::string(text)).with_os_code(hr);
}

// A DWORD of a HKEY_CURRENT_USER key: nullopt when the key or the value is absent.
Result<std::optional<uint32_t>> read_dword(const char* key_path, std::string_view name) {
  auto key = RegKey::open(Hive::CurrentUser, key_path, KEY_QUERY_VALUE);
  if (!key) {
    if (key.error().os_code() == ERROR_FILE_NOT_FOUND) return std::optional<uint32_t>();
    return fail(key.error());
  }
  auto value = key->query_value(name);
  if (!value) {
    if (value.error().os_code() == ERROR_FILE_NOT_FOUND) return std::optional<uint32_t>();
    return fail(value.error());
  }
  auto number = as_dword(*value);
  if (!number) return fail(number.error());
  return std::optional<uint32_t>(*number);
}

}  // namespace

Result<bool> FocusSessionManager::is_supported() {
  auto v = read_dword(kShellSettingsKey, "FocusSessionSupported");
  if (!v) return fail(v.error());
  return v->value_or(0) != 0;
}

Result<FocusSessionManager> FocusSessionManager::get_default() {
  auto supported = is_supported();
  if (!supported) return fail(supported.error());
  if (!*supported) return fail(hresult_failure(REGDB_E_CLASSNOTREG, "Class not registered"));
  return FocusSessionManager();
}

Result<bool> FocusSessionManager::is_focus_active() const {
  auto v = read_dword(kShellSettingsKey, "FocusSessionActive");
  if (!v) return fail(v.error());
  return v->value_or(0) != 0;
}

Result<ToastNotificationManagerForUser> ToastNotificationManagerForUser::get_default() {
  return ToastNotificationManagerForUser();
}

Result<int32_t> ToastNotificationManagerForUser::notification_mode() const {
  auto v = read_dword(kShellSettingsKey, "ToastNotificationMode");
  if (!v) return fail(v.error());
  return static_cast<int32_t>(v->value_or(0));
}

Result<int32_t> query_user_notification_state() {
  auto v = read_dword(kShellSettingsKey, "UserNotificationState");
  if (!v) return fail(v.error());
  return static_cast<int32_t>(v->value_or(QUNS_ACCEPTS_NOTIFICATIONS));
}

Result<ColorizationColor> dwm_get_colorization_color() {
  auto color = read_dword(kDwmKey, "ColorizationColor");
  if (!color) return fail(color.error());
  if (!*color) return fail(hresult_failure(DWM_E_COMPOSITIONDISABLED, "Desktop composition is disabled"));
  auto blend = read_dword(kDwmKey, "ColorizationOpaqueBlend");
  if (!blend) return fail(blend.error());
  return ColorizationColor{**color, blend->value_or(0) != 0};
}

}  // namespace tolvane::win
