/*
 * Answers queries about focus sessions, notifications and the accent colour from DWORD values
 * under HKEY_CURRENT_USER. read_dword() does the lookup and keeps an absent value, which its
 * callers turn into a default or an error of their own, apart from a failed read, which they pass
 * on. The manager objects hold no data, so each query reads the registry again.
 */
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

bool is_missing(const Error& error) {
  return error.os_code() == ERROR_FILE_NOT_FOUND;
}

// A DWORD of a HKEY_CURRENT_USER key: nullopt when the key or the value is absent.
Result<std::optional<uint32_t>> read_dword(const char* key_path, std::string_view name) {
  auto key = RegKey::open(Hive::CurrentUser, key_path, KEY_QUERY_VALUE);
  if (!key && is_missing(key.error())) return std::optional<uint32_t>();
  // Only "not found" became nullopt above; another failure to open the key leaves here as an
  // error.
  ASSIGN_OR_RETURN(const RegKey opened, std::move(key));
  auto value = opened.query_value(name);
  if (!value && is_missing(value.error())) return std::optional<uint32_t>();
  ASSIGN_OR_RETURN(const RegValue raw, std::move(value));
  return std::optional<uint32_t>(TRY(as_dword(raw)));
}

}  // namespace

Result<bool> FocusSessionManager::is_supported() {
  return TRY(read_dword(kShellSettingsKey, "FocusSessionSupported")).value_or(0) != 0;
}

Result<FocusSessionManager> FocusSessionManager::get_default() {
  // A registry failure inside is_supported() is passed on as itself; only a clear "no" becomes
  // "Class not registered".
  if (!TRY(is_supported())) return fail(hresult_failure(REGDB_E_CLASSNOTREG, "Class not registered"));
  return FocusSessionManager();
}

Result<bool> FocusSessionManager::is_focus_active() const {
  return TRY(read_dword(kShellSettingsKey, "FocusSessionActive")).value_or(0) != 0;
}

Result<ToastNotificationManagerForUser> ToastNotificationManagerForUser::get_default() {
  return ToastNotificationManagerForUser();
}

Result<int32_t> ToastNotificationManagerForUser::notification_mode() const {
  return static_cast<int32_t>(TRY(read_dword(kShellSettingsKey, "ToastNotificationMode")).value_or(0));
}

Result<int32_t> query_user_notification_state() {
  return static_cast<int32_t>(
      TRY(read_dword(kShellSettingsKey, "UserNotificationState")).value_or(QUNS_ACCEPTS_NOTIFICATIONS));
}

Result<ColorizationColor> dwm_get_colorization_color() {
  ASSIGN_OR_RETURN(const std::optional<uint32_t> color, read_dword(kDwmKey, "ColorizationColor"));
  // The colour is required but the blend flag is not: 0xC40078D7 without a blend value gives that
  // colour with opaque_blend false, while a blend value without a colour still fails.
  if (!color) return fail(hresult_failure(DWM_E_COMPOSITIONDISABLED, "Desktop composition is disabled"));
  ASSIGN_OR_RETURN(const std::optional<uint32_t> blend, read_dword(kDwmKey, "ColorizationOpaqueBlend"));
  return ColorizationColor{*color, blend.value_or(0) != 0};
}

}  // namespace tolvane::win
