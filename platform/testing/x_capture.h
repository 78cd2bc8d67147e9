#pragma once
// What an X server shows: an area of the screen as RGBA, saved as PNG. Used by the GUI tests to look at
// windows and tray icons, and by scripts/demo (tolvane-ui-screenshot) for its screenshot.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace tolvane::test {

struct Capture {
  int x = 0;  // the captured area on the screen
  int y = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom, alpha 255

  struct Pixel {
    uint8_t r, g, b;
  };
  Pixel at(int px, int py) const;
  // Saves the capture as PNG; the error text on failure.
  std::optional<std::string> save_png(const std::string& path) const;
};

// The part of the screen under the rectangle (clipped to the screen), as the user sees it.
std::optional<Capture> capture_screen(_XDisplay* display, int x, int y, int width, int height);

// The window's area on the screen, as the user sees it.
std::optional<Capture> capture_window(_XDisplay* display, unsigned long window);

}  // namespace tolvane::test
