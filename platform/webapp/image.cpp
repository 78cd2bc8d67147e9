// Images: decoding page and file images, and RGBA to GdkPixbuf.
#include "webapp/internal.h"

namespace tolvane::webapp {

GdkPixbuf* pixbuf_from(const RgbaImage& image) {
  GBytes* bytes = g_bytes_new(image.rgba.data(), image.rgba.size());
  GdkPixbuf* pb =
      gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width) * 4);
  g_bytes_unref(bytes);
  return pb;
}

bool image_ok(const RgbaImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.rgba.size() == static_cast<size_t>(image.width) * image.height * 4;
}

// gdk-pixbuf's loaders are thread-safe: pages decode on the main thread, the program on any.
Result<RgbaImage> decode_image(std::span<const uint8_t> bytes) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, bytes.data(), bytes.size(), &err) != FALSE;
  if (ok)
    ok = gdk_pixbuf_loader_close(loader, &err) != FALSE;
  else
    gdk_pixbuf_loader_close(loader, nullptr);
  if (!ok) {
    std::string text = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    g_object_unref(loader);
    return fail(ErrorKind::InvalidData, "failed to decode the image: " + text);
  }
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
  if (!pb) {
    g_object_unref(loader);
    return fail(ErrorKind::InvalidData, "failed to decode the image: no picture");
  }
  GdkPixbuf* rgba = gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(loader);
  RgbaImage out;
  out.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba));
  out.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba));
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba);
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  for (uint32_t row = 0; row < out.height; ++row)
    std::copy_n(pixels + static_cast<size_t>(row) * stride, out.width * 4,
                out.rgba.data() + row * out.width * 4);
  g_object_unref(rgba);
  return out;
}

}  // namespace tolvane::webapp
