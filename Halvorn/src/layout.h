#pragma once
// The dialog's size and place: the page asks for a size through its body's "width" and "height"
// attributes, and the window sits in the bottom-right corner of the primary screen's work area.

#include <cstdint>
#include <optional>
#include <string_view>

namespace halvorn {

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Size&) const = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// A screen rectangle; right and bottom lie just outside it.
struct Area {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
};

// The size a page gets when it asks for none: the dialog template's 333 x 143 dialog units in 8-point
// "MS Shell Dlg", whose base units are 6 x 13 pixels at 96 dots per inch (MulDiv(333, 6, 4) = 500 and
// MulDiv(143, 13, 8) = 232).
inline constexpr Size kDefaultDialogSize{500, 232};

// Attribute values outside 1 to 1999 are ignored.
inline constexpr std::int32_t kMinPageDimension = 1;
inline constexpr std::int32_t kMaxPageDimension = 1999;

// An attribute value as a whole number: optional blanks around an optional sign and decimal digits.
// Nothing for anything else ("300px", "", "3.5") or a value beyond the 32-bit range.
std::optional<std::int32_t> ParseDimension(std::string_view text);

// The window's size: the page's width and height when both attributes are present, both whole numbers and
// both from 1 to 1999; otherwise `current`, both dimensions alike.
Size PageSize(std::optional<std::string_view> width, std::optional<std::string_view> height, Size current);

// The work area of the primary monitor: the desktop's work area (which spans every monitor) cut to the
// monitor; the whole monitor when the desktop publishes none or it misses the monitor.
Area MonitorWorkArea(const Area& monitor, const std::optional<Area>& desktop_work_area);

// The top-left corner that puts a window of `size` into the bottom-right corner of `work_area`, one pixel
// in from its right and bottom edges.
Point BottomRightCorner(const Area& work_area, Size size);

// The window in logical pixels, `scale` physical pixels each (GDK_SCALE), for a page `size` and a
// `work_area` in physical pixels. The size is rounded to the nearest logical pixel (half up: 401 at scale 2
// is 201), and the corner is worked out from that size and rounded to the nearest logical pixel, a tie
// going up and left, so the window never comes closer than one pixel to the work area's right and bottom
// edges. At scale 1 both are exact.
struct Placement {
  Point corner;
  Size size;
  bool operator==(const Placement&) const = default;
};
Placement ScaledPlacement(const Area& work_area, Size size, std::int32_t scale);

}  // namespace halvorn
