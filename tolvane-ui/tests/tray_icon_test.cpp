// The tray icon's life: creation with the built-in or the custom image, removal, the click toggle, the
// notification-area probe, the page's read grant and the taskbar watcher's rebuilds.

#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_desktop.h"
#include "src/bundle/assets.h"
#include "src/helpers/tray_icon/lifecycle.h"
#include "src/helpers/tray_icon/windows.h"
#include "src/state.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "tracing/tracing.h"
#include "windows/registry.h"

namespace tolvane::helpers::tray_icon {
namespace {

namespace fs = std::filesystem;
using test::IsErrorWith;
using test::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The journal entry for building the icon with the built-in image.
constexpr char kBuiltIn[] = "build_tray tray 275x275 Velmora";

// A real PNG to stand in as the custom image; the journal shows it as 44x44, which tells it apart
// from the built-in one. The check is an EXPECT because ASSERT cannot be used in a function that
// returns a value, so a failed lookup goes on with empty bytes.
std::vector<uint8_t> small_logo() {
  auto bytes = ui::AssetTable::embedded().lookup_asset("/assets/velmora-logo/light-mode/tolvane-logo.png");
  EXPECT_TRUE(bytes);
  return bytes.value_or(std::vector<uint8_t>{});
}

// Creates missing parent folders and replaces an existing file. Binary mode keeps the image bytes
// unaltered on every platform.
void write_file(const fs::path& path, const std::vector<uint8_t>& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The registry value asks about the light theme, so it is the inverse of the argument: dark writes
// 0, light writes 1. A failed ASSERT leaves just this helper, and the calling test runs on.
void set_dark_theme(bool dark) {
  auto key = win::RegKey::create(win::Hive::CurrentUser,
                                 R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)");
  ASSERT_THAT(key, IsOk());
  ASSERT_THAT(key->set_value("SystemUsesLightTheme", win::RegValue::dword(dark ? 0 : 1)), IsOk());
}

// Formats each record as level, space, message. Records of submodules are included: the custom
// image warning, logged under lifecycle::setup_helpers, turns up in the lists of the watcher
// tests.
std::vector<std::string> messages(const test::LogCapture& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records("tolvane_ui_lib::helpers::tray_icon"))
    out.push_back(std::string(tracing::to_string(r.level)) + " " + r.message);
  return out;
}

TEST(CreateTrayTest, BuiltInImageAndTheCustomOneForTheTheme) {
  // What is put at the path of the custom image before the icon is created. All but Dark and None
  // use the light theme's path.
  enum class File { None, Light, Dark, Garbage, Fifo, Folder, TooLarge };
  struct Case {
    const char* name;
    bool dark;
    File file;
    std::vector<std::string> calls;
    std::string warning;  // after "Could not apply custom tray icon at startup: "
  };
  // Each theme reads its own file and there is no fallback between them: with the dark theme and
  // just a light file the built-in image stays and the missing file is reported. The built-in
  // image is always built first, and a usable custom one then replaces it through set_icon.
  const Case cases[] = {
      {"no custom file", false, File::None, {kBuiltIn}, "No such file or directory"},
      {"light theme, light file", false, File::Light, {kBuiltIn, "set_icon 44x44"}, ""},
      {"dark theme, dark file", true, File::Dark, {kBuiltIn, "set_icon 44x44"}, ""},
      {"dark theme, light file only", true, File::Light, {kBuiltIn}, "No such file or directory"},
      {"not an image", false, File::Garbage, {kBuiltIn}, "failed to decode the image: "},
      {"a FIFO in its place is not waited for", false, File::Fifo, {kBuiltIn}, " is not a regular file"},
      {"a folder in its place", false, File::Folder, {kBuiltIn}, " is not a regular file"},
      {"too large to be an icon", false, File::TooLarge, {kBuiltIn}, " is larger than 8388608 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PlatformRoot root;
    set_dark_theme(c.dark);
    fs::path icons = root.program_data() / "tolvane" / "icons";
    fs::create_directories(icons);
    fs::path light = icons / "notification_light.png";
    switch (c.file) {
      case File::None:
        break;
      case File::Light:
        write_file(light, small_logo());
        break;
      case File::Dark:
        write_file(icons / "notification_dark.png", small_logo());
        break;
      case File::Garbage:
        write_file(light, {'n', 'o', 't', ' ', 'p', 'n', 'g'});
        break;
      case File::Fifo:
        // Opening a FIFO for reading normally blocks until a writer appears. There is none here,
        // so a plain open would hang the test.
        ASSERT_EQ(::mkfifo(light.c_str(), 0600), 0);
        break;
      case File::Folder:
        fs::create_directory(light);
        break;
      case File::TooLarge:
        // An empty file is stretched to 8388609 bytes, one more than the limit, without writing
        // that much data.
        write_file(light, {});
        fs::resize_file(light, kMaxCustomIconBytes + 1);
        break;
    }
    auto desktop = test::FakeDesktop::make();
    test::LogCapture sink;
    // A bad custom image costs a warning and nothing more, so creation succeeds in every case.
    ASSERT_THAT(create_tray(*desktop), IsOk());
    EXPECT_EQ(desktop->journal.all(), c.calls);
    auto warnings = sink.records("tolvane_ui_lib::helpers::tray_icon::lifecycle::setup_helpers");
    if (c.warning.empty()) {
      EXPECT_THAT(warnings, IsEmpty());
    } else {
      // The count is asserted first because the lines below index the list.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].level, tracing::Level::Warn);
      EXPECT_THAT(warnings[0].message,
                  ::testing::StartsWith("Could not apply custom tray icon at startup: "));
      // Prefix and fragment are checked separately, as some messages have further text, such as
      // the path, between the two.
      EXPECT_THAT(warnings[0].message, ::testing::HasSubstr(c.warning));
    }
    auto tray = desktop->fake_tray();
    ASSERT_TRUE(tray);
    // The spec keeps the image the icon was built with, even after set_icon: 275 x 275 pixels x 4
    // bytes = 302500.
    EXPECT_EQ(tray->spec.icon.rgba.size(), 302500u);
  }
}

TEST(CreateTrayTest, KeepsTheNewIconInTheHolder) {
  test::PlatformRoot root;
  auto desktop = test::FakeDesktop::make();
  ASSERT_THAT(create_tray(*desktop), IsOk());  // no holder yet: not kept, still a success
  desktop->manage_tray_holder(std::make_shared<TrayHolder>());
  ASSERT_THAT(create_tray(*desktop), IsOk());
  // Kept to compare with the icon of the next creation, which must take this one's place in the
  // holder.
  auto first = desktop->tray_holder()->icon;
  EXPECT_EQ(first, desktop->fake_tray());
  ASSERT_THAT(create_tray(*desktop), IsOk());
  EXPECT_NE(desktop->tray_holder()->icon, first);
  EXPECT_EQ(desktop->tray_holder()->icon, desktop->fake_tray());
}

TEST(CreateTrayTest, ABuildFailureIsReturnedAndNothingKept) {
  test::PlatformRoot root;
  auto desktop = test::FakeDesktop::make();
  desktop->manage_tray_holder(std::make_shared<TrayHolder>());
  // With a holder present, the null icon below shows that the failed build stored nothing, and not
  // merely that there was nowhere to store it.
  desktop->failures.set("build_tray", "no status icon");
  EXPECT_THAT(create_tray(*desktop), IsErrorWith("no status icon"));
  EXPECT_EQ(desktop->tray_holder()->icon, nullptr);
}

TEST(UnloadTrayTest, RemovesEmptiesAndSignals) {
  struct Case {
    bool tray;
    bool receiver;
    std::vector<std::string> log;
  };
  // A missing icon is logged at debug level and the completion signal is sent all the same. A
  // missing receiver earns a warning, but the icon is removed and the holder emptied regardless.
  const Case cases[] = {
      {true, true, {}},
      {false, true, {"DEBUG remove_tray_by_id: no tray found \u2014 may have already been unloaded"}},
      {true, false, {"WARN Tray unload completion signal dropped \u2014 task was cancelled"}},
  };
  for (const auto& c : cases) {
    test::PlatformRoot root;
    auto desktop = test::FakeDesktop::make();
    desktop->manage_tray_holder(std::make_shared<TrayHolder>());
    if (c.tray) {
      ASSERT_THAT(create_tray(*desktop), IsOk());
    }
    auto [done, unloaded] = rt::oneshot<Unloaded>();
    // The optional lets a case destroy the receiver before the unload, which is how a cancelled
    // waiting task looks to the sender.
    std::optional<rt::OneshotReceiver<Unloaded>> receiver(std::move(unloaded));
    if (!c.receiver) receiver.reset();
    test::LogCapture sink;
    unload_tray(*desktop, std::move(done));
    EXPECT_EQ(messages(sink), c.log);
    EXPECT_EQ(desktop->fake_tray(), nullptr);
    EXPECT_EQ(desktop->tray_holder()->icon, nullptr);
    // The value must arrive in the case without an icon too; otherwise whoever waits for the
    // unload would be stuck or see a dropped sender.
    if (receiver) {
      EXPECT_THAT(receiver->recv(), IsOk());
    }
  }
}

TEST(TrayClickTest, OnlyALeftPressToggles) {
  using Kind = webapp::TrayEvent::Kind;
  using webapp::ButtonState;
  using webapp::MouseButton;
  struct Case {
    Kind kind;
    MouseButton button;
    ButtonState state;
    bool toggles;
  };
  // A release must not count, or one physical click would toggle twice. The double-click event
  // does not toggle either, even with the left button pressed.
  const Case cases[] = {
      {Kind::Click, MouseButton::Left, ButtonState::Pressed, true},
      {Kind::Click, MouseButton::Left, ButtonState::Released, false},
      {Kind::Click, MouseButton::Right, ButtonState::Pressed, false},
      {Kind::Click, MouseButton::Middle, ButtonState::Pressed, false},
      {Kind::Click, MouseButton::Other, ButtonState::Pressed, false},
      {Kind::DoubleClick, MouseButton::Left, ButtonState::Pressed, false},
  };
  for (const auto& c : cases) {
    test::PlatformRoot root;
    auto desktop = test::FakeDesktop::make();
    ASSERT_THAT(create_tray(*desktop), IsOk());
    // Drops the entries of the creation, so that what remains comes from the event.
    desktop->journal.clear();
    webapp::TrayEvent event;
    event.kind = c.kind;
    event.button = c.button;
    event.state = c.state;
    // Goes through the handler that create_tray put into the spec, which checks the wiring along
    // with the decision.
    desktop->fake_tray()->spec.on_event(*desktop, event);
    if (c.toggles) {
      // The toggle runs in a spawned task, so its last call has to be awaited. The spawn itself is
      // recorded during the event, which is why the other branch can look at the journal at once.
      EXPECT_TRUE(desktop->journal.wait_for("set_focus"));
      EXPECT_EQ(desktop->journal.count("spawn"), 1u);
    } else {
      EXPECT_THAT(desktop->journal.all(), IsEmpty());
    }
  }
}

TEST(TrayClickTest, ADoubleClickLeavesTheWindowAsItWasAClickWaitsOutTheDoubleClickTime) {
  using Kind = webapp::TrayEvent::Kind;
  using webapp::ButtonState;
  test::PlatformRoot root;
  auto time = std::make_shared<rt::ManualTime>();
  auto desktop = test::FakeDesktop::make();
  // The runtime gets the manual clock, so the click delay passes only when the test advances it.
  desktop->runtime = rt::Runtime::create({.name = "clicks", .time = time, .random = nullptr});
  desktop->double_click = std::chrono::milliseconds(400);
  ASSERT_THAT(create_tray(*desktop), IsOk());
  desktop->journal.clear();
  // One object for all events: it is how a double click finds the presses that are still waiting
  // and ends them. A fresh one per event would break that link.
  PendingClicks pending;
  auto send = [&](Kind kind, ButtonState state) {
    webapp::TrayEvent event;
    event.kind = kind;
    event.state = state;
    handle_tray_click(*desktop, event, pending);
  };

  // As GDK reports a double click: press, release, press, double click, release.
  send(Kind::Click, ButtonState::Pressed);
  send(Kind::Click, ButtonState::Released);
  send(Kind::Click, ButtonState::Pressed);
  send(Kind::DoubleClick, ButtonState::Pressed);
  send(Kind::Click, ButtonState::Released);
  // Two presses make two tasks; the releases and the double click add none.
  ASSERT_EQ(desktop->tasks.size(), 2u);
  for (auto& task : desktop->tasks)
    EXPECT_THAT(task.join(), IsOk());  // ended by the double click, before any time passed
  // Two spawns and no window call: both waiting clicks ended without toggling.
  EXPECT_THAT(desktop->journal.all(), ElementsAre("spawn", "spawn"));
  EXPECT_FALSE(*desktop->main->is_visible());

  // A single press counts once the double-click time is over, not before.
  send(Kind::Click, ButtonState::Pressed);
  send(Kind::Click, ButtonState::Released);
  // The task must have set its timer before the clock moves, or the advance would pass before the
  // delay had begun.
  ASSERT_TRUE(time->wait_for_pending(1));
  // 399 of the 400 ms have gone, so the click must still be waiting; the next millisecond
  // completes it.
  time->advance(std::chrono::milliseconds(399));
  EXPECT_FALSE(desktop->tasks.back().is_finished());
  time->advance(std::chrono::milliseconds(1));
  EXPECT_THAT(desktop->tasks.back().join(), IsOk());
  auto calls = desktop->journal.all();
  // How often the monitor is looked up is not what this test fixes, so those entries are left out
  // of the comparison.
  std::erase_if(calls, [](const std::string& e) { return e.starts_with("monitor_from_point"); });
  // The first two spawns belong to the cancelled presses. Only the third is followed by window
  // calls.
  EXPECT_THAT(calls, ElementsAre("spawn", "spawn", "spawn", "set_position 1540,760", "show", "set_focus"));
}

TEST(ToggleTest, ShowsHidesRestores) {
  struct Case {
    const char* name;
    bool visible, minimized;
    // The desktop call that is made to fail, or null for none.
    const char* failing;
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  // A call that fails leaves no journal entry, so it is missing from the expected calls. Showing
  // is a chain in which each step is tried even if the one before failed: without a position the
  // window is still shown and focused. A window whose minimised state cannot be read is treated as
  // not minimised and hidden. If visibility itself is unknown, nothing is done to the window.
  const Case cases[] = {
      {"hidden: placed, shown, focused",
       false,
       false,
       nullptr,
       {"set_position 1540,760", "show", "set_focus"},
       {}},
      {"placement fails: shown and focused anyway",
       false,
       false,
       "set_position",
       {"show", "set_focus"},
       {"WARN Failed to set main window position: boom"}},
      {"show fails",
       false,
       false,
       "show",
       {"set_position 1540,760", "set_focus"},
       {"ERROR Failed to show main window: boom"}},
      {"focus fails",
       false,
       false,
       "set_focus",
       {"set_position 1540,760", "show"},
       {"ERROR Failed to focus main window: boom"}},
      {"visible: hidden", true, false, nullptr, {"hide"}, {}},
      {"visible and minimised: only restored", true, true, nullptr, {"unminimize"}, {}},
      {"minimised state unknown: hidden", true, true, "is_minimized", {"hide"}, {}},
      {"hide fails", true, false, "hide", {}, {"DEBUG Failed to hide main window: boom"}},
      {"restore fails", true, true, "unminimize", {}, {"DEBUG Failed to unminimize main window: boom"}},
      {"visibility unknown",
       false,
       false,
       "is_visible",
       {},
       {"ERROR Failed to query window visibility \u2014 window may no longer exist: boom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = test::FakeDesktop::make();
    // The icon is built directly, without create_tray, so no custom image lookup adds a warning to
    // the compared log.
    ASSERT_TRUE(desktop->build_tray({"tray", {}, "", {}}));
    // The place of the icon on the screen, from which the window's position is worked out.
    desktop->fake_tray()->rectangle = webapp::Rect{1800, 1048, 24, 24};
    desktop->main->visible = c.visible;
    desktop->main->minimized = c.minimized;
    if (c.failing) desktop->failures.set(c.failing);
    // Cleared after the setup, so that the build entry does not count as a call of the toggle.
    desktop->journal.clear();
    test::LogCapture sink;
    // This call does its work before it returns, so journal and log can be read without waiting.
    toggle_main_window(*desktop);
    auto calls = desktop->journal.all();
    std::erase_if(calls, [](const std::string& e) { return e.starts_with("monitor_from_point"); });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(messages(sink), c.log);
  }
}

TEST(ToggleTest, NoWindowEndsSilently) {
  auto desktop = test::FakeDesktop::make();
  desktop->main = nullptr;
  test::LogCapture sink;
  toggle_main_window(*desktop);
  // The query has no target, so a line from any module would fail the test.
  EXPECT_THAT(sink.records(), IsEmpty());
}

TEST(NotificationAreaTest, ATrayHostIsReadyWhateverTheBuildNumber) {
  // An X11 tray host has no "TrayNotifyWnd" child: the build number (absent on a fresh machine) plays no
  // part.
  struct Case {
    bool host;
    std::optional<std::string> build;
    bool ready;
  };
  const Case cases[] = {
      {true, std::nullopt, true}, {true, "21999", true},        {true, "22631", true},
      {true, "garbage", true},    {false, std::nullopt, false}, {false, "22631", false},
  };
  for (const auto& c : cases) {
    test::PlatformRoot root;
    // Without a build number the key is not created at all, which is the state of a fresh machine.
    if (c.build) {
      auto key =
          win::RegKey::create(win::Hive::LocalMachine, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)");
      ASSERT_THAT(key, IsOk());
      ASSERT_THAT(key->set_value("CurrentBuildNumber", win::RegValue::string(*c.build)), IsOk());
    }
    auto desktop = test::FakeDesktop::make();
    desktop->tray_host = c.host;
    EXPECT_EQ(notification_area_ready(*desktop), c.ready) << c.host << " " << c.build.value_or("(none)");
  }
}

TEST(NotificationAreaTest, AFailedHostQueryIsNotReady) {
  test::PlatformRoot root;
  auto desktop = test::FakeDesktop::make();
  // The host is queried and the query fails. The function has no error to return, so it must
  // answer false and not guess that the area is there.
  desktop->failures.set("tray_host_present");
  EXPECT_FALSE(notification_area_ready(*desktop));
}

TEST(GrantTest, TheIconFolderBelowProgramData) {
  test::PlatformRoot root;
  auto desktop = test::FakeDesktop::make();
  const std::string folder = (root.program_data() / "tolvane" / "icons").string();
  {
    // The inner scope ends this capture before the failing grant below.
    test::LogCapture sink;
    ASSERT_THAT(grant_icons_dir_access(*desktop), IsOk());
    EXPECT_THAT(desktop->journal.all(), ElementsAre("allow_read_directory " + folder));
    EXPECT_THAT(
        sink.lines("tolvane_ui_lib::helpers"),
        ElementsAre(
            "INFO tolvane_ui_lib::helpers::tray_icon::windows: Granted filesystem permissions to: \"" +
            folder + "\""));
    // The grant works on a folder that does not exist and must not create it.
    EXPECT_FALSE(fs::exists(folder));
  }
  // The same call now fails; the returned error names the quoted folder and carries the cause in
  // its debug form.
  desktop->failures.set("allow_read_directory", "relative path");
  EXPECT_THAT(grant_icons_dir_access(*desktop),
              IsErrorWith("Failed to grant permissions to \"" + folder +
                          "\": Error { kind: Other, message: \"relative path\" }"));
}

TEST(GrantTest, UnknownProgramDataIsReturnedUnchanged) {
  test::ScopedEnv env;
  // The byte 0xff never occurs in valid UTF-8, so the program data path cannot be turned into
  // text. The error comes back without the "Failed to grant" prefix, and no grant is attempted.
  env.set("TOLVANE_PLATFORM_ROOT", "/tmp/\xff");
  auto desktop = test::FakeDesktop::make();
  EXPECT_THAT(grant_icons_dir_access(*desktop), IsErrorWith("Not valid unicode"));
  EXPECT_THAT(desktop->journal.all(), IsEmpty());
}

// The watcher with signals of its own, so tests do not share the process-wide pair.
class TaskbarWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override { desktop_->manage_tray_holder(std::make_shared<TrayHolder>()); }
  // Stops the loop even when a failed ASSERT left the test early, before the members it uses are
  // destroyed. The token is empty if the watcher never got going, and a test may already have
  // cancelled it.
  void TearDown() override {
    std::lock_guard lock(watcher_.mutex);
    if (watcher_.token) watcher_.token->cancel();
  }

  rt::JoinHandle<void> run() { return run_taskbar_watcher(watcher_, *desktop_, signals_); }
  // Delivers the registered taskbar message to the main window, as a restarted taskbar would.
  void announce() { desktop_->main->deliver(test::FakeDesktop::kTaskbarCreatedId); }

  test::PlatformRoot root_;
  std::shared_ptr<test::FakeDesktop> desktop_ = test::FakeDesktop::make();
  lib::TaskbarWatcher watcher_;
  TaskbarSignals signals_;
};

TEST_F(TaskbarWatcherTest, EachAnnouncementRebuildsTheIconAndTellsThePage) {
  test::LogCapture sink;
  auto task = run();
  EXPECT_FALSE(task.is_finished());
  // Must leave no trace: the exact journal below has no rebuild for it.
  desktop_->main->deliver(0xC124);  // some other registered message
  announce();
  // The first rebuild has to be finished before the next announcement, or the two could merge into
  // one.
  ASSERT_TRUE(desktop_->journal.wait_for("emit tray-icon-ready null"));
  announce();
  ASSERT_TRUE(desktop_->journal.wait_for("emit tray-icon-ready null", 2));
  {
    std::lock_guard lock(watcher_.mutex);
    watcher_.token->cancel();
  }
  EXPECT_THAT(task.join(), IsOk());
  // The message is registered and the loop spawned once. The first rebuild finds no icon and so
  // has no removal; the second removes the icon the first one built. In both, the page is told
  // last, when the new icon exists.
  EXPECT_THAT(desktop_->journal.all(), ElementsAre("register_window_message TaskbarCreated", "spawn",
                                                   kBuiltIn, "emit tray-icon-ready null", "remove_tray tray",
                                                   kBuiltIn, "emit tray-icon-ready null"));
  EXPECT_THAT(messages(sink),
              ElementsAre("INFO WM_TASKBARCREATED received \u2014 unloading and rebuilding tray icon",
                          "DEBUG remove_tray_by_id: no tray found \u2014 may have already been unloaded",
                          "WARN Could not apply custom tray icon at startup: No such file or directory",
                          "INFO Tray icon rebuilt after taskbar restart",
                          "INFO WM_TASKBARCREATED received \u2014 unloading and rebuilding tray icon",
                          "WARN Could not apply custom tray icon at startup: No such file or directory",
                          "INFO Tray icon rebuilt after taskbar restart"));
  EXPECT_EQ(desktop_->tray_holder()->icon, desktop_->fake_tray());
}

// One announcement starts a rebuild that is held on the main thread while three more arrive. The
// three must end up as a single further rebuild, so four announcements give two.
TEST_F(TaskbarWatcherTest, AnnouncementsDuringARebuildCoalesce) {
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::atomic<int> jobs{0};
  // Runs for each main-thread job. The first one reports that it has begun and then blocks until
  // the test lets go; later ones pass straight through. The counter is atomic because the jobs do
  // not run on the test's thread.
  desktop_->main_thread_gate = [&, released] {
    if (jobs++ == 0) {
      entered.set_value();
      released.wait();
    }
  };
  auto task = run();
  announce();
  // Without this wait the other announcements could arrive before the first rebuild had begun and
  // be merged with it, leaving one rebuild in total.
  entered.get_future().wait();
  for (int i = 0; i < 3; ++i)
    announce();
  release.set_value();
  ASSERT_TRUE(desktop_->journal.wait_for("emit tray-icon-ready null", 2));
  {
    std::lock_guard lock(watcher_.mutex);
    watcher_.token->cancel();
  }
  // Joined before counting, so no late rebuild can change the numbers.
  EXPECT_THAT(task.join(), IsOk());
  EXPECT_EQ(desktop_->journal.count("emit tray-icon-ready null"), 2u);
  EXPECT_EQ(jobs.load(), 2);
}

TEST_F(TaskbarWatcherTest, RebuildFailuresAreLoggedAndTheLoopGoesOn) {
  struct Case {
    const char* name;
    std::function<void(test::FakeDesktop&)> arrange;
    std::vector<std::string> log;  // without the received line and the custom image warning
    // Whether the first pass reaches the page. It decides how many events to wait for after the
    // second announcement.
    bool emitted;
  };
  // A failed or dropped unload does not stop the rebuild, which goes on to build the icon and tell
  // the page. A failed build does stop it, so the page gets no ready event for an icon that does
  // not exist.
  const Case cases[] = {
      {"the unload cannot be queued",
       [](auto& d) { d.failures.set("run_on_main_thread", "loop ended"); },
       {"ERROR Failed to dispatch tray unload to main thread: loop ended",
        "INFO Tray icon rebuilt after taskbar restart"},
       true},
      {"the unload is dropped unrun",
       [](auto& d) { d.drop_main_thread_jobs = true; },
       {"WARN Tray unload oneshot dropped \u2014 app may be shutting down",
        "INFO Tray icon rebuilt after taskbar restart"},
       true},
      {"the icon cannot be built",
       [](auto& d) { d.failures.set("build_tray", "no status icon"); },
       {"DEBUG remove_tray_by_id: no tray found \u2014 may have already been unloaded",
        "ERROR Failed to rebuild tray icon after WM_TASKBARCREATED: no status icon"},
       false},
      {"the page cannot be told",
       [](auto& d) { d.failures.set("emit", "no page"); },
       {"DEBUG remove_tray_by_id: no tray found \u2014 may have already been unloaded",
        "INFO Tray icon rebuilt after taskbar restart", "WARN Failed to emit tray-icon-ready: no page"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = test::FakeDesktop::make();
    lib::TaskbarWatcher watcher;
    // New signals for each case, because their message and sender can be set just once.
    TaskbarSignals signals;
    c.arrange(*desktop);
    test::LogCapture sink;
    auto task = run_taskbar_watcher(watcher, *desktop, signals);
    desktop->main->deliver(test::FakeDesktop::kTaskbarCreatedId);
    // Strips the level, since the capture matches on the message: "ERROR Failed to rebuild" is
    // searched for as "Failed to rebuild".
    const std::string last = c.log.back().substr(c.log.back().find(' ') + 1);
    ASSERT_TRUE(sink.wait_for(last));
    // Lifted only after the last expected line has been logged; earlier, the first pass might get
    // through without meeting its failure.
    desktop->failures.clear();
    desktop->drop_main_thread_jobs = false;
    desktop->main->deliver(test::FakeDesktop::kTaskbarCreatedId);  // the loop goes on
    // If the first pass told the page, this is the second event, otherwise the first. Either way
    // it takes a working second pass.
    ASSERT_TRUE(desktop->journal.wait_for("emit tray-icon-ready null", c.emitted ? 2 : 1));
    watcher.token->cancel();
    EXPECT_THAT(task.join(), IsOk());
    auto log = messages(sink);
    std::erase_if(log, [](const std::string& l) {
      return l.find("WM_TASKBARCREATED received") != std::string::npos ||
             l.find("Could not apply custom tray icon") != std::string::npos;
    });
    // The second pass logs too, so the list is cut to the length of the first pass. The minimum
    // keeps a log that is too short from being padded with empty strings.
    log.resize(std::min(log.size(), c.log.size()));
    EXPECT_EQ(log, c.log);
  }
}

TEST_F(TaskbarWatcherTest, SetUpFailuresEndWithAFinishedTask) {
  struct Case {
    const char* name;
    std::function<void(test::FakeDesktop&, TaskbarSignals&)> arrange;
    std::vector<std::string> log;
  };
  // Each case breaks one step of the setup, and all but one leave no running loop. A message id
  // that is already set is tolerated: the loop starts and uses the existing id. A sender that is
  // already set is not, because announcements would go to that other channel.
  const Case cases[] = {
      {"no window",
       [](auto& d, auto&) { d.main = nullptr; },
       {"ERROR TaskbarWatcher::run: main window not found"}},
      {"no native handle",
       [](auto& d, auto&) { d.failures.set("native_handle", "not realized"); },
       {"ERROR TaskbarWatcher::run: failed to get HWND: not realized"}},
      {"no message handler",
       [](auto& d, auto&) { d.failures.set("add_message_handler"); },
       {"ERROR SetWindowSubclass failed \u2014 WM_TASKBARCREATED will not be received"}},
      {"the message id is set already",
       [](auto&, auto& s) { s.message.set(7); },
       {"WARN TASKBAR_CREATED_MSG already set \u2014 using existing message ID"}},
      {"the sending end is set already: the loop has no sender and ends",
       [](auto&, auto& s) { s.sender.set(rt::channel<TaskbarSignal>(1).first); },
       {"ERROR TASKBAR_CREATED_TX already set \u2014 WM_TASKBARCREATED signals will not be received after "
        "restart"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = test::FakeDesktop::make();
    lib::TaskbarWatcher watcher;
    TaskbarSignals signals;
    c.arrange(*desktop, signals);
    test::LogCapture sink;
    auto task = run_taskbar_watcher(watcher, *desktop, signals);
    // The level of the expected line tells the two outcomes apart. After a warning the loop is
    // alive and must be cancelled, or the join below would never return; after an error the task
    // ends by itself.
    if (c.log[0].starts_with("WARN")) {
      EXPECT_FALSE(task.is_finished());
      watcher.token->cancel();
    }
    EXPECT_THAT(task.join(), IsOk());
    EXPECT_EQ(messages(sink), c.log);
  }
}

TEST_F(TaskbarWatcherTest, ASecondRunWhileTheLoopRunsChangesNothing) {
  auto task = run();
  // Created after the first run, so it holds what the second one logs.
  test::LogCapture sink;
  auto second = run();
  // The refused run still hands back a task that can be joined, and it ends at once.
  EXPECT_THAT(second.join(), IsOk());
  EXPECT_THAT(messages(sink), ElementsAre("ERROR TaskbarWatcher is already running"));
  // The refusal must not disturb the first loop, nor register the message a second time.
  EXPECT_FALSE(task.is_finished());
  EXPECT_EQ(desktop_->journal.count("register_window_message TaskbarCreated"), 1u);
}

TEST_F(TaskbarWatcherTest, StartCreatesTheIconOnlyWhenTheAreaIsReady) {
  struct Case {
    bool host;
    const char* failing;
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  // The watcher is started in every case, also when the icon is not created or its build fails, so
  // that a later taskbar announcement can still bring the icon. When the area is ready, the icon
  // comes before the registration.
  const Case cases[] = {
      {true, nullptr, {kBuiltIn, "register_window_message TaskbarCreated", "spawn"}, {}},
      {false, nullptr, {"register_window_message TaskbarCreated", "spawn"}, {}},
      {true,
       "build_tray",
       {"register_window_message TaskbarCreated", "spawn"},
       {"ERROR Tray creation failed at startup: boom"}},
  };
  for (const auto& c : cases) {
    auto desktop = test::FakeDesktop::make();
    desktop->tray_host = c.host;
    if (c.failing) desktop->failures.set(c.failing);
    lib::TaskbarWatcher watcher;
    TaskbarSignals signals;
    test::LogCapture sink;
    start_tray(*desktop, watcher, signals);
    EXPECT_EQ(desktop->journal.all(), c.calls);
    auto log = messages(sink);
    // No custom image is set up here, so its warning is expected noise.
    std::erase_if(log, [](const std::string& l) { return l.find("custom tray icon") != std::string::npos; });
    EXPECT_EQ(log, c.log);
    // Declared last, so the mutex is released before the watcher that owns it is destroyed at the
    // end of the pass.
    std::lock_guard lock(watcher.mutex);
    // A token must be there even when no icon was created, as proof that the watcher was started.
    ASSERT_TRUE(watcher.token);
    watcher.token->cancel();
  }
}

}  // namespace
}  // namespace tolvane::helpers::tray_icon
