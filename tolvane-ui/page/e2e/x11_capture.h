#pragma once
// What an X server shows: a window's or the root window's pixels as RGBA, saved as PNG. Used by the
// end-to-end tests to look at the panel and the tray icon, and by scripts/demo for its screenshot.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::e2e {

struct Capture {
  int x = 0;  // the captured area on the screen
  int y = 0;
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom

  struct Pixel {
    uint8_t r, g, b, a;
  };
  Pixel at(int px, int py) const;
  // Saves the capture as PNG; the error text on failure.
  std::optional<std::string> save_png(const std::string& path) const;
};

// Opens the display once (DISPLAY), for the captures below; false when there is none.
bool open_display();

// The part of the screen under the rectangle, as the user sees it (root window contents).
std::optional<Capture> capture_screen(int x, int y, int width, int height);

// The window's own area on the screen (its frame rectangle), as the user sees it.
std::optional<Capture> capture_window(unsigned long window_id);

}  // namespace tolvane::e2e
