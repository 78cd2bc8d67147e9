#pragma once
// Owners of GLib's allocations, for the framework's GLib, GTK and WebKit files.

#include <glib-object.h>

#include <string>
#include <string_view>

#include "base/handle.h"

namespace tolvane::webapp {

// One GObject reference. A GTK object's owner lives on the main thread: its last reference must not go
// elsewhere.
template <class T>
using GObjectRef = UniqueHandle<T, g_object_unref>;
// Memory GLib allocated for the caller (g_free).
template <class T>
using GFreed = UniqueHandle<T, g_free>;
using GErrorPtr = UniqueHandle<GError, g_error_free>;

// The message of the error a GLib call set, or `otherwise` when it set none; frees the error.
inline std::string take_message(GError* error, std::string_view otherwise) {
  const GErrorPtr owned(error);
  return owned ? std::string(owned->message) : std::string(otherwise);
}

}  // namespace tolvane::webapp
