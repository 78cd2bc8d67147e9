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

}  // namespace
}  // namespace halvorn
