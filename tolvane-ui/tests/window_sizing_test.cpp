// Window "main" sized by the user's text scale factor from the emulated registry, and the watcher that
// tells the page when the factor's key is written.

#include "src/helpers/window_sizing.h"

#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_desktop.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "tracing/tracing.h"
#include "windows/registry.h"

namespace tolvane::helpers {
namespace {

using test::IsOk;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Module name under which the sizing code logs; filtering by it keeps the positioner's records out
// of the comparisons.
constexpr char kTarget[] = "tolvane_ui_lib::helpers::window_sizing";

// Creates the key or opens the one that is there. The emulated registry is a folder under the
// platform root, so the tests make a PlatformRoot before they call this.
win::RegKey accessibility_key() {
  auto key = win::RegKey::create(win::Hive::CurrentUser, kAccessibilityKey);
  EXPECT_THAT(key, IsOk());
  return std::move(*key);
}

void set_factor(const std::optional<win::RegValue>& value) {
  // No value means that TextScaleFactor stays absent, which is a case of its own and not the same
  // as writing 100.
  if (!value) return;
  EXPECT_THAT(accessibility_key().set_value("TextScaleFactor", *value), IsOk());
}

// Resizes with repositioning, the tray icon below the taskbar's top edge: the window calls made, in order.
std::vector<std::string> resized(test::FakeDesktop& desktop, double width, double height) {
  EXPECT_TRUE(desktop.build_tray({"tray", {}, "", {}}));
  desktop.fake_tray()->rectangle = webapp::Rect{1800, 1048, 24, 24};
  // Cleared after the tray is built, so the list starts with the resize itself.
  desktop.journal.clear();
  resize_main_window(desktop, width, height, true);
  auto calls = desktop.journal.all();
  // Lookups of the monitor are left out; what remains are the calls that change the window, and
  // their order is part of the result.
  std::erase_if(calls, [](const std::string& e) { return e.starts_with("monitor_from_point"); });
  return calls;
}

TEST(TextScaleFactorTest, DwordPercentOtherwiseOne) {
  struct Case {
    std::optional<win::RegValue> value;
    double factor;
  };
  // Only a real DWORD counts, as a percentage: 225 gives 2.25. The same number as a string or a
  // QWORD is ignored, and so is data marked as a DWORD that is five bytes long instead of four.
  // Each of these falls back to 1.0.
  const Case cases[] = {
      {std::nullopt, 1.0},
      {win::RegValue::dword(150), 1.5},
      {win::RegValue::dword(100), 1.0},
      {win::RegValue::dword(225), 2.25},
      {win::RegValue::string("150"), 1.0},
      {win::RegValue::qword(150), 1.0},
      {win::RegValue::binary(std::string("\x96\0\0\0\0", 5), win::REG_DWORD), 1.0},
  };
  for (const auto& c : cases) {
    // A fresh root for each case, so a value written by one case cannot answer for the next.
    test::PlatformRoot root;
    set_factor(c.value);
    // Comparing doubles exactly is sound here because 1.0, 1.5 and 2.25 have exact binary forms.
    EXPECT_EQ(text_scale_factor(), c.factor) << (c.value ? win::reg_type_name(c.value->type) : "none");
  }
}

// The factor is applied first, then the result is rounded, and the position follows from the
// rounded size. For 401 x 321 at 125 percent: 501.25 x 401.25 becomes 501 x 401, x = 1920 - 501 +
// 20 = 1439 and y = 1080 - 401 - 40 + 20 = 659.
TEST(ResizeMainWindowTest, ScalesByTheTextFactorAndPlacesForTheNewSize) {
  struct Case {
    std::optional<uint32_t> percent;
    double width, height;
    std::string size_call;
    std::string position_call;
  };
  // Monitor 1920 x 1080, taskbar 40, tray icon below its top edge: the corner above the taskbar.
  const Case cases[] = {
      {std::nullopt, 400, 320, "set_size 400x320", "set_position 1540,740"},
      {150, 400, 320, "set_size 600x480", "set_position 1340,580"},
      {125, 401, 321, "set_size 501x401", "set_position 1439,659"},
      {125, 402, 322, "set_size 503x403", "set_position 1437,657"},  // 502.5 and 402.5 round up
      {100, 400.4, 300.5, "set_size 400x301", "set_position 1540,759"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size_call);
    test::PlatformRoot root;
    if (c.percent) set_factor(win::RegValue::dword(*c.percent));
    auto desktop = test::FakeDesktop::make();
    // The order matters: the size is set before the position. Placing with the old size would
    // leave the enlarged window in the wrong corner.
    EXPECT_THAT(resized(*desktop, c.width, c.height), ElementsAre(c.size_call, c.position_call));
  }
}

// The monitor's scale and the text factor act differently. At a monitor scale of 1.5 the requested
// size stays 400 x 300 because it is logical, but the placement reckons with 600 x 450: x = 1920 -
// 600 + 20 = 1340 and y = 1080 - 450 - 40 + 20 = 610. A text factor of 1.25 changes the requested
// size itself, to 500 x 375.
TEST(ResizeMainWindowTest, LogLinesAndFailures) {
  struct Case {
    const char* name;
    std::optional<uint32_t> percent;
    double monitor_scale;
    // Name of the desktop call that is made to fail, or null. A failed size call ends the resize
    // before any placement; a failed placement leaves the new size in force.
    const char* failing;
    bool window;
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"96 DPI, factor 1",
       std::nullopt,
       1.0,
       nullptr,
       true,
       {"set_size 400x300", "set_position 1540,760"},
       {"DEBUG Resizing window to width: 400, height: 300"}},
      {"144 DPI, factor 1: the line names 1.5, the size stays",
       std::nullopt,
       1.5,
       nullptr,
       true,
       {"set_size 400x300", "set_position 1340,610"},
       {"DEBUG Scale factor is 1.5, scaling width and height",
        "DEBUG Resizing window to width: 400, height: 300"}},
      {"96 DPI, factor 1.25",
       125,
       1.0,
       nullptr,
       true,
       {"set_size 500x375", "set_position 1440,685"},
       {"DEBUG Scale factor is 1.25, scaling width and height",
        "DEBUG Resizing window to width: 500, height: 375"}},
      {"no window",
       std::nullopt,
       1.0,
       nullptr,
       false,
       {},
       {"DEBUG Resizing window to width: 400, height: 300", "ERROR Failed to get window"}},
      {"the size call fails: no placement",
       std::nullopt,
       1.0,
       "set_size",
       true,
       {},
       {"DEBUG Resizing window to width: 400, height: 300", "ERROR Failed to set window size: boom"}},
      {"the placement fails",
       std::nullopt,
       1.0,
       "set_position",
       true,
       {"set_size 400x300"},
       {"DEBUG Resizing window to width: 400, height: 300", "ERROR Failed to set window position: boom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PlatformRoot root;
    if (c.percent) set_factor(win::RegValue::dword(*c.percent));
    auto desktop = test::FakeDesktop::make();
    desktop->monitors[0].scale_factor = c.monitor_scale;
    // Close to the origin, so the pointer is on the monitor whatever scale it is divided by.
    desktop->cursor = {10, 10};
    if (!c.window) desktop->main = nullptr;
    if (c.failing) desktop->failures.set(c.failing);
    test::LogCapture sink;
    EXPECT_EQ(resized(*desktop, 400, 300), c.calls);
    std::vector<std::string> log;
    // The placement logs under its own module, and its line about the taskbar would otherwise turn
    // up here.
    for (const auto& r : sink.records(kTarget))
      log.push_back(std::string(tracing::to_string(r.level)) + " " + r.message);
    EXPECT_EQ(log, c.log);
  }
}

// The limit is applied after the text factor: 800 at 150 percent is 1200, cut to the 1040 of the
// work area. On a monitor of scale 2 the limit is halved, since sizes are logical: 1040 / 2 = 520.
// The placement then uses the size that was kept, so y = 1080 - 1040 - 40 + 20 = 20.
TEST(ResizeMainWindowTest, NeverLargerThanTheWorkAreaWhatDoesNotFitScrolls) {
  struct Case {
    const char* name;
    std::optional<uint32_t> percent;
    double monitor_scale;
    // False makes the query fail. The monitor's full height of 1080 is then the limit, the taskbar
    // is taken as 100 high, and the sum 1080 - 1080 - 100 + 20 = -80 is raised to 0.
    bool work_area;
    double width, height;
    std::vector<std::string> calls;
    // Text of the debug line that names the size wanted and the size kept; left empty for the page
    // that fits, where no such line is expected.
    std::string clamped;
  };
  // Monitor 1920 x 1080, work area 1920 x 1040 above a taskbar of 40, tray icon below its top edge.
  const Case cases[] = {
      {"a page taller than the work area",
       std::nullopt,
       1.0,
       true,
       400,
       1574,
       {"set_size 400x1040", "set_position 1540,20"},
       "A window of 400x1574 does not fit the work area; kept to 400x1040"},
      {"enlarged beyond it by the text scale",
       150,
       1.0,
       true,
       400,
       800,
       {"set_size 600x1040", "set_position 1340,20"},
       "A window of 600x1200 does not fit the work area; kept to 600x1040"},
      {"wider than the screen",
       std::nullopt,
       1.0,
       true,
       2500,
       300,
       {"set_size 1920x300", "set_position 20,760"},
       "A window of 2500x300 does not fit the work area; kept to 1920x300"},
      {"in logical pixels on a monitor of scale 2",
       std::nullopt,
       2.0,
       true,
       400,
       1574,
       {"set_size 400x520", "set_position 1140,20"},
       "A window of 400x1574 does not fit the work area; kept to 400x520"},
      {"no work area: the monitor, and never above its top",
       std::nullopt,
       1.0,
       false,
       400,
       1574,
       {"set_size 400x1080", "set_position 1540,0"},
       "A window of 400x1574 does not fit the work area; kept to 400x1080"},
      {"a page that fits is left as it is",
       std::nullopt,
       1.0,
       true,
       400,
       1040,
       {"set_size 400x1040", "set_position 1540,20"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::PlatformRoot root;
    if (c.percent) set_factor(win::RegValue::dword(*c.percent));
    auto desktop = test::FakeDesktop::make();
    desktop->monitors[0].scale_factor = c.monitor_scale;
    if (!c.work_area) desktop->failures.set("work_area");
    test::LogCapture sink;
    EXPECT_EQ(resized(*desktop, c.width, c.height), c.calls);
    EXPECT_EQ(sink.contains(tracing::Level::Debug, c.clamped), !std::string(c.clamped).empty());
  }
}

// No tray is built, as none is needed without a placement. The journal is compared unfiltered, so
// even a monitor_from_point lookup would fail the test.
TEST(ResizeMainWindowTest, WithoutRepositioningOnlyTheSizeChanges) {
  test::PlatformRoot root;
  auto desktop = test::FakeDesktop::make();
  resize_main_window(*desktop, 400, 300, false);
  EXPECT_THAT(desktop->journal.all(), ElementsAre("set_size 400x300"));
}

TEST(TextScaleWatcherTest, AKeyThatCannotBeOpenedEndsItAtOnce) {
  test::PlatformRoot root;
  // The registry's folder is a file: nothing in it can be opened.
  std::ofstream(root.path() / "registry") << "not a folder";
  auto desktop = test::FakeDesktop::make();
  test::LogCapture sink;
  // Runs on the test's own thread: the watcher has to return by itself here, or the test would
  // hang.
  watch_text_scale_factor(*desktop);
  EXPECT_THAT(sink.lines(kTarget),
              ElementsAre("ERROR tolvane_ui_lib::helpers::window_sizing: Failed to open registry key for "
                          "TextScaleFactor."));
  EXPECT_THAT(desktop->journal.all(), IsEmpty());
}

TEST(TextScaleWatcherTest, OnAFreshMachineTheFirstWriteIsReported) {
  // Nothing seeded: the key is there as on every installation, and the user's first change of the text
  // size opens and writes it.
  test::PlatformRoot root;
  auto desktop = test::FakeDesktop::make();
  test::LogCapture sink;
  std::thread watcher([desktop] { watch_text_scale_factor(*desktop); });
  const std::string event = "emit text_scale_factor_change null";
  // A write made before the watch has begun goes unseen, so writing is repeated until an event
  // arrives, up to 200 times with waits of 50 ms, about ten seconds. A log line from the watcher
  // also ends the loop, since it reports failures there and no event would follow.
  for (int i = 0; i < 200 && desktop->journal.count(event) == 0 && sink.lines(kTarget).empty(); ++i) {
    // Opened and not created: creating the key would hide a fresh root that lacks it.
    auto key = win::RegKey::open(win::Hive::CurrentUser, kAccessibilityKey, win::KEY_ALL_ACCESS);
    ASSERT_THAT(key, IsOk());
    ASSERT_THAT(key->set_value("TextScaleFactor", win::RegValue::dword(150)), IsOk());
    desktop->journal.wait_for(event, 1, std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(desktop->journal.wait_for(event, 1)) << ::testing::PrintToString(sink.lines(kTarget));
  // Has to be checked before the key is deleted, because the deletion makes the watcher log an
  // error.
  EXPECT_THAT(sink.lines(kTarget), IsEmpty());
  auto parent = win::RegKey::open(win::Hive::CurrentUser, "SOFTWARE\\Microsoft", win::KEY_ALL_ACCESS);
  ASSERT_THAT(parent, IsOk());
  // Removing the key is what ends the watcher; without it the join below would wait forever.
  ASSERT_THAT(parent->delete_tree("Accessibility"), IsOk());
  watcher.join();
}

TEST(TextScaleWatcherTest, OneEventPerWriteUntilTheKeyIsGone) {
  test::PlatformRoot root;
  // The key exists before the thread starts, so the watcher can open it at once.
  auto key = accessibility_key();
  auto desktop = test::FakeDesktop::make();
  test::LogCapture sink;
  std::thread watcher([desktop] { watch_text_scale_factor(*desktop); });

  const std::string event = "emit text_scale_factor_change null";
  // The watch starts when the thread gets there; keep writing until the first event is seen.
  for (int i = 0; i < 200 && desktop->journal.count(event) == 0; ++i) {
    // A value of another name is enough: the watch is on the key and not on TextScaleFactor alone.
    ASSERT_THAT(key.set_value("Other", win::RegValue::dword(1)), IsOk());
    desktop->journal.wait_for(event, 1, std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(desktop->journal.wait_for(event, 1));
  // Let writes from the start-up loop drain, then count exactly.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The start-up loop may have caused more than one event, so the exact counts below are relative
  // to this number.
  const size_t before = desktop->journal.count(event);

  ASSERT_THAT(key.set_value("TextScaleFactor", win::RegValue::dword(150)), IsOk());
  ASSERT_TRUE(desktop->journal.wait_for(event, before + 1));
  desktop->failures.set("emit", "no listener");
  // Deleting a value is a change of the key as well and must lead to an attempt to tell the page.
  ASSERT_THAT(key.delete_value("TextScaleFactor"), IsOk());
  // Wait for the failure to be logged before it is lifted. Otherwise the event could be sent after
  // the lifting, and it would be journaled and spoil the count.
  ASSERT_TRUE(sink.wait_for("Failed to emit text_scale_factor_change event: no listener"));
  desktop->failures.clear();
  ASSERT_THAT(key.set_value("TextScaleFactor", win::RegValue::dword(125)), IsOk());
  // Two and not three: the event that failed was not journaled. That this one arrives shows that a
  // failed emit does not end the watch.
  ASSERT_TRUE(desktop->journal.wait_for(event, before + 2));

  auto parent = win::RegKey::open(win::Hive::CurrentUser, "SOFTWARE\\Microsoft", win::KEY_ALL_ACCESS);
  ASSERT_THAT(parent, IsOk());
  ASSERT_THAT(parent->delete_tree("Accessibility"), IsOk());
  watcher.join();
  // Read after the join, when the watcher has written its last line.
  EXPECT_TRUE(sink.contains(tracing::Level::Error, "Failed to listen for TextScaleFactor changes."));
  // The count is unchanged, so the key's disappearance is logged as an error and not passed to the
  // page as one more change.
  EXPECT_EQ(desktop->journal.count(event), before + 2);
}

}  // namespace
}  // namespace tolvane::helpers
