#pragma once
// The one owner of a C library's handle (an nghttp2 session, a curl easy handle, an OpenSSL object, a
// GObject reference): frees it with the library's own function when dropped, moves but never copies.
//
//   using X509Ptr = tolvane::UniqueHandle<X509, X509_free>;
//   using Session = tolvane::UniqueHandle<nghttp2_session, nghttp2_session_del>;
//   tolvane::UniqueHandle<GdkPixbuf, g_object_unref> pixbuf(gdk_pixbuf_new(...));

#include <memory>

namespace tolvane {

// Calls `Free` on a held pointer; a null pointer is never passed to it, as not every library accepts one.
template <auto Free>
struct HandleFree {
  template <class T>
  void operator()(T* handle) const {
    if (handle != nullptr) Free(handle);
  }
};

// A std::unique_ptr whose deleter is a stateless function: one pointer wide, no per-object deleter.
template <class T, auto Free>
using UniqueHandle = std::unique_ptr<T, HandleFree<Free>>;

}  // namespace tolvane
