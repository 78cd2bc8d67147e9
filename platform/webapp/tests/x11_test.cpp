/*
 * Checks how the desktop's work area is read from X11 properties and how window message names are
 * numbered. The properties are built by hand, so each malformed shape can be given to
 * parse_work_area directly, without a window manager that would have to produce it.
 */
#include "webapp/x11.h"

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace tolvane::webapp {
namespace {

using test::IsErrorWith;
using test::IsOkAndHolds;
using ::testing::HasSubstr;

X11Property cardinals(std::vector<int64_t> items) {
  return X11Property{"CARDINAL", 32, std::move(items)};
}

TEST(ParseWorkArea, TakesTheCurrentDesktopsRectangleAndRefusesAnythingElse) {
  // Four numbers per desktop: x, y, width, height. Index 1 takes items 4 to 7, which gives 0, 30,
  // 1920, 1050; index 2 would start at item 8, past the end, and must be refused.
  const std::vector<int64_t> two_desktops = {0, 0, 1920, 1040, 0, 30, 1920, 1050};
  struct Case {
    const char* name;
    std::optional<X11Property> workarea;
    std::optional<X11Property> desktop;
    std::optional<Rect> want;  // nothing: an error
    // Read only when want is empty. A property that is absent gives NotFound; one that is present
    // but unusable gives InvalidData, the default here.
    ErrorKind kind = ErrorKind::InvalidData;
  };
  const Case cases[] = {
      {"one desktop", cardinals({0, 0, 1920, 1040}), {}, Rect{0, 0, 1920, 1040}},
      {"current desktop absent means the first", cardinals(two_desktops), {}, Rect{0, 0, 1920, 1040}},
      {"second desktop", cardinals(two_desktops), cardinals({1}), Rect{0, 30, 1920, 1050}},
      {"offset on a second monitor", cardinals({1920, 0, 1280, 1024}), {}, Rect{1920, 0, 1280, 1024}},
      {"absent", {}, {}, {}, ErrorKind::NotFound},
      {"empty", cardinals({}), {}, {}},
      {"not whole rectangles", cardinals({0, 0, 1920}), {}, {}},
      {"wrong type", X11Property{"ATOM", 32, {0, 0, 1920, 1040}}, {}, {}},
      {"wrong format", X11Property{"CARDINAL", 16, {0, 0, 1920, 1040}}, {}, {}},
      {"zero width", cardinals({0, 0, 0, 1040}), {}, {}},
      {"zero height", cardinals({0, 0, 1920, 0}), {}, {}},
      {"beyond 32 bits", cardinals({0, 0, int64_t{1} << 32, 1040}), {}, {}},
      {"negative", cardinals({-1, 0, 1920, 1040}), {}, {}},
      {"desktop beyond the list", cardinals(two_desktops), cardinals({2}), {}},
      {"desktop not one cardinal", cardinals(two_desktops), cardinals({0, 1}), {}},
      {"desktop of the wrong type", cardinals(two_desktops), X11Property{"ATOM", 32, {0}}, {}},
  };
  for (const auto& tc : cases) {
    auto got = parse_work_area(tc.workarea, tc.desktop);
    if (tc.want) {
      EXPECT_THAT(got, IsOkAndHolds(*tc.want)) << tc.name;
    } else {
      ASSERT_FALSE(got) << tc.name;
      EXPECT_THAT(got, tolvane::test::IsErrorOfKind(tc.kind)) << tc.name;
      // The absent property is not malformed, so the wording is checked for InvalidData alone.
      if (tc.kind == ErrorKind::InvalidData) {
        EXPECT_THAT(got, IsErrorWith(HasSubstr("malformed"))) << tc.name;
      }
    }
  }
}

// Ids are compared with each other, not with fixed numbers, since only the lower bound and the
// equality of repeated registrations matter here.
TEST(RegisterWindowMessage, OneIdPerNameWhateverTheLetterCase) {
  const uint32_t created = register_window_message(kTaskbarCreated);
  EXPECT_GE(created, 0xC000u);
  EXPECT_EQ(register_window_message("taskbarcreated"), created);
  EXPECT_EQ(register_window_message("TASKBARCREATED"), created);
  const uint32_t other = register_window_message("SomethingElse");
  EXPECT_GE(other, 0xC000u);
  EXPECT_NE(other, created);
  EXPECT_EQ(register_window_message("SomethingElse"), other);
}

}  // namespace
}  // namespace tolvane::webapp
