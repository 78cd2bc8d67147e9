// Images: decoding page and file images, and RGBA to GdkPixbuf.
#include "webapp/internal.h"

namespace tolvane::webapp {

// The pixels must be tightly packed, since the row length is given as width * 4. Sizes are not
// checked here; image_ok does that.
GObjectRef<GdkPixbuf> pixbuf_from(const RgbaImage& image) {
  // g_bytes_new copies the pixels and the pixbuf keeps its own reference to that copy, so the
  // image may go away first.
  const UniqueHandle<GBytes, g_bytes_unref> bytes(g_bytes_new(image.rgba.data(), image.rgba.size()));
  return GObjectRef<GdkPixbuf>(
      gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
                                static_cast<int>(image.height), static_cast<int>(image.width) * 4));
}

// A 2 by 3 image needs exactly 24 bytes. The product is taken in size_t so that large sizes do not
// wrap at 32 bits.
bool image_ok(const RgbaImage& image) {
  return image.width > 0 && image.height > 0 &&
         image.rgba.size() == static_cast<size_t>(image.width) * image.height * 4;
}

// gdk-pixbuf's loaders are thread-safe: pages decode on the main thread, the program on any.
Result<RgbaImage> decode_image(std::span<const uint8_t> bytes) {
  // A loader has to be closed before its last reference goes, which is why both branches below
  // close it.
  const GObjectRef<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
  GError* err = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader.get(), bytes.data(), bytes.size(), &err) != FALSE;
  // After a failed write the close passes no error pointer, as err already holds the first error.
  if (ok)
    ok = gdk_pixbuf_loader_close(loader.get(), &err) != FALSE;
  else
    gdk_pixbuf_loader_close(loader.get(), nullptr);
  if (!ok)
    return fail(ErrorKind::InvalidData, "failed to decode the image: " + take_message(err, "unknown error"));
  // The loader's own picture, not a reference of ours.
  GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader.get());
  if (!pb) return fail(ErrorKind::InvalidData, "failed to decode the image: no picture");
  // Gives four channels whether or not the source had alpha; FALSE means no colour is turned
  // transparent.
  const GObjectRef<GdkPixbuf> rgba(gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0));
  RgbaImage out;
  out.width = static_cast<uint32_t>(gdk_pixbuf_get_width(rgba.get()));
  out.height = static_cast<uint32_t>(gdk_pixbuf_get_height(rgba.get()));
  int stride = gdk_pixbuf_get_rowstride(rgba.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(rgba.get());
  out.rgba.resize(static_cast<size_t>(out.width) * out.height * 4);
  // Rows are copied singly because the source stride may include padding, while the result has
  // none: at width 3 each row takes 12 bytes.
  for (uint32_t row = 0; row < out.height; ++row)
    std::copy_n(pixels + static_cast<size_t>(row) * stride, out.width * 4,
                out.rgba.data() + row * out.width * 4);
  return out;
}

}  // namespace tolvane::webapp
