#pragma once
// Desktop facts that X11 keeps on the root window and in selections, for the tray program and the
// notifier: whether a tray host is there, the work area, and the tray host's announcement, which reaches
// windows as the registered message "TaskbarCreated".
//
// The functions taking no display use GDK's default display and must run on the GTK main thread; through
// an AppHandle (app.h) they may be called from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvane::webapp {

// A screen rectangle in physical pixels.
struct Rect {
  int32_t x = 0;
  int32_t y = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const Rect&) const = default;
};

// The name of the registered message that every window's message handlers receive when a tray host
// announces itself (it has just taken the system-tray selection: a new or restarted tray).
inline constexpr std::string_view kTaskbarCreated = "TaskbarCreated";

// A process-wide id for a message name, the same for every call with the same name (letter case ignored).
// Ids start at 0xC000, so they never collide with small numbers a caller may use for messages of its own.
uint32_t register_window_message(std::string_view name);

// A window property as X11 returns it: the name of its type, its format (8, 16 or 32) and its items
// (format-32 items widened to 64 bits, as Xlib hands them out).
struct X11Property {
  std::string type;
  int format = 0;
  std::vector<int64_t> items;
};

// The work area of the current desktop from the root window's "_NET_WORKAREA" (CARDINAL[4] per desktop)
// and "_NET_CURRENT_DESKTOP" (CARDINAL; absent means desktop 0). A missing "_NET_WORKAREA" is a NotFound
// error; a wrong type or format, a length that is not a whole number of rectangles, a current desktop
// beyond the list, or a rectangle that is empty or out of the 32-bit range is an InvalidData error.
Result<Rect> parse_work_area(const std::optional<X11Property>& workarea,
                             const std::optional<X11Property>& current_desktop);

// The work area read from the root window of GDK's default display (see parse_work_area). GDK's own
// work-area call falls back to the whole monitor when no window manager publishes the property; this one
// reports that as an error.
Result<Rect> work_area();

// True when some client owns the system-tray selection "_NET_SYSTEM_TRAY_S<screen>" of the default screen,
// that is, a tray host is running and icons can be embedded.
Result<bool> tray_host_present();

}  // namespace tolvane::webapp
