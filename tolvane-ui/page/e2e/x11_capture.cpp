/*
 * Captures parts of the X screen through GDK as tightly packed RGBA, which can be read by pixel or
 * saved as PNG. A window capture is a screen capture of the window's frame, so whatever covers the
 * window is in the picture too. open_display has to succeed first, because the captures use GDK's
 * default display.
 */
#include "x11_capture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdk/gdk.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cstring>

namespace tolvane::e2e {

Capture::Pixel Capture::at(int px, int py) const {
  // No bounds check: the caller keeps px and py inside the picture. With width 10, pixel (3, 2)
  // starts at byte (2 * 10 + 3) * 4 = 92.
  const size_t i = (static_cast<size_t>(py) * width + px) * 4;
  return {rgba[i], rgba[i + 1], rgba[i + 2], rgba[i + 3]};
}

std::optional<std::string> Capture::save_png(const std::string& path) const {
  // The pixbuf borrows the bytes of `rgba` and has no destroy callback, so releasing it leaves
  // them alone.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, width, height,
                                               width * 4, nullptr, nullptr);
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (saved) return std::nullopt;
  std::string text = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return text;
}

bool open_display() {
  // GDK heeds the allowed backends only if they are set before it is initialised.
  gdk_set_allowed_backends("x11");
  return gdk_init_check(nullptr, nullptr) && gdk_display_get_default() != nullptr;
}

namespace {

std::optional<Capture> from_pixbuf(GdkPixbuf* pixbuf, int x, int y) {
  if (!pixbuf) return std::nullopt;
  // Takes over the caller's reference to `pixbuf`. Both branches yield a reference of their own,
  // so one unref each is right whether or not alpha was added.
  GdkPixbuf* rgba =
      gdk_pixbuf_get_has_alpha(pixbuf) ? g_object_ref(pixbuf) : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  Capture c;
  c.x = x;
  c.y = y;
  c.width = gdk_pixbuf_get_width(rgba);
  c.height = gdk_pixbuf_get_height(rgba);
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  c.rgba.resize(static_cast<size_t>(c.width) * c.height * 4);
  // Copied row by row because the source's rows may be padded to `stride`, while at() expects
  // none.
  for (int row = 0; row < c.height; ++row) {
    std::memcpy(c.rgba.data() + static_cast<size_t>(row) * c.width * 4,
                pixels + static_cast<size_t>(row) * stride, static_cast<size_t>(c.width) * 4);
  }
  g_object_unref(rgba);
  return c;
}

}  // namespace

std::optional<Capture> capture_screen(int x, int y, int width, int height) {
  GdkWindow* root = gdk_get_default_root_window();
  // The far edges are computed before x and y are clamped, so clipping on the left does not move
  // the right edge: x = -30 with width 100 captures columns 0 to 69.
  const int right = std::min(x + width, gdk_window_get_width(root));
  const int bottom = std::min(y + height, gdk_window_get_height(root));
  x = std::max(x, 0);
  y = std::max(y, 0);
  if (right <= x || bottom <= y) return std::nullopt;
  return from_pixbuf(gdk_pixbuf_get_from_window(root, x, y, right - x, bottom - y), x, y);
}

std::optional<Capture> capture_window(unsigned long window_id) {
  GdkDisplay* display = gdk_display_get_default();
  GdkWindow* window = gdk_x11_window_foreign_new_for_display(display, window_id);
  if (!window) return std::nullopt;
  GdkRectangle frame;
  gdk_window_get_frame_extents(window, &frame);
  g_object_unref(window);
  return capture_screen(frame.x, frame.y, frame.width, frame.height);
}

}  // namespace tolvane::e2e
