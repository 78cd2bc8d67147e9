/*
 * Checks how dark mode and Do Not Disturb are derived from Windows shell state, using an emulated
 * registry and a fake ShellSettings. Each table row writes its registry values, configures a fresh
 * FakeSettings and passes it to system_is_dark or do_not_disturb_active. The result, the log lines
 * and the call counters together show which sources were consulted and where the search stopped.
 * Two shorter tests call the same functions without an argument, so the answers come from values
 * written to the emulated registry.
 */
#include "src/helpers/focus.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "tracing/tracing.h"
#include "windows/registry.h"
#include "windows/tests/temp_platform_root.h"

namespace tolvane::helpers {
namespace {

namespace fs = std::filesystem;
using win::ColorizationColor;
using win::Hive;
using win::RegKey;
using win::RegValue;

constexpr char kTarget[] = "tolvane_ui_lib::helpers::focus";
constexpr char kPersonalize[] = R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)";
constexpr char kSettings[] = R"(Software\Microsoft\Windows\CurrentVersion\Notifications\Settings)";
constexpr char kPolicy[] = R"(Software\Policies\Microsoft\Windows\CurrentVersion\PushNotifications)";
// Expected after the fixed prefix of a log line, both when a key cannot be opened and when a key
// exists without the value.
constexpr char kNotFound[] = "The system cannot find the file specified.";
// Expected when the stored type is not DWORD, as in the string and qword cases. A REG_DWORD
// holding three bytes produces a different text, "The data is invalid."
constexpr char kBadType[] = "The file type being saved or retrieved has been blocked.";

// Holds a Result rather than a bool, so a case can make the query itself fail. Each call returns a
// copy, so repeated calls answer alike.
class FakeSession : public FocusSession {
 public:
  explicit FakeSession(Result<bool> active) : active_(std::move(active)) {}
  Result<bool> is_focus_active() override { return active_; }

 private:
  Result<bool> active_;
};

// The mode is a plain integer, which lets a case return 3, a value reported as unknown.
class FakeToasts : public ToastManager {
 public:
  explicit FakeToasts(Result<int32_t> mode) : mode_(std::move(mode)) {}
  Result<int32_t> notification_mode() override { return mode_; }

 private:
  Result<int32_t> mode_;
};

// Every step answers what the case asks; the defaults are a desktop without focus support, with
// notifications unrestricted and accepted, and without an accent colour.
struct FakeSettings : ShellSettings {
  Result<bool> supported = false;
  // When set, no session is handed out and focus_active plays no part in the answer.
  std::optional<Error> session_error;
  Result<bool> focus_active = false;
  std::optional<Error> toasts_error;
  Result<int32_t> mode = 0;
  Result<int32_t> state = win::QUNS_ACCEPTS_NOTIFICATIONS;
  Result<ColorizationColor> colour = fail(ErrorKind::Unavailable, "Desktop composition is disabled");
  // Incremented before the error check, so a request that fails still counts as consulting the
  // toast manager.
  int toast_calls = 0;
  int colour_calls = 0;

  Result<bool> focus_session_is_supported() override { return supported; }
  Result<std::unique_ptr<FocusSession>> focus_session_get_default() override {
    if (session_error) return fail(*session_error);
    // The session takes a copy of focus_active at this moment; changing the field afterwards would
    // not affect a session already handed out.
    return std::make_unique<FakeSession>(focus_active);
  }
  Result<std::unique_ptr<ToastManager>> toast_manager_get_default() override {
    ++toast_calls;
    if (toasts_error) return fail(*toasts_error);
    return std::make_unique<FakeToasts>(mode);
  }
  Result<int32_t> query_user_notification_state() override { return state; }
  Result<ColorizationColor> dwm_get_colorization_color() override {
    ++colour_calls;
    return colour;
  }
};

class FocusTest : public win::TempPlatformRootTest {
 protected:
  // Returns void because the ASSERT macros need it. A failed assertion leaves this helper but not
  // the calling test, which then runs on without the value. Being static, it can be called from
  // the captureless lambdas in the tables.
  static void set(Hive hive, const char* key, const char* name, const RegValue& value) {
    auto k = RegKey::create(hive, key);
    ASSERT_TRUE(k);
    ASSERT_TRUE(k->set_value(name, value));
  }
  // Creates a key with no values in it, to tell "key missing" from "value missing"; the two cases
  // log different lines.
  static void make_key(const char* key) { ASSERT_TRUE(RegKey::create(Hive::CurrentUser, key)); }

  // One fixture object serves all rows of a table, so values written by one row would leak into
  // the next without this. Removing a directory that does not exist is not an error.
  void clear_registry() { fs::remove_all(root_ / "registry"); }
};

std::vector<std::string> messages(const test::LogCapture& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records(kTarget)) {
    EXPECT_EQ(r.level, tracing::Level::Info) << r.message;
    EXPECT_EQ(r.target, kTarget);
    out.push_back(r.message);
  }
  return out;
}

// Packs the channels as 0xAARRGGBB, so argb(255, 0, 0, 255) gives 0xFF0000FF. The parameters are
// unsigned because 255 << 24 does not fit in a signed 32-bit int. Each channel must be at most 255
// or it would spill into its neighbour.
ColorizationColor argb(uint32_t a, uint32_t r, uint32_t g, uint32_t b) {
  return {(a << 24) | (r << 16) | (g << 8) | b, false};
}

TEST_F(FocusTest, SystemIsDarkFromTheThemeValueOrTheAccentColour) {
  struct Case {
    const char* name;
    // Empty means that the value is not written at all, which differs from a value of the wrong
    // type or size, though both end at the accent colour.
    std::optional<RegValue> light_theme;  // "SystemUsesLightTheme"
    Result<ColorizationColor> colour;
    bool dark;
    bool colour_consulted;
  };
  const auto none = fail(ErrorKind::Unavailable, "Desktop composition is disabled");
  // A readable DWORD settles the answer without asking for the colour: 0 is dark, 1 and 2 are
  // light. Otherwise the accent's brightness decides, with the limit between grey 127, dark, and
  // grey 128, light. The channels do not weigh the same: full green is light, while full red and
  // full blue are dark. Without any colour the answer is light.
  const Case cases[] = {
      {"theme 0 with a light accent", RegValue::dword(0), argb(255, 255, 255, 255), true, false},
      {"theme 1 with a dark accent", RegValue::dword(1), argb(255, 0, 0, 0), false, false},
      {"theme 2 counts as light", RegValue::dword(2), argb(255, 0, 0, 0), false, false},
      {"theme as text falls to the accent", RegValue::string("0"), argb(255, 0, 0, 0), true, true},
      {"theme DWORD of three bytes falls to the accent",
       RegValue::binary(std::string(3, '\0'), win::REG_DWORD), argb(255, 255, 255, 255), false, true},
      {"pure blue", std::nullopt, argb(255, 0, 0, 255), true, true},
      {"pure red", std::nullopt, argb(255, 255, 0, 0), true, true},
      {"pure green", std::nullopt, argb(255, 0, 255, 0), false, true},
      {"grey 128 is exactly 128", std::nullopt, argb(255, 128, 128, 128), false, true},
      {"grey 127", std::nullopt, argb(255, 127, 127, 127), true, true},
      {"alpha is ignored", std::nullopt, argb(0, 128, 128, 128), false, true},
      {"opaque blend is ignored", std::nullopt, ColorizationColor{0xFF7F7F7F, true}, true, true},
      {"no accent colour", std::nullopt, none, false, true},
  };
  for (const auto& c : cases) {
    clear_registry();
    if (c.light_theme) {
      set(Hive::CurrentUser, kPersonalize, "SystemUsesLightTheme", *c.light_theme);
    }
    FakeSettings settings;
    settings.colour = c.colour;
    test::LogCapture sink;
    EXPECT_EQ(system_is_dark(settings), c.dark) << c.name;
    // Proves the path as well as the result: a theme of 0 with a white accent must answer without
    // a colour request.
    EXPECT_EQ(settings.colour_calls, c.colour_consulted ? 1 : 0) << c.name;
    // Falling back to the accent is silent, even when the theme value is malformed or no colour is
    // available.
    EXPECT_TRUE(sink.records().empty()) << c.name;
  }
  // The theme key present without the value also falls to the accent colour.
  clear_registry();
  make_key(kPersonalize);
  FakeSettings settings;
  // Blue is dark, so the true result can only come from the accent; the answer without a colour
  // would be false.
  settings.colour = argb(255, 0, 0, 255);
  EXPECT_TRUE(system_is_dark(settings));
}

TEST_F(FocusTest, SystemIsDarkReadsTheEmulatedAccentColour) {
  set(Hive::CurrentUser, win::kDwmKey, "ColorizationColor", RegValue::dword(0xFF0000FF));
  // The blue accent written above decides, as no theme value exists yet.
  EXPECT_TRUE(system_is_dark());
  set(Hive::CurrentUser, kPersonalize, "SystemUsesLightTheme", RegValue::dword(1));
  // The accent is still stored and still dark, so the changed answer shows that the theme value
  // takes precedence.
  EXPECT_FALSE(system_is_dark());
}

TEST_F(FocusTest, DoNotDisturbConsultsFiveSourcesInOrder) {
  // The lambdas below capture this by reference, so it must outlive the table and the loop that
  // calls them.
  const Error e("boom");
  // Logged when the settings key is absent. The search then moves on to the policy key, whose own
  // absence logs nothing, so this is the last line in such rows.
  const std::string not_open =
      std::string("Could not open Notifications Settings registry key: ") + kNotFound;
  struct Case {
    const char* name;
    std::function<void(FakeSettings&)> settings;
    std::function<void()> registry;
    bool on;
    std::vector<std::string> lines;
    // Rows that leave this out expect one toast manager request. It is false where the focus
    // session step ends the search, by being active or by failing.
    bool toasts_consulted = true;
  };
  // The order is focus session, toast mode, notification state, toast switch, then policy. The
  // first source that reports a restriction answers on. Most failures are logged and passed over,
  // but a supported focus session that cannot be obtained or queried answers off at once. A
  // readable toast switch is final either way: 0 is on, 1 is off, and the policy is read only if
  // the switch cannot be.
  const Case cases[] = {
      {"a plain desktop without toast keys",
       [](FakeSettings&) {},
       [] {},
       false,
       {"FocusSessionManager is not supported on this version of Windows.",
        "Notifications are enabled for this application.", "Notifications are currently being accepted.",
        not_open}},
      {"IsSupported failing counts as unsupported",
       [&](FakeSettings& s) {
         // A failed support check logs the same line as plain false, and the search goes on to
         // mode 1, which answers on.
         s.supported = fail(e);
         s.mode = 1;
       },
       [] {},
       true,
       {"FocusSessionManager is not supported on this version of Windows.",
        "Notifications are set to Priority Only by the user."}},
      {"GetDefault failing answers off at once",
       [&](FakeSettings& s) {
         s.supported = true;
         s.session_error = Error("Class not registered");
         // Priority Only would answer on if it were asked, so the expected off shows that the
         // search ended at the session error.
         s.mode = 1;
       },
       [] {},
       false,
       {"FocusSessionManager::GetDefault() failed: Class not registered"},
       false},
      {"IsFocusActive failing answers off at once",
       [&](FakeSettings& s) {
         s.supported = true;
         s.focus_active = fail(e);
         // Alarms Only would turn the answer on; off is expected because the failed activity query
         // ends the search first.
         s.mode = 2;
       },
       [] {},
       false,
       {"FocusSessionManager::IsFocusActive() failed: boom"},
       false},
      {"focus session active",
       [](FakeSettings& s) {
         s.supported = true;
         s.focus_active = true;
       },
       [] {},
       true,
       {"Focus Assist is active via FocusSessionManager."},
       false},
      {"focus inactive, alarms only",
       [](FakeSettings& s) {
         s.supported = true;
         // An inactive session adds no log line, so the toast mode supplies the only one.
         s.mode = 2;
       },
       [] {},
       true,
       {"Notifications are set to Alarms Only by the user."}},
      {"toast manager failing, then busy",
       [&](FakeSettings& s) {
         s.supported = true;
         // Unlike a session error, this one does not end the search; the busy state behind it
         // still answers on.
         s.toasts_error = Error("no manager");
         s.state = win::QUNS_BUSY;
       },
       [] {},
       true,
       {"ToastNotificationManager::GetDefault() failed: no manager",
        "Notifications are not being accepted (Focus Assist may be on)."}},
      {"mode failing, then a full-screen Direct3D program",
       [&](FakeSettings& s) {
         s.supported = true;
         s.mode = fail(Error("no such property"));
         s.state = win::QUNS_RUNNING_D3D_FULL_SCREEN;
       },
       [] {},
       true,
       {"Could not get NotificationMode from ToastNotificationManager: no such property",
        "Notifications are not being accepted (Full Screen mode may be on)."}},
      {"unknown mode, then presentation",
       [](FakeSettings& s) {
         s.supported = true;
         // An unknown mode is logged but counts as no restriction, leaving the decision to the
         // notification state.
         s.mode = 3;
         s.state = win::QUNS_PRESENTATION_MODE;
       },
       [] {},
       true,
       {"Unknown notification setting.",
        "Notifications are not being accepted (Presentation mode may be on)."}},
      {"quiet time",
       [](FakeSettings& s) {
         s.supported = true;
         s.state = win::QUNS_QUIET_TIME;
       },
       [] {},
       true,
       {"Notifications are enabled for this application.",
        "Notifications are not being accepted (Quiet Hours may be on)."}},
      {"state failing, toasts switched off",
       [&](FakeSettings& s) {
         s.supported = true;
         // A failed state query falls through to the registry, where the switch value 0 answers
         // on.
         s.state = fail(Error("E_FAIL"));
       },
       [] { set(Hive::CurrentUser, kSettings, "NOC_GLOBAL_SETTING_TOASTS_ENABLED", RegValue::dword(0)); },
       true,
       {"Notifications are enabled for this application.", "SHQueryUserNotificationState() failed: E_FAIL",
        "Checking NOC_GLOBAL_SETTING_TOASTS_ENABLED registry value."}},
      {"not present, toasts on: the policy is not read",
       [](FakeSettings& s) {
         s.supported = true;
         // This state is logged as not fully accepted, yet it does not answer on. The switch
         // value, found despite its lower-case name, is 1 and ends the search with off, although
         // the policy beside it is 1 too.
         s.state = win::QUNS_NOT_PRESENT;
       },
       [] {
         set(Hive::CurrentUser, kSettings, "noc_global_setting_toasts_enabled", RegValue::dword(1));
         set(Hive::CurrentUser, kPolicy, "NoToastApplicationNotification", RegValue::dword(1));
       },
       false,
       {"Notifications are enabled for this application.",
        "Notifications are not fully accepted (Do Not Disturb may be on).",
        "Checking NOC_GLOBAL_SETTING_TOASTS_ENABLED registry value."}},
      {"supported and inactive, unrestricted, accepting, toasts on: three lines",
       [](FakeSettings& s) { s.supported = true; },
       [] {
         set(Hive::CurrentUser, kSettings, "NOC_GLOBAL_SETTING_TOASTS_ENABLED", RegValue::dword(1));
         set(Hive::CurrentUser, kPolicy, "NoToastApplicationNotification", RegValue::dword(1));
       },
       false,
       {"Notifications are enabled for this application.", "Notifications are currently being accepted.",
        "Checking NOC_GLOBAL_SETTING_TOASTS_ENABLED registry value."}},
      {"an app state, switch value missing, no policy key",
       [](FakeSettings& s) {
         s.supported = true;
         // Passed over like the not-present state. With the switch value missing and no policy
         // key, nothing is left to ask and the answer is off.
         s.state = win::QUNS_APP;
       },
       [] { make_key(kSettings); },
       false,
       {"Notifications are enabled for this application.",
        "Notifications are not fully accepted (Do Not Disturb may be on).",
        std::string("Could not read NOC_GLOBAL_SETTING_TOASTS_ENABLED registry value: ") + kNotFound}},
      {"switch of the wrong type, policy on",
       [](FakeSettings& s) { s.supported = true; },
       [] {
         set(Hive::CurrentUser, kSettings, "NOC_GLOBAL_SETTING_TOASTS_ENABLED", RegValue::string("0"));
         set(Hive::CurrentUser, kPolicy, "NoToastApplicationNotification", RegValue::dword(1));
       },
       true,
       {"Notifications are enabled for this application.", "Notifications are currently being accepted.",
        std::string("Could not read NOC_GLOBAL_SETTING_TOASTS_ENABLED registry value: ") + kBadType,
        "Checking NoToastApplicationNotification registry value."}},
      {"switch of three bytes, policy off",
       [](FakeSettings& s) { s.supported = true; },
       [] {
         set(Hive::CurrentUser, kSettings, "NOC_GLOBAL_SETTING_TOASTS_ENABLED",
             RegValue::binary(std::string(3, '\0'), win::REG_DWORD));
         set(Hive::CurrentUser, kPolicy, "NoToastApplicationNotification", RegValue::dword(0));
       },
       false,
       {"Notifications are enabled for this application.", "Notifications are currently being accepted.",
        "Could not read NOC_GLOBAL_SETTING_TOASTS_ENABLED registry value: The data is invalid.",
        "Checking NoToastApplicationNotification registry value."}},
      {"no switch key, policy of the wrong type",
       [](FakeSettings& s) { s.supported = true; },
       [] { set(Hive::CurrentUser, kPolicy, "NoToastApplicationNotification", RegValue::qword(1)); },
       false,
       {"Notifications are enabled for this application.", "Notifications are currently being accepted.",
        not_open, std::string("Could not read NoToastApplicationNotification registry value: ") + kBadType}},
      {"no switch key, policy key without the value",
       [](FakeSettings& s) { s.supported = true; },
       [] { make_key(kPolicy); },
       false,
       {"Notifications are enabled for this application.", "Notifications are currently being accepted.",
        not_open, std::string("Could not read NoToastApplicationNotification registry value: ") + kNotFound}},
      {"the machine's policy is not the user's",
       [](FakeSettings& s) { s.supported = true; },
       [] { set(Hive::LocalMachine, kPolicy, "NoToastApplicationNotification", RegValue::dword(1)); },
       false,
       {"Notifications are enabled for this application.", "Notifications are currently being accepted.",
        not_open}},
  };
  for (const auto& c : cases) {
    // Order matters: the old registry goes before the row writes its own, and both setup steps
    // come before the call, which reads them.
    clear_registry();
    c.registry();
    FakeSettings settings;
    c.settings(settings);
    test::LogCapture sink;
    auto on = do_not_disturb_active(settings);
    // Fatal, because *on must not be read from a failed Result. It also states that no source's
    // failure reaches the caller as an error.
    ASSERT_TRUE(on) << c.name;
    EXPECT_EQ(*on, c.on) << c.name;
    EXPECT_EQ(messages(sink), c.lines) << c.name;
    EXPECT_EQ(settings.toast_calls, c.toasts_consulted ? 1 : 0) << c.name;
  }
}

TEST_F(FocusTest, DoNotDisturbReadsTheEmulatedSettings) {
  // Nothing set: the plain desktop, off.
  EXPECT_FALSE(do_not_disturb_active().value());
  set(Hive::CurrentUser, win::kShellSettingsKey, "UserNotificationState",
      RegValue::dword(win::QUNS_QUIET_TIME));
  // Only the state was changed from the plain desktop, so quiet time alone turns the answer on.
  EXPECT_TRUE(do_not_disturb_active().value());
  set(Hive::CurrentUser, win::kShellSettingsKey, "UserNotificationState",
      RegValue::dword(win::QUNS_ACCEPTS_NOTIFICATIONS));
  set(Hive::CurrentUser, win::kShellSettingsKey, "FocusSessionSupported", RegValue::dword(1));
  set(Hive::CurrentUser, win::kShellSettingsKey, "FocusSessionActive", RegValue::dword(1));
  // Created after the earlier calls so that their lines are not part of the comparison.
  test::LogCapture sink;
  EXPECT_TRUE(do_not_disturb_active().value());
  // A single line means that the stored focus session answered first; the toast mode and
  // notification state would each have logged another.
  EXPECT_EQ(messages(sink), std::vector<std::string>{"Focus Assist is active via FocusSessionManager."});
}

}  // namespace
}  // namespace tolvane::helpers
