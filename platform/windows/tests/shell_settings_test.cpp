/*
 * Checks the shell's focus, notification and window colour settings by writing registry values
 * under a temporary root and calling the functions that read them. One table drives the test: each
 * case starts from an empty registry, arranges its values, makes one call and compares the result
 * as text. A value of the wrong type is an error and is not replaced by the default.
 */
#include "windows/shell_settings.h"

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <unistd.h>

#include <gtest/gtest.h>

#include "windows/registry.h"
#include "windows/tests/temp_platform_root.h"

namespace tolvane::win {
namespace {

namespace fs = std::filesystem;

class ShellSettingsTest : public TempPlatformRootTest {
 protected:
  // ASSERT_TRUE returns from this helper alone, so after a failed write the case still goes on to
  // its call and comparison.
  void set(const char* key, const char* name, const RegValue& value) {
    auto k = RegKey::create(Hive::CurrentUser, key);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->set_value(name, value));
  }
};

template <class T>
std::string text(const Result<T>& r) {
  // Errors and values share one string form, so the table needs a single column for what is
  // expected. A bool comes out as 0 or 1.
  if (!r) return "error: " + r.error().message();
  return std::to_string(*r);
}

TEST_F(ShellSettingsTest, SettingsReadFromTheRegistry) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::function<std::string()> call;
    std::string want;
  };
  // The text looks like a valid number, so the type alone is what must be refused.
  const auto wrong = RegValue::string("1");
  const std::string bad_type = "error: The file type being saved or retrieved has been blocked.";
  auto supported = [] { return text(FocusSessionManager::is_supported()); };
  // and_then passes an error from get_default() straight on, so without focus support the answer
  // is its error and is_focus_active() is not called.
  auto active = [] {
    return text(FocusSessionManager::get_default().and_then(
        [](const FocusSessionManager& m) { return m.is_focus_active(); }));
  };
  auto mode = [] {
    return text(ToastNotificationManagerForUser::get_default().and_then(
        [](const ToastNotificationManagerForUser& m) { return m.notification_mode(); }));
  };
  auto state = [] { return text(query_user_notification_state()); };
  // The colour has two fields, so text() cannot print it; the blend flag is added as a word.
  auto colour = [] {
    auto c = dwm_get_colorization_color();
    if (!c) return "error: " + c.error().message();
    return std::to_string(c->color) + (c->opaque_blend ? " opaque" : " blended");
  };
  // Colours are expected in decimal: 0xFF0000FF is 4278190335 and 0xC4808080 is 3296755840. An
  // unset notification state reads as 5 and an unset toast mode as 0, but an unset colour is an
  // error.
  const Case cases[] = {
      {"focus: nothing set", [] {}, supported, "0"},
      {"focus: supported", [&] { set(kShellSettingsKey, "FocusSessionSupported", RegValue::dword(1)); },
       supported, "1"},
      {"focus: wrong type", [&] { set(kShellSettingsKey, "FocusSessionSupported", wrong); }, supported,
       bad_type},
      {"focus: no manager when unsupported", [] {}, active, "error: Class not registered"},
      {"focus: supported, not active",
       [&] { set(kShellSettingsKey, "FocusSessionSupported", RegValue::dword(1)); }, active, "0"},
      {"focus: active",
       [&] {
         set(kShellSettingsKey, "FocusSessionSupported", RegValue::dword(1));
         set(kShellSettingsKey, "FocusSessionActive", RegValue::dword(1));
       },
       active, "1"},
      {"focus: active of the wrong type",
       [&] {
         set(kShellSettingsKey, "FocusSessionSupported", RegValue::dword(1));
         set(kShellSettingsKey, "FocusSessionActive", wrong);
       },
       active, bad_type},
      {"toast: nothing set", [] {}, mode, "0"},
      {"toast: alarms only", [&] { set(kShellSettingsKey, "ToastNotificationMode", RegValue::dword(2)); },
       mode, "2"},
      {"toast: wrong type", [&] { set(kShellSettingsKey, "ToastNotificationMode", wrong); }, mode, bad_type},
      {"state: nothing set", [] {}, state, "5"},
      {"state: quiet time", [&] { set(kShellSettingsKey, "UserNotificationState", RegValue::dword(6)); },
       state, "6"},
      {"state: wrong type", [&] { set(kShellSettingsKey, "UserNotificationState", wrong); }, state, bad_type},
      {"colour: nothing set", [] {}, colour, "error: Desktop composition is disabled"},
      {"colour: set", [&] { set(kDwmKey, "ColorizationColor", RegValue::dword(0xFF0000FF)); }, colour,
       "4278190335 blended"},
      {"colour: opaque",
       [&] {
         set(kDwmKey, "ColorizationColor", RegValue::dword(0xC4808080));
         set(kDwmKey, "ColorizationOpaqueBlend", RegValue::dword(1));
       },
       colour, "3296755840 opaque"},
      {"colour: wrong type", [&] { set(kDwmKey, "ColorizationColor", wrong); }, colour, bad_type},
  };
  for (const auto& c : cases) {
    // Must come before arrange(): values left by the previous case would otherwise turn up in the
    // cases where nothing is set.
    fs::remove_all(root_ / "registry");
    c.arrange();
    EXPECT_EQ(c.call(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tolvane::win
