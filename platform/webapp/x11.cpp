// X11 facts of the desktop: work area, tray host, monitors and pointer, and the tray host's announcement.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "webapp/internal.h"

#include <cctype>
#include <limits>
#include <map>
#include <mutex>

namespace tolvane::webapp {

namespace {

// The cast to unsigned char matters because std::tolower is undefined for negative values, which
// bytes from 0x80 up become where char is signed.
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
  // With only_if_exists set, a name that no client has interned yields 0. No window can carry such
  // a property, so the read ends early as absent instead of creating the atom.
  Atom atom = XInternAtom(display, name, True);
  if (atom == 0) return std::optional<X11Property>{};
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* raw = nullptr;
  // A length of 64 K longs covers 16,384 desktops; anything longer is refused below as malformed.
  int rc = XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 65536, False, AnyPropertyType,
                              &type, &format, &count, &after, &raw);
  // Takes ownership before any check, so each return below releases Xlib's buffer.
  const UniqueHandle<unsigned char, XFree> owner(raw);
  const unsigned char* data = owner.get();
  if (rc != 0) return fail(ErrorKind::Io, std::string("cannot read the root window's ") + name);
  // The atom can exist while the root window lacks the property; Xlib then reports success with
  // type None.
  if (type == 0) return std::optional<X11Property>{};
  X11Property prop;
  const UniqueHandle<char, XFree> type_name(XGetAtomName(display, type));
  prop.type = type_name ? type_name.get() : "";
  prop.format = format;
  // Xlib picks the array's element type by format: char for 8, short for 16 and long for 32. A
  // long is 64 bits on LP64 systems, so stepping through format-32 data as 32-bit integers would
  // split each value in two.
  for (unsigned long i = 0; i < count && data; ++i) {
    switch (format) {
      case 8:
        prop.items.push_back(data[i]);
        break;
      case 16:
        prop.items.push_back(reinterpret_cast<const unsigned short*>(data)[i]);
        break;
      default:
        prop.items.push_back(reinterpret_cast<const long*>(data)[i]);
        break;
    }
  }
  // Bytes left unread mean the items are only a prefix, which could still pass for a whole list of
  // rectangles, so it is refused rather than returned.
  if (after != 0)
    return fail(ErrorKind::InvalidData, std::string("the root window's ") + name + " is too long");
  return std::optional<X11Property>(std::move(prop));
}

// Gives null when GDK has no default display or runs on another backend such as Wayland. Callers
// must test for that before any Xlib call.
Display* default_xdisplay() {
  gtk_thread().check("an X11 query");
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

}  // namespace

// Entries are never erased, so an id stays valid for the life of the process; the mutex lets any
// thread register a name.
uint32_t register_window_message(std::string_view name) {
  static std::mutex mu;
  static std::map<std::string, uint32_t> ids;
  std::lock_guard lock(mu);
  auto [it, added] = ids.emplace(fold_case(name), 0);
  // The new entry is already counted in size(), hence the minus one: the first name gets 0xC000,
  // the second 0xC001.
  if (added) it->second = 0xC000 + static_cast<uint32_t>(ids.size() - 1);
  return it->second;
}

// Works on values already read and makes no X call itself, so it needs neither a display nor the
// GTK thread.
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
  // Testing for a negative value first keeps the unsigned cast honest. With 8 items there are 2
  // rectangles: desktop 1 starts at item 4, and desktop 2 is refused.
  if (desktop < 0 || static_cast<uint64_t>(desktop) >= items.size() / 4)
    return fail(malformed("no rectangle for desktop " + std::to_string(desktop)));
  const int64_t* r = &items[static_cast<size_t>(desktop) * 4];
  constexpr int64_t kMax = std::numeric_limits<int32_t>::max();
  // Bounding all four values by the int32_t maximum makes the narrowing casts in the returned Rect
  // lossless.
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
  // The atom is created if need be, so a selection nobody has ever named simply has no owner and
  // the answer is false. For screen 0 the name is "_NET_SYSTEM_TRAY_S0".
  Atom selection = XInternAtom(display, name.c_str(), False);
  return XGetSelectionOwner(display, selection) != 0;
}

// ---------------------------------------------------------------------------------------------------
// The tray host's announcement

// A tray host that takes the system-tray selection announces it with a MANAGER client message to the
// root window (sent with StructureNotifyMask); windows hear it as "TaskbarCreated".
namespace {
// Other selection managers send MANAGER too, so the selection atom in data.l[1] must match as
// well, and format 32 is checked before that long is read. The event is passed on in every case,
// leaving GDK's own handling of the root window undisturbed.
GdkFilterReturn root_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const auto* ev = static_cast<const XEvent*>(xevent);
  if (ev->type == ClientMessage && ev->xclient.message_type == core->manager_atom &&
      ev->xclient.format == 32 && static_cast<Atom>(ev->xclient.data.l[1]) == core->tray_selection_atom)
    core->broadcast_message(register_window_message(kTaskbarCreated));
  return GDK_FILTER_CONTINUE;
}
}  // namespace

// Both atoms are stored before the filter is installed, since the filter compares incoming events
// with them. Without an X11 display nothing is installed.
void Core::watch_tray_hosts() {
  main_thread.check("Core::watch_tray_hosts");
  Display* xdisplay = default_xdisplay();
  if (!xdisplay) return;
  manager_atom = XInternAtom(xdisplay, "MANAGER", False);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  tray_selection_atom = XInternAtom(xdisplay, selection.c_str(), False);
  GdkWindow* root = gdk_get_default_root_window();
  // Setting the events replaces the whole mask, so the present one is read and extended; otherwise
  // events already selected on the root window would stop arriving.
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
  gdk_window_add_filter(root, root_filter, this);
}

// GDK finds the filter by the pair of function and data, so both must equal those given when it
// was added. The filter holds a bare pointer to this Core and must be removed before the Core is
// destroyed.
void Core::unwatch_tray_hosts() {
  main_thread.check("Core::unwatch_tray_hosts");
  if (manager_atom) gdk_window_remove_filter(gdk_get_default_root_window(), root_filter, this);
}

// ---------------------------------------------------------------------------------------------------
// App handle: monitors, pointer, work area, tray host

namespace {
// GDK reports geometry in application pixels, and multiplying by the scale gives physical ones:
// 1280x720 at scale 2 becomes 2560x1440.
Monitor monitor_info(GdkMonitor* m) {
  GdkRectangle g{};
  gdk_monitor_get_geometry(m, &g);
  int s = gdk_monitor_get_scale_factor(m);
  Monitor out;
  const char* model = gdk_monitor_get_model(m);
  out.name = model ? model : "";
  out.x = g.x * s;
  out.y = g.y * s;
  out.width = static_cast<uint32_t>(g.width * s);
  out.height = static_cast<uint32_t>(g.height * s);
  out.scale_factor = s;
  return out;
}
}  // namespace

Result<std::optional<Monitor>> AppHandle::primary_monitor() const {
  return core_->on_main([]() -> Result<std::optional<Monitor>> {
    GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
    // A display may have no primary monitor; that is an empty result, not an error.
    if (!m) return std::optional<Monitor>{};
    return std::optional<Monitor>(monitor_info(m));
  });
}

Result<std::vector<Monitor>> AppHandle::available_monitors() const {
  return core_->on_main([]() -> Result<std::vector<Monitor>> {
    GdkDisplay* d = gdk_display_get_default();
    std::vector<Monitor> out;
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
      out.push_back(monitor_info(gdk_display_get_monitor(d, i)));
    return out;
  });
}

// The right and bottom edges are exclusive, so neighbours never both claim a point: a monitor at x
// 0 with width 1920 holds 1919.5 but not 1920. Where monitors overlap, the first in GDK's order
// wins.
Result<std::optional<Monitor>> AppHandle::monitor_from_point(double x, double y) const {
  ASSIGN_OR_RETURN(auto all, available_monitors());
  for (const auto& m : all) {
    if (x >= m.x && y >= m.y && x < double(m.x) + m.width && y < double(m.y) + m.height)
      return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>{};
}

Result<PhysicalPosition> AppHandle::cursor_position() const {
  return core_->on_main([]() -> Result<PhysicalPosition> {
    GdkDisplay* d = gdk_display_get_default();
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(d));
    if (!pointer) return fail(ErrorKind::Unavailable, "no pointer device");
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, nullptr, &x, &y);
    // The lookup takes the unscaled position, as GDK expects; only the result is scaled. At scale
    // 2, a pointer at (700.5, 300) is returned as (1401, 600).
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, int(x), int(y));
    int s = m ? gdk_monitor_get_scale_factor(m) : 1;
    return PhysicalPosition{x * s, y * s};
  });
}

// The cursor and the monitor rectangles are both in physical pixels, so they can be compared
// directly.
Result<std::optional<Monitor>> AppHandle::monitor_at_cursor() const {
  ASSIGN_OR_RETURN(PhysicalPosition cursor, cursor_position());
  return monitor_from_point(cursor.x, cursor.y);
}

Result<Rect> AppHandle::work_area() const {
  // The namespace is spelled out because the bare name would find this method instead of the free
  // function.
  return core_->on_main([] { return webapp::work_area(); });
}

Result<bool> AppHandle::tray_host_present() const {
  return core_->on_main([] { return webapp::tray_host_present(); });
}

}  // namespace tolvane::webapp
