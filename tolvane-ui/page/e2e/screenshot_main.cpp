// tolvane-ui-screenshot OUT.png [WINDOW-ID]
// Saves what the X display (DISPLAY) shows of a window, or of the whole screen without a window id.

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/handle.h"
#include "testing/x_capture.h"

// Exits with 2 for wrong arguments and 1 when the display, the capture or the saving fails.
int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s OUT.png [WINDOW-ID]\n", argv[0]);
    return 2;
  }
  tolvane::UniqueHandle<Display, XCloseDisplay> connection(XOpenDisplay(nullptr));
  if (!connection) {
    std::fprintf(stderr, "cannot open the X display\n");
    return 1;
  }
  Display* display = connection.get();
  std::optional<tolvane::test::Capture> capture;
  if (argc == 3) {
    char* end = nullptr;
    // Base 0 takes the id in decimal or, with 0x in front, in hex: 0x1a is 26.
    const unsigned long id = std::strtoul(argv[2], &end, 0);
    // An empty argument also leaves `end` at the terminator, so it needs its own test; the second
    // test refuses trailing text such as "12ab".
    if (*argv[2] == '\0' || *end != '\0') {
      std::fprintf(stderr, "not a window id: %s\n", argv[2]);
      return 2;
    }
    capture = tolvane::test::capture_window(display, id);
  } else {
    const int screen = DefaultScreen(display);
    capture = tolvane::test::capture_screen(display, 0, 0, DisplayWidth(display, screen),
                                            DisplayHeight(display, screen));
  }
  // Saving works on the captured pixels alone, so the connection can go first; `display` dangles
  // from here on.
  connection.reset();
  if (!capture) {
    std::fprintf(stderr, "nothing to capture\n");
    return 1;
  }
  // A returned value is the error text; an empty optional means the file was written.
  if (auto error = capture->save_png(argv[1])) {
    std::fprintf(stderr, "cannot save %s: %s\n", argv[1], error->c_str());
    return 1;
  }
  return 0;
}
