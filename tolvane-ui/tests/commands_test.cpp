// The nine page commands: names and threads, argument decoding, and the bodies that answer from here.

#include "src/commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_desktop.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "tracing/tracing.h"
#include "windows/registry.h"

namespace tolvane::lib {
namespace {

using test::IsOk;
using test::IsOkAndHolds;
using ::testing::ElementsAre;

// Names are matched exactly, so the near misses (a capital, camel case, a trailing space, the
// empty string) must all give nullopt. The second column also fixes the thread: five names belong
// to the main thread and four run async, among them both reads of the latest state.
TEST(CommandThreadTest, NineExactNames) {
  struct Case {
    const char* name;
    std::optional<CommandThread> thread;
  };
  const Case cases[] = {
      {"resize_window", CommandThread::Main},
      {"display_reminder", CommandThread::Main},
      {"log_frontend_message", CommandThread::Main},
      {"check_is_dark_themed", CommandThread::Main},
      {"get_tray_icon_path", CommandThread::Main},
      {"get_demo_mode", CommandThread::Async},
      {"dismiss_notification", CommandThread::Async},
      {"get_latest_health", CommandThread::Async},
      {"get_latest_notifications", CommandThread::Async},
      {"Resize_window", std::nullopt},
      {"resizeWindow", std::nullopt},
      {"resize_window ", std::nullopt},
      {"", std::nullopt},
      {"exit", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(command_thread(c.name), c.thread) << c.name;
}

// The decoded command's fields as text, or the argument error as "key: detail".
std::string decoded(std::string_view name, const char* args) {
  // The row's text is parsed before decode_command sees it, so the table tests how values are
  // decoded and not JSON syntax.
  auto command = decode_command(name, Json::parse(args));
  if (!command) return command.error().key + ": " + command.error().detail;
  // The visitor is instantiated once per alternative of the command variant, and `if constexpr`
  // discards the branches for other types. With a plain `if`, reading c.width would fail to
  // compile for a command that has no such field. Commands without a branch come out as "ok", so a
  // new command with arguments needs its own branch before its rows can check anything.
  return std::visit(
      [](const auto& c) -> std::string {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, commands::ResizeWindow>)
          return fmt::format("{} {}", c.width, c.height);
        if constexpr (std::is_same_v<T, commands::LogFrontendMessage>) return c.level + " " + c.message;
        if constexpr (std::is_same_v<T, commands::GetTrayIconPath>)
          return std::string(helpers::tray_icon::file_word(c.icon_type));
        if constexpr (std::is_same_v<T, commands::DismissNotification>) return "id " + c.notification_id;
        return "ok";
      },
      *command);
}

// The rows pin which error wins as well as the values. Width is checked before height, so
// {"width": null, "height": "x"} reports width alone. Keys are case-sensitive and unknown keys are
// ignored. An icon type may be a bare string or an object with exactly one key whose value is
// null: {"Light": null} decodes like "Light", while {"Light": 0} and a two-key object each get
// their own message.
TEST(DecodeCommandTest, EveryCommandsArguments) {
  struct Case {
    const char* command;
    const char* args;
    const char* result;
  };
  const Case cases[] = {
      {"resize_window", R"({"width": 400, "height": 320.5})", "400 320.5"},
      {"resize_window", R"({"height": 1, "width": -2, "extra": "ignored"})", "-2 1"},
      {"resize_window", R"({"width": "400", "height": 300})", "width: type must be number, but is string"},
      {"resize_window", R"({"width": true, "height": 300})", "width: type must be number, but is boolean"},
      {"resize_window", R"({"width": null, "height": "x"})", "width: type must be number, but is null"},
      {"resize_window", R"({"width": 400})", "height: missing required key height"},
      {"resize_window", R"({})", "width: missing required key width"},
      {"resize_window", R"({"Width": 400, "height": 300})", "width: missing required key width"},
      {"log_frontend_message", R"({"level": "warn", "message": "hi"})", "warn hi"},
      {"log_frontend_message", R"({"level": "log"})", "message: missing required key message"},
      {"log_frontend_message", R"({"level": 1, "message": "hi"})",
       "level: type must be string, but is number"},
      {"log_frontend_message", R"({"level": "log", "message": ["a"]})",
       "message: type must be string, but is array"},
      {"get_tray_icon_path", R"({"iconType": "Light"})", "light"},
      {"get_tray_icon_path", R"({"iconType": "Dark", "other": 1})", "dark"},
      {"get_tray_icon_path", R"({"iconType": {"Light": null}})", "light"},
      {"get_tray_icon_path", R"({"iconType": {"Dark": null}})", "dark"},
      {"get_tray_icon_path", R"({"iconType": "light"})",
       "iconType: unknown variant `light`, expected `Light` or `Dark`"},
      {"get_tray_icon_path", R"({"iconType": "DARK"})",
       "iconType: unknown variant `DARK`, expected `Light` or `Dark`"},
      {"get_tray_icon_path", R"({"iconType": {"Dusk": null}})",
       "iconType: unknown variant `Dusk`, expected `Light` or `Dark`"},
      {"get_tray_icon_path", R"({"iconType": {"Light": 0}})",
       "iconType: expected null for the unit variant `Light`"},
      {"get_tray_icon_path", R"({"iconType": {"Light": null, "Dark": null}})",
       "iconType: expected an object with exactly one key"},
      {"get_tray_icon_path", R"({"iconType": {}})", "iconType: expected an object with exactly one key"},
      {"get_tray_icon_path", R"({"iconType": 0})", "iconType: expected a string or an object, found number"},
      {"get_tray_icon_path", R"({"iconType": null})", "iconType: expected a string or an object, found null"},
      {"get_tray_icon_path", R"({"icon_type": "Light"})", "iconType: missing required key iconType"},
      {"dismiss_notification", R"({"notificationId": "n-1"})", "id n-1"},
      {"dismiss_notification", R"({"notificationId": ""})", "id "},
      {"dismiss_notification", R"({"notificationId": 7})",
       "notificationId: type must be string, but is number"},
      {"dismiss_notification", R"({"notification_id": "n-1"})",
       "notificationId: missing required key notificationId"},
      {"display_reminder", R"({"anything": 1})", "ok"},
      {"check_is_dark_themed", R"({})", "ok"},
      {"get_demo_mode", R"({})", "ok"},
      {"get_latest_health", R"({})", "ok"},
      {"get_latest_notifications", R"({})", "ok"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(decoded(c.command, c.args), c.result) << c.command << " " << c.args;
}

// Without a desktop argument the command runs against a new fake that is gone when this returns,
// which suits tests that look at the answer alone. A test that reads the journal or sets failures
// must pass its own desktop and keep it alive.
Result<Json> run(const PageCommand& command, helpers::Desktop* desktop = nullptr) {
  auto fake = test::FakeDesktop::make();
  return run_command(desktop ? *desktop : *fake, command);
}

// Level names are matched in exact lower case, and whatever is not recognised is still logged, at
// Info. That is why "Error" with a capital and the empty string share a result with "log".
TEST(RunCommandTest, FrontendMessagesByLevel) {
  struct Case {
    const char* level;
    tracing::Level logged;
  };
  const Case cases[] = {
      {"error", tracing::Level::Error}, {"warn", tracing::Level::Warn},  {"debug", tracing::Level::Debug},
      {"log", tracing::Level::Info},    {"Error", tracing::Level::Info}, {"", tracing::Level::Info},
  };
  for (const auto& c : cases) {
    // A new capture for each row keeps earlier messages out, so exactly one record can be demanded
    // below.
    test::LogCapture sink;
    EXPECT_THAT(run(commands::LogFrontendMessage{c.level, "page said \"hi\""}), IsOkAndHolds(Json(nullptr)));
    auto records = sink.records();
    ASSERT_EQ(records.size(), 1u) << c.level;
    EXPECT_EQ(records[0].level, c.logged) << c.level;
    EXPECT_EQ(records[0].target, "tolvane_ui_lib");
    EXPECT_EQ(records[0].message, "[FRONTEND] page said \"hi\"");
  }
}

// The test writes neither icon file. The command has to answer with the path it composes from the
// program data directory and the icon type, not with the result of a lookup on disk.
TEST(RunCommandTest, TrayIconPathWhetherOrNotTheFileExists) {
  test::PlatformRoot root;
  const auto icons = root.program_data() / "tolvane" / "icons";
  EXPECT_THAT(run(commands::GetTrayIconPath{helpers::tray_icon::TrayIconType::Light}),
              IsOkAndHolds(Json((icons / "notification_light.png").string())));
  EXPECT_THAT(run(commands::GetTrayIconPath{helpers::tray_icon::TrayIconType::Dark}),
              IsOkAndHolds(Json((icons / "notification_dark.png").string())));
}

// The byte 0xff can't occur in UTF-8, so the directory lookup fails on the variable's value. The
// command must turn that failure into a null answer plus one ERROR line, not into an error result
// for the page.
TEST(RunCommandTest, TrayIconPathWithoutProgramDataIsNull) {
  test::ScopedEnv env;
  env.set("TOLVANE_PLATFORM_ROOT", "/tmp/\xff");
  test::LogCapture sink;
  EXPECT_THAT(run(commands::GetTrayIconPath{}), IsOkAndHolds(Json(nullptr)));
  // The name passed to lines() is a parent of the target that logged, so the expected line carries
  // the longer target.
  EXPECT_THAT(
      sink.lines("tolvane_ui_lib::helpers"),
      ElementsAre("ERROR tolvane_ui_lib::helpers::tray_icon::commands: Failed to get tray icon dir: Not "
                  "valid unicode"));
}

// Unset, empty, differently cased and space-padded values all count as off, because the value is
// compared with "true" without trimming or case folding.
TEST(RunCommandTest, DemoModeOnlyForExactlyTrue) {
  struct Case {
    std::optional<std::string> value;
    bool demo;
  };
  const Case cases[] = {{"true", true}, {"TRUE", false},  {"1", false},
                        {"", false},    {" true", false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // Each row gets its own scoped environment, so a value set for one row doesn't decide the
    // next.
    test::ScopedEnv env;
    if (c.value)
      env.set("TOLVANE_DEMO_MODE_ENABLED", *c.value);
    else
      env.unset("TOLVANE_DEMO_MODE_ENABLED");
    EXPECT_THAT(run(commands::GetDemoMode{}), IsOkAndHolds(Json(c.demo))) << c.value.value_or("(unset)");
  }
}

// The registry value says whether the theme is light, so the answer is its inverse: 0 gives dark
// and 1 gives not dark. A missing value also gives not dark.
TEST(RunCommandTest, DarkThemeFromTheRegistry) {
  struct Case {
    std::optional<uint32_t> light;
    bool dark;
  };
  const Case cases[] = {{0, true}, {1, false}, {std::nullopt, false}};
  for (const auto& c : cases) {
    // The last row needs the value to be absent, so every row starts from a new root and writes
    // the key only when it has a number.
    test::PlatformRoot root;
    if (c.light) {
      auto key = win::RegKey::create(win::Hive::CurrentUser,
                                     R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)");
      ASSERT_THAT(key, IsOk());
      ASSERT_THAT(key->set_value("SystemUsesLightTheme", win::RegValue::dword(*c.light)), IsOk());
    }
    EXPECT_THAT(run(commands::CheckIsDarkThemed{}), IsOkAndHolds(Json(c.dark)));
  }
}

// These are the starting values that a page sees if it asks early: unhealthy with version
// "Unknown", and an empty list. Both count as successful answers, not as errors.
TEST(RunCommandTest, LatestStateBeforeTheForwardersRan) {
  test::LogCapture sink;
  auto health = run(commands::GetLatestHealth{});
  ASSERT_THAT(health, IsOk());
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(health->dump(), R"({"healthy":false,"version":"Unknown","error":null})");
  EXPECT_THAT(run(commands::GetLatestNotifications{}), IsOkAndHolds(Json::array()));
  // One line is expected although two commands ran: reading the health adds nothing under this
  // target, and reading the notifications logs their number.
  EXPECT_THAT(sink.lines("tolvane_ui_lib::connection"),
              ElementsAre("DEBUG tolvane_ui_lib::connection::agent: Got 0 initial notifications"));
}

TEST(RunCommandTest, WindowCommandsAnswerNullWhateverHappens) {
  test::PlatformRoot root;
  auto desktop = test::FakeDesktop::make();
  // The failing set_size is not journaled by the fake. Since the journal checked below starts with
  // a set_size entry, the first run must also have stopped before moving the window.
  desktop->failures.set("set_size");
  EXPECT_THAT(run(commands::ResizeWindow{400, 300}, desktop.get()), IsOkAndHolds(Json(nullptr)));
  desktop->failures.clear();
  EXPECT_THAT(run(commands::ResizeWindow{400, 300}, desktop.get()), IsOkAndHolds(Json(nullptr)));
  EXPECT_THAT(run(commands::DisplayReminder{}, desktop.get()), IsOkAndHolds(Json(nullptr)));
  // all() returns a copy, so the erase below leaves the desktop's journal as it was.
  auto calls = desktop->journal.all();
  // Monitor lookups are journaled too. They are dropped here so that the test fixes the window
  // calls and not how often the position code asks for a monitor.
  std::erase_if(calls, [](const std::string& e) { return e.starts_with("monitor_from_point"); });
  // The successful resize gives the first two entries and the reminder the last three: it places
  // the window before showing and focusing it. With the fake's default work area of 1920x1040 and
  // outer size of 400x300, x is 1920 - 400 + 20 = 1540 and y is 1040 - 300 + 20 = 760. Changing
  // those defaults in the fake moves these numbers.
  EXPECT_THAT(calls, ElementsAre("set_size 400x300", "set_position 1540,760", "set_position 1540,760", "show",
                                 "set_focus"));
}

}  // namespace
}  // namespace tolvane::lib
