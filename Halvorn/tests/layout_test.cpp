/*
 * Checks the window geometry as plain integer arithmetic: a page's size read from its width and
 * height texts, the work area cut to one monitor, the bottom right corner, and the placement in
 * logical pixels. Each test feeds a table of cases to one function and compares exact results. The
 * corner follows right - width - 1 and bottom - height - 1, and the scaled placements start from
 * that same physical corner before it is divided by the scale.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>

#include "src/layout.h"

namespace halvorn {
namespace {

TEST(LayoutTest, PageSizeFromBodyAttributes) {
  const Size current{500, 232};
  struct Case {
    std::optional<std::string> width, height;
    Size size;
  };
  // The two texts count only together: one absent, malformed or out of range value gives back the
  // whole current size, so "400" with no height is 500 x 232 and not 400 x 232. Surrounding spaces
  // and a plus sign are accepted; 1999 passes and 2000 does not.
  const Case cases[] = {
      {"400", "300", {400, 300}},     {"1", "1999", {1, 1999}},
      {" 400 ", "+300", {400, 300}},  {std::nullopt, std::nullopt, current},
      {"400", std::nullopt, current}, {std::nullopt, "300", current},
      {"2000", "300", current},       {"0", "300", current},
      {"400", "-300", current},       {"300px", "300", current},
      {"", "300", current},           {"3.5", "300", current},
      {"400", "abc", current},        {"99999999999", "300", current},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PageSize(c.width, c.height, current), c.size)
        << c.width.value_or("(none)") << " x " << c.height.value_or("(none)");
  }
}

TEST(LayoutTest, BottomRightCornerOfTheWorkArea) {
  struct Case {
    Area area;
    Size size;
    Point corner;
  };
  // Right and bottom are coordinates, not lengths: with the area starting at 64, the corner is
  // still 1280 - 400 - 1 = 879.
  const Case cases[] = {
      {{0, 0, 1920, 1040}, {400, 300}, {1519, 739}},
      {{0, 0, 1280, 800}, {500, 232}, {779, 567}},
      // A work area that does not start at the screen's origin (a panel on the left and at the top).
      {{64, 32, 1280, 760}, {400, 300}, {879, 459}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BottomRightCorner(c.area, c.size), c.corner);
}

TEST(LayoutTest, WorkAreaOfThePrimaryMonitor) {
  const Area monitor{0, 0, 1280, 800};
  struct Case {
    const char* name;
    std::optional<Area> desktop;
    Area expected;
  };
  // The published area is cut to the monitor, so a right edge of 2560 becomes 1280. An area that
  // only touches the monitor's edge leaves nothing after the cut, and the whole monitor is used.
  const Case cases[] = {
      {"none published", std::nullopt, monitor},
      {"a panel at the bottom", Area{0, 0, 1280, 760}, {0, 0, 1280, 760}},
      {"spanning a second monitor on the right", Area{0, 24, 2560, 800}, {0, 24, 1280, 800}},
      {"beside the monitor", Area{1280, 0, 2560, 800}, monitor},
  };
  for (const auto& c : cases) {
    const Area a = MonitorWorkArea(monitor, c.desktop);
    EXPECT_EQ(std::tie(a.left, a.top, a.right, a.bottom),
              std::tie(c.expected.left, c.expected.top, c.expected.right, c.expected.bottom))
        << c.name;
  }
}

TEST(LayoutTest, ScaledPlacementRoundsToWholeLogicalPixels) {
  const Area screen{0, 0, 1280, 800};
  struct Case {
    Area work_area;
    Size size;
    std::int32_t scale;
    Placement logical;
  };
  // A size never rounds down to nothing: 1 at scale 3 would be 0.33, but stays 1 logical pixel, 3
  // physical. The corner is then 1280 - 3 - 1 = 1276, or 425.33, so 425.
  const Case cases[] = {
      // Exact at scale 1.
      {screen, {401, 301}, 1, {{878, 498}, {401, 301}}},
      {screen, {400, 300}, 1, {{879, 499}, {400, 300}}},
      // Scale 2: 401 rounds to 201 (402 physical); the corner from 402 is 877, a tie, which goes left so
      // the window keeps its pixel from the edge.
      {screen, {401, 301}, 2, {{438, 248}, {201, 151}}},
      {screen, {400, 300}, 2, {{439, 249}, {200, 150}}},
      {Area{0, 0, 1279, 799}, {400, 300}, 2, {{439, 249}, {200, 150}}},
      // Scale 3: 401 is 133.67, so 134 (402); the corner 877 is 292.33, so 292; 301 is 100.33, so 100.
      {screen, {401, 301}, 3, {{292, 166}, {134, 100}}},
      {screen, {1, 1}, 3, {{425, 265}, {1, 1}}},
      // A work area away from the origin.
      {Area{100, 40, 1280, 760}, {500, 232}, 2, {{389, 263}, {250, 116}}},
  };
  for (const auto& c : cases) {
    const Placement p = ScaledPlacement(c.work_area, c.size, c.scale);
    EXPECT_EQ(p, c.logical) << c.size.width << " x " << c.size.height << " at scale " << c.scale << ": "
                            << p.size.width << " x " << p.size.height << " at " << p.corner.x << ", "
                            << p.corner.y;
  }
}

}  // namespace
}  // namespace halvorn
