/*
 * Turns the page's size texts and the screen's rectangles into a window size and corner, by
 * integer arithmetic alone and with no state kept between calls. A requested size passes through
 * ParseDimension and the range check in PageSize; the result and the area from MonitorWorkArea
 * then meet in ScaledPlacement, which rounds the size first and derives the corner from the
 * rounded size.
 */
#include "src/layout.h"

#include <algorithm>
#include <limits>

namespace halvorn {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

std::optional<std::int32_t> ParseDimension(std::string_view text) {
  while (!text.empty() && is_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_space(text.back()))
    text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Checked at each digit, so a long digit string cannot overflow the 64-bit value. The bound is
    // one past the 32-bit maximum because "-2147483648" is valid; "2147483648" passes here and is
    // refused once the sign is known.
    if (value > std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1) return std::nullopt;
  }
  if (negative) value = -value;
  if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  return std::int32_t(value);
}

Size PageSize(std::optional<std::string_view> width, std::optional<std::string_view> height, Size current) {
  if (!width || !height) return current;
  auto w = ParseDimension(*width);
  auto h = ParseDimension(*height);
  auto in_range = [](std::optional<std::int32_t> v) {
    return v && *v >= kMinPageDimension && *v <= kMaxPageDimension;
  };
  if (!in_range(w) || !in_range(h)) return current;
  return {*w, *h};
}

Area MonitorWorkArea(const Area& monitor, const std::optional<Area>& desktop) {
  if (!desktop) return monitor;
  const Area cut{std::max(monitor.left, desktop->left), std::max(monitor.top, desktop->top),
                 std::min(monitor.right, desktop->right), std::min(monitor.bottom, desktop->bottom)};
  // Rectangles that do not overlap give a cut with crossed edges, such as left 1920 and right
  // 1280.
  if (cut.left >= cut.right || cut.top >= cut.bottom) return monitor;
  return cut;
}

Point BottomRightCorner(const Area& work_area, Size size) {
  return {work_area.right - size.width - 1, work_area.bottom - size.height - 1};
}

namespace {

// Division in C++ truncates toward zero, so a negative inexact quotient is lowered by one: -3 / 2
// gives -1, here -2. Corners can be negative.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - (a % b != 0 && (a < 0) != (b < 0));
}

}  // namespace

Placement ScaledPlacement(const Area& work_area, Size size, std::int32_t scale) {
  const std::int64_t s = std::max(scale, 1);
  // Nearest, a tie rounding up; nearest, a tie rounding down.
  auto size_at = [&](std::int32_t v) {
    return std::int32_t(std::max<std::int64_t>(1, floor_div(2 * std::int64_t(v) + s, 2 * s)));
  };
  // At scale 2, 401 gives 803 / 4 = 200 here, but 804 / 4 = 201 in size_at.
  auto place_at = [&](std::int32_t v) { return std::int32_t(floor_div(2 * std::int64_t(v) + s - 1, 2 * s)); };
  const Size logical{size_at(size.width), size_at(size.height)};
  const Point corner =
      BottomRightCorner(work_area, {std::int32_t(logical.width * s), std::int32_t(logical.height * s)});
  return {{place_at(corner.x), place_at(corner.y)}, logical};
}

}  // namespace halvorn
