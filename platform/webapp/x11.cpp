#include "webapp/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cctype>
#include <limits>
#include <map>
#include <mutex>

namespace tolvane::webapp {

namespace {

std::string fold_case(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error malformed(const std::string& what) {
  return Error(ErrorKind::InvalidData, "the root window's _NET_WORKAREA is malformed: " + what);
}

// Reads a root window property whole; nothing when it is absent.
Result<std::optional<X11Property>> read_root_property(Display* display, const char* name) {
  Atom atom = XInternAtom(display, name, True);
  if (atom == None) return std::optional<X11Property>{};
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A length of 64 K longs covers 16,384 desktops; anything longer is refused below as malformed.
  int rc = XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 65536, False, AnyPropertyType,
                              &type, &format, &count, &after, &data);
  if (rc != Success) return fail(ErrorKind::Io, std::string("cannot read the root window's ") + name);
  if (type == None) {
    if (data) XFree(data);
    return std::optional<X11Property>{};
  }
  X11Property prop;
  char* type_name = XGetAtomName(display, type);
  prop.type = type_name ? type_name : "";
  if (type_name) XFree(type_name);
  prop.format = format;
  for (unsigned long i = 0; i < count && data; ++i) {
    switch (format) {
      case 8:
        prop.items.push_back(data[i]);
        break;
      case 16:
        prop.items.push_back(reinterpret_cast<unsigned short*>(data)[i]);
        break;
      default:
        prop.items.push_back(reinterpret_cast<long*>(data)[i]);
        break;
    }
  }
  if (data) XFree(data);
  if (after != 0)
    return fail(ErrorKind::InvalidData, std::string("the root window's ") + name + " is too long");
  return std::optional<X11Property>(std::move(prop));
}

Display* default_xdisplay() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

}  // namespace

uint32_t register_window_message(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, uint32_t> ids;
  std::lock_guard lock(mu);
  auto [it, added] = ids.emplace(fold_case(name), 0);
  if (added) it->second = 0xC000 + static_cast<uint32_t>(ids.size() - 1);
  return it->second;
}

Result<Rect> parse_work_area(const std::optional<X11Property>& workarea,
                             const std::optional<X11Property>& current_desktop) {
  if (!workarea) return fail(ErrorKind::NotFound, "the root window has no _NET_WORKAREA");
  if (workarea->type != "CARDINAL" || workarea->format != 32)
    return fail(
        malformed("expected CARDINAL/32, found " + workarea->type + "/" + std::to_string(workarea->format)));
  const auto& items = workarea->items;
  if (items.empty() || items.size() % 4 != 0)
    return fail(malformed(std::to_string(items.size()) + " values, not a whole number of rectangles"));
  int64_t desktop = 0;
  if (current_desktop) {
    if (current_desktop->type != "CARDINAL" || current_desktop->format != 32 ||
        current_desktop->items.size() != 1)
      return fail(malformed("_NET_CURRENT_DESKTOP is not one CARDINAL"));
    desktop = current_desktop->items[0];
  }
  if (desktop < 0 || static_cast<uint64_t>(desktop) >= items.size() / 4)
    return fail(malformed("no rectangle for desktop " + std::to_string(desktop)));
  const int64_t* r = &items[static_cast<size_t>(desktop) * 4];
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  for (int i = 0; i < 4; ++i) {
    if (r[i] < 0 || r[i] > kMax) return fail(malformed("a value out of range"));
  }
  if (r[2] == 0 || r[3] == 0) return fail(malformed("an empty rectangle"));
  return Rect{static_cast<int32_t>(r[0]), static_cast<int32_t>(r[1]), static_cast<uint32_t>(r[2]),
              static_cast<uint32_t>(r[3])};
}

Result<Rect> work_area() {
  Display* display = default_xdisplay();
  if (!display) return fail(ErrorKind::Unavailable, "no X11 display");
  ASSIGN_OR_RETURN(auto workarea, read_root_property(display, "_NET_WORKAREA"));
  ASSIGN_OR_RETURN(auto desktop, read_root_property(display, "_NET_CURRENT_DESKTOP"));
  return parse_work_area(workarea, desktop);
}

Result<bool> tray_host_present() {
  Display* display = default_xdisplay();
  if (!display) return fail(ErrorKind::Unavailable, "no X11 display");
  const std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display));
  Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != None;
}

}  // namespace tolvane::webapp
