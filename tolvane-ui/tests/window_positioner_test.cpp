// Placement of window "main" next to the tray icon, its fallbacks and their log lines, and the display
// of a reminder.

#include "src/helpers/window_positioner.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_desktop.h"
#include "src/frontend/handlers.h"
#include "testing/log_capture.h"
#include "tracing/tracing.h"

namespace tolvane::helpers {

// GoogleTest finds this by argument-dependent lookup, so it has to stand in the namespace of
// WindowPosition and not in the unnamed one below. Without it a failed comparison would print raw
// bytes.
void PrintTo(const WindowPosition& p, std::ostream* os) {
  *os << "(" << p.x << ", " << p.y << ")";
}

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The edges of the conversion: C++ leaves turning a NaN, an infinity or a double beyond the
// int32_t range into an integer undefined, so the helpers must handle these themselves.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(RoundingTest, HalvesAwayFromZeroSaturatedNaNIsZero) {
  struct Case {
    double value;
    int32_t rounded;
    int32_t truncated;
  };
  // Each value goes through both conversions. 2.5 rounds to 3 and truncates to 2, and -2.5 mirrors
  // it. 2147483646.5 rounds up to exactly the maximum while truncation stays one below it; 1e10 is
  // beyond the range and is held at the maximum by both.
  const Case cases[] = {
      {0.5, 1, 0},
      {-0.5, -1, 0},
      {1.4999, 1, 1},
      {2.5, 3, 2},
      {-2.5, -3, -2},
      {-1.7, -2, -1},
      {1540.0, 1540, 1540},
      {2147483646.5, kMax, 2147483646},
      {2147483647.4, kMax, kMax},
      {1e10, kMax, kMax},
      {-1e10, kMin, kMin},
      {-2147483648.6, kMin, kMin},
      {kInf, kMax, kMax},
      {-kInf, kMin, kMin},
      {kNaN, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(round_to_i32(c.value), c.rounded) << c.value;
    EXPECT_EQ(truncate_to_i32(c.value), c.truncated) << c.value;
  }
}

// One row of the placement table: how the desktop differs from the default, the size asked for,
// and the position and log that must result.
struct Placement {
  const char* name;
  std::function<void(test::FakeDesktop&)> arrange;
  // Without a value the window's own size is read and used as it is. A value is in logical pixels
  // and is multiplied by the monitor's scale.
  std::optional<webapp::LogicalSize> size;
  WindowPosition expected;
  std::vector<std::string> log;  // "LEVEL message" of the positioner's and the taskbar's records
};

// Keeps level and message and drops the module, which LogsUnderTheirModules checks separately. The
// filter covers both the positioner and the taskbar helper.
std::vector<std::string> logged(const test::LogCapture& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records("tolvane_ui_lib::helpers"))
    out.push_back(std::string(tracing::to_string(r.level)) + " " + r.message);
  return out;
}

// One 1920 x 1080 monitor at (0, 0), scale 1.0, the pointer on it, a window of 400 x 300.
void tray_at(test::FakeDesktop& d, int32_t top) {
  auto tray = d.build_tray({"tray", {}, "", {}});
  ASSERT_TRUE(tray);
  // Only the top varies between cases. The default taskbar is 40 high, so its edge is at 1040: an
  // icon at 1048 lies below it, one at 1000 above.
  d.fake_tray()->rectangle = webapp::Rect{1800, top, 24, 24};
}

TEST(WindowPositionTest, ExamplesAndFallbacks) {
  // In the default setting the corner is x = 1920 - 400 + 20 = 1540 and y = 1080 - 300 - 40 + 20 =
  // 760. Many fallbacks end at that same point, so it is the expected log that tells which path
  // was taken.
  const Placement cases[] = {
      {"icon below the taskbar's top edge: the corner above the taskbar",
       [](auto& d) { tray_at(d, 1048); },
       std::nullopt,
       {1540, 760},
       {"DEBUG Tray icon is below the taskbar, returning default coordinates"}},
      {"taskbar at the side: above the icon",
       [](auto& d) {
         // The work area is as high as the monitor, so the taskbar takes no height and the icon
         // decides: 1000 - 300 + 15 = 715.
         d.work = {0, 0, 1900, 1080};
         tray_at(d, 1000);
       },
       std::nullopt,
       {1540, 715},
       {}},
      {"a size argument is scaled by the monitor and the window's own size is not read",
       [](auto& d) {
         d.monitors[0].scale_factor = 1.5;
         // Reading the window's size would now fail and give (1, 1), so a correct position proves
         // that it was not read.
         d.failures.set("outer_size");
         // Divided by the scale of 1.5 this is (800, 600), which is on the monitor. The window
         // counts as 600 x 450.
         d.cursor = {1200, 900};
         tray_at(d, 1000);
       },
       webapp::LogicalSize{400, 300},
       {1920 - 600 + 20, 1000 - 450 + 15},
       {}},
      {"the pointer is divided by the primary monitor's scale before the monitor lookup",
       [](auto& d) {
         d.monitors[0].scale_factor = 2.0;
         d.monitors.push_back({"two", 1920, 0, 1280, 1024, 1.0});
         // Were the second monitor chosen, x would be 1920 + 1280 - 400 + 20 = 2820. The window's
         // own 400 x 300 is not multiplied by the scale of 2.
         d.cursor = {3000, 100};  // on the second monitor, but 1500 after the division
         tray_at(d, 1048);
       },
       std::nullopt,
       {1540, 760},
       {"DEBUG Tray icon is below the taskbar, returning default coordinates"}},
      {"no monitor at the pointer: the primary one",
       [](auto& d) {
         d.cursor = {4000.5, 50};
         tray_at(d, 1048);
       },
       std::nullopt,
       {1540, 760},
       {"DEBUG Could not get monitor from coordinates (4000.5, 50)",
        "DEBUG Tray icon is below the taskbar, returning default coordinates"}},
      {"a failed pointer query counts as (0, 0)",
       [](auto& d) {
         d.failures.set("cursor_position", "no pointer device");
         tray_at(d, 1048);
       },
       std::nullopt,
       {1540, 760},
       {"ERROR Failed to get cursor position: no pointer device",
        "DEBUG Tray icon is below the taskbar, returning default coordinates"}},
      {"no monitor at all",
       [](auto& d) {
         d.cursor = {4000, 50};
         // With the pointer off the monitor and no primary one there is nothing to place against,
         // and the result is (0, 0).
         d.primary = false;
       },
       std::nullopt,
       {0, 0},
       {"DEBUG Could not get monitor from coordinates (4000, 50)", "DEBUG Primary monitor not found",
        "ERROR No primary monitor found", "ERROR Failed to get active monitor: NoActiveMonitor"}},
      {"the monitor queries fail",
       [](auto& d) {
         d.failures.set("monitor_from_point");
         d.failures.set("primary_monitor", "no display");
       },
       std::nullopt,
       {0, 0},
       {"DEBUG Could not get monitor from coordinates (800, 600)",
        "DEBUG Primary monitor not found: no display", "ERROR No primary monitor found",
        "ERROR Failed to get active monitor: NoActiveMonitor"}},
      {"no window", [](auto& d) { d.main = nullptr; }, std::nullopt, {0, 0}, {"ERROR Failed to get window"}},
      {"the window's size cannot be read",
       [](auto& d) { d.failures.set("outer_size", "window gone"); },
       std::nullopt,
       {1, 1},
       {"ERROR Failed to get window size: window gone"}},
      {"work area unknown: a taskbar of 100",
       [](auto& d) {
         // The assumed 100 moves the window up by 60 against the usual taskbar of 40, from 760 to
         // 700.
         d.failures.set("work_area");
         tray_at(d, 1048);
       },
       std::nullopt,
       {1540, 1080 - 300 - 100 + 20},
       {"ERROR Failed to get work area", "ERROR Failed to get taskbar height",
        "DEBUG Tray icon is below the taskbar, returning default coordinates"}},
      {"no tray icon", [](auto&) {}, std::nullopt, {1540, 760}, {"ERROR Failed to get tray by id"}},
      {"the icon's rectangle cannot be read",
       [](auto& d) {
         tray_at(d, 1000);
         // The icon at 1000 would give y = 715. As its rectangle cannot be read, the corner at 760
         // is used instead.
         d.failures.set("rect", "icon removed");
       },
       std::nullopt,
       {1540, 760},
       {"ERROR An error occurred: icon removed"}},
      {"the icon is not embedded",
       [](auto& d) {
         tray_at(d, 1000);
         // The tray exists but has no rectangle. That is a normal state, so it is logged as DEBUG,
         // unlike the failed query, which is an ERROR.
         d.fake_tray()->rectangle.reset();
       },
       std::nullopt,
       {1540, 760},
       {"DEBUG No rectangle found."}},
      {"a monitor that is not at the origin",
       [](auto& d) {
         // The monitor lies left of the origin and ends at y = 56 + 1024 = 1080. Its own offset
         // must enter both sums, giving (-380, 760).
         d.monitors = {{"left", -1280, 56, 1280, 1024, 1.0}};
         d.cursor = {-10, 100};
         d.work = {0, 0, 1920, 984};
         tray_at(d, 1048);
       },
       std::nullopt,
       {-1280 + 1280 - 400 + 20, 56 + 1024 - 300 - 40 + 20},
       {"DEBUG Tray icon is below the taskbar, returning default coordinates"}},
      // Never above or left of the screen, however large the window.
      {"taller than the room above the taskbar: at the top of the work area",
       [](auto& d) { tray_at(d, 1048); },
       webapp::LogicalSize{400, 1574},
       {1540, 0},
       {"DEBUG Tray icon is below the taskbar, returning default coordinates"}},
      {"a panel at the top of the screen keeps it below the panel",
       [](auto& d) {
         // The formula alone would put a window of 1574 above the screen. The limit is the top of
         // the work area, 30, and not 0, so the panel stays free.
         d.work = {0, 30, 1920, 1010};
         tray_at(d, 1048);
       },
       webapp::LogicalSize{400, 1574},
       {1540, 30},
       {"DEBUG Tray icon is below the taskbar, returning default coordinates"}},
      {"taller than the room above the icon",
       [](auto& d) {
         // Above the icon the sum is 1000 - 1200 + 15 = -185, which is raised to 0.
         d.work = {0, 0, 1900, 1080};
         tray_at(d, 1000);
       },
       webapp::LogicalSize{400, 1200},
       {1540, 0},
       {}},
      {"wider than the monitor: at its left edge",
       [](auto& d) { tray_at(d, 1048); },
       webapp::LogicalSize{2400, 300},
       {0, 760},
       {"DEBUG Tray icon is below the taskbar, returning default coordinates"}},
      {"the work area of another monitor does not count",
       [](auto& d) {
         d.monitors = {{"left", -1280, 56, 1280, 1024, 1.0}};
         d.cursor = {-10, 100};
         // This area starts at x = 0, where the left monitor ends. The limit is therefore the
         // monitor's own top, 56: the sum 56 + 1024 - 1200 - 40 + 20 = -140 is raised to it and
         // not to 0.
         d.work = {0, 0, 1920, 984};
         tray_at(d, 1048);
       },
       webapp::LogicalSize{400, 1200},
       {-400 + 20, 56},
       {"DEBUG Tray icon is below the taskbar, returning default coordinates"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = test::FakeDesktop::make();
    c.arrange(*desktop);
    // Capturing starts after the case is arranged, so records from building the tray are not
    // counted. The whole list is compared, so an extra record fails the case too.
    test::LogCapture sink;
    EXPECT_EQ(window_position(*desktop, c.size), c.expected);
    EXPECT_EQ(logged(sink), c.log);
  }
}

TEST(WindowPositionTest, LogsUnderTheirModules) {
  auto desktop = test::FakeDesktop::make();
  // One failing query is enough for both modules: the taskbar helper reports it, then the
  // positioner reports the missing height. The third line comes from the tray that was never
  // built.
  desktop->failures.set("work_area");
  test::LogCapture sink;
  (void)window_position(*desktop);
  EXPECT_THAT(sink.lines(),
              ElementsAre("ERROR tolvane_ui_lib::helpers::windows_taskbar: Failed to get work area",
                          "ERROR tolvane_ui_lib::helpers::window_positioner: Failed to get taskbar height",
                          "ERROR tolvane_ui_lib::helpers::window_positioner: Failed to get tray by id"));
}

// A failed placement ends the reminder, while a failed show still lets the focus be tried. A call
// that fails is missing from the expected calls, because the journal holds those that went
// through.
TEST(DisplayReminderTest, PlacesShowsAndFocusesInThatOrder) {
  struct Case {
    const char* name;
    const char* failing;
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"all well", nullptr, {"set_position 1540,760", "show", "set_focus"}, {}},
      {"placement fails: neither shown nor focused",
       "set_position",
       {},
       {"ERROR tolvane_ui_lib::frontend::handlers: Failed to set window position: boom"}},
      {"show fails: focused anyway",
       "show",
       {"set_position 1540,760", "set_focus"},
       {"ERROR tolvane_ui_lib::frontend::handlers: Failed to show window: boom"}},
      {"focus fails",
       "set_focus",
       {"set_position 1540,760", "show"},
       {"ERROR tolvane_ui_lib::frontend::handlers: Failed to set focus to window: boom"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = test::FakeDesktop::make();
    tray_at(*desktop, 1048);
    if (c.failing) desktop->failures.set(c.failing);
    // Drops what setting up the tray recorded, so the journal starts with the reminder.
    desktop->journal.clear();
    test::LogCapture sink;
    frontend::display_reminder(*desktop);
    auto calls = desktop->journal.all();
    // Monitor lookups are journaled as well, but they belong to the placement and not to the order
    // tested here.
    std::erase_if(calls, [](const std::string& e) { return e.starts_with("monitor_from_point"); });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(sink.lines("tolvane_ui_lib::frontend"), c.log);
  }
}

TEST(DisplayReminderTest, NoWindowIsLoggedOnce) {
  auto desktop = test::FakeDesktop::make();
  desktop->main = nullptr;
  test::LogCapture sink;
  frontend::display_reminder(*desktop);
  // The lines are not filtered by module. The positioner logs the same message for a missing
  // window, so a single line from the handlers shows that placement was not even tried.
  EXPECT_THAT(sink.lines(), ElementsAre("ERROR tolvane_ui_lib::frontend::handlers: Failed to get window"));
  EXPECT_THAT(desktop->journal.all(), IsEmpty());
}

}  // namespace
}  // namespace tolvane::helpers
