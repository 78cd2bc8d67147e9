/*
 * Reads pixels from the root window and turns them into RGBA bytes that can be looked up or saved
 * as PNG. capture_window() only works out where a window lies and leaves the rest to
 * capture_screen(), so whatever covers the window is in the picture too. An empty result means
 * there was nothing to capture or the server gave no answer.
 */
#include "testing/x_capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <bit>

#include "base/handle.h"

namespace tolvane::test {

// No bounds check: px must be in 0..width-1 and py in 0..height-1, counted from the capture's
// corner, not the screen's.
Capture::Pixel Capture::at(int px, int py) const {
  const size_t i = (static_cast<size_t>(py) * width + px) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2]};
}

std::optional<std::string> Capture::save_png(const std::string& path) const {
  // The pixbuf borrows the bytes of rgba without copying or freeing them, so it must not outlive
  // this capture. A row is width * 4 bytes, without padding.
  const UniqueHandle<GdkPixbuf, g_object_unref> pixbuf(gdk_pixbuf_new_from_data(
      rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height, width * 4, nullptr, nullptr));
  GError* raw_error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf.get(), path.c_str(), "png", &raw_error, nullptr);
  const UniqueHandle<GError, g_error_free> error(raw_error);
  if (saved) return std::nullopt;
  return error ? error->message : "unknown error";
}

namespace {

// XDestroyImage is a macro calling the image's own destroy function.
void destroy_image(XImage* image) {
  XDestroyImage(image);
}

// One channel of a pixel by its mask, scaled to 8 bits.
uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  // Mask 0xf800 gives shift 11 and 5 bits, so a full channel is 31 * 255 / 31 = 255. With 10 bits
  // the lowest two are dropped: 1023 >> 2 = 255.
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask);
  const unsigned long value = (pixel & mask) >> shift;
  return static_cast<uint8_t>(bits >= 8 ? value >> (bits - 8) : value * 255 / ((1ul << bits) - 1));
}

}  // namespace

std::optional<Capture> capture_screen(Display* display, int x, int y, int width, int height) {
  const Window root = DefaultRootWindow(display);
  // The far edges are taken before x and y are raised to 0, so that a part off the screen shortens
  // the area: x = -10 with width 40 gives right = 30 and a capture 30 wide.
  const int right = std::min(x + width, DisplayWidth(display, DefaultScreen(display)));
  const int bottom = std::min(y + height, DisplayHeight(display, DefaultScreen(display)));
  x = std::max(x, 0);
  y = std::max(y, 0);
  if (right <= x || bottom <= y) return std::nullopt;
  const UniqueHandle<XImage, destroy_image> image(
      XGetImage(display, root, x, y, right - x, bottom - y, AllPlanes, ZPixmap));
  if (!image) return std::nullopt;
  Capture c;
  c.x = x;
  c.y = y;
  c.width = right - x;
  c.height = bottom - y;
  c.rgba.resize(static_cast<size_t>(c.width) * c.height * 4);
  for (int row = 0; row < c.height; ++row) {
    for (int col = 0; col < c.width; ++col) {
      const unsigned long pixel = XGetPixel(image.get(), col, row);
      uint8_t* out = c.rgba.data() + (static_cast<size_t>(row) * c.width + col) * 4;
      out[0] = channel(pixel, image->red_mask);
      out[1] = channel(pixel, image->green_mask);
      out[2] = channel(pixel, image->blue_mask);
      out[3] = 255;
    }
  }
  return c;
}

std::optional<Capture> capture_window(Display* display, unsigned long window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
  int x = 0;
  int y = 0;
  Window child = 0;
  // Attributes give a position relative to the parent; this translates the window's own corner to
  // root coordinates.
  XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
  return capture_screen(display, x, y, attributes.width, attributes.height);
}

}  // namespace tolvane::test
