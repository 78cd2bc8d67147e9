// Tray icons: GtkStatusIcon, the XEmbed icon that X11 tray hosts embed.
#include "webapp/internal.h"

// GtkStatusIcon is deprecated in GTK 3 but is the XEmbed tray icon that X11 tray hosts embed.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tolvane::webapp {

namespace {

MouseButton button_of(guint b) {
  switch (b) {
    case 1:
      return MouseButton::Left;
    case 2:
      return MouseButton::Middle;
    case 3:
      return MouseButton::Right;
    default:
      return MouseButton::Other;
  }
}

// Turns a GDK button event into a TrayEvent and hands it to the entry's handler. TRUE is returned
// in each case, which ends GTK's own handling of the event.
gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
  auto* entry = static_cast<TrayIcon::Entry*>(data);
  if (!entry->handler) return TRUE;
  TrayEvent out;
  out.id = entry->id;
  out.button = button_of(ev->button);
  // GDK reports the pointer in logical pixels, while the event carries physical ones: 700 at a
  // scale factor of 2 becomes 1400. Without a monitor the scale is taken as 1.
  GdkMonitor* m =
      gdk_display_get_monitor_at_point(gdk_display_get_default(), int(ev->x_root), int(ev->y_root));
  int s = m ? gdk_monitor_get_scale_factor(m) : 1;
  out.position = PhysicalPosition{ev->x_root * s, ev->y_root * s};
  switch (ev->type) {
    case GDK_BUTTON_PRESS:
      out.kind = TrayEvent::Kind::Click;
      out.state = ButtonState::Pressed;
      break;
    case GDK_BUTTON_RELEASE:
      out.kind = TrayEvent::Kind::Click;
      out.state = ButtonState::Released;
      break;
    // GDK sends this in addition to the ordinary second press, so a handler sees Click events
    // around the DoubleClick.
    case GDK_2BUTTON_PRESS:
      out.kind = TrayEvent::Kind::DoubleClick;
      out.state = ButtonState::Pressed;
      break;
    default:
      return TRUE;
  }
  // The handler may remove this very icon: run a copy, so that it outlives the entry.
  TrayEventHandler handler = entry->handler;
  handler(entry->core->handle(), out);
  return TRUE;
}

// Safe to repeat: a null icon marks an entry whose icon is gone, and the TrayIcon methods test for
// it. The signals go first, because they carry the entry's address and something else might still
// hold a reference to the icon.
void destroy_status_icon(TrayIcon::Entry& entry) {
  gtk_thread().check("destroying a tray icon");
  if (!entry.icon) return;
  g_signal_handlers_disconnect_by_data(entry.icon, &entry);
  gtk_status_icon_set_visible(entry.icon, FALSE);
  g_object_unref(entry.icon);
  entry.icon = nullptr;
}

}  // namespace

// Input is checked on the calling thread; the GTK work runs through on_main on a copy of the
// builder. An existing icon with the same id is removed first, and handles to it then report
// NotFound.
Result<TrayIcon> TrayIconBuilder::build(const AppHandle& app) const {
  if (id_.empty()) return fail(ErrorKind::InvalidInput, "a tray icon needs an id");
  if (icon_ && !image_ok(*icon_))
    return fail(ErrorKind::InvalidInput, "the tray image does not match its size");
  auto core = app.core_;
  return core->on_main([core, b = *this]() -> Result<TrayIcon> {
    core->main_thread.check("TrayIconBuilder::build");
    (void)core->handle().remove_tray_by_id(b.id_);
    auto entry = std::make_shared<TrayIcon::Entry>();
    entry->id = b.id_;
    entry->handler = b.handler_;
    // A plain pointer, because core->trays owns the entry and an owning pointer back would keep
    // both alive.
    entry->core = core.get();
    entry->icon = gtk_status_icon_new();
    if (b.icon_) gtk_status_icon_set_from_pixbuf(entry->icon, pixbuf_from(*b.icon_).get());
    if (b.tooltip_) gtk_status_icon_set_tooltip_text(entry->icon, b.tooltip_->c_str());
    gtk_status_icon_set_title(entry->icon, core->config.identity.product_name.c_str());
    // GTK gets the bare address of the entry. It stays valid because the map shares ownership
    // until removal, and removal disconnects the signals before it lets go.
    g_signal_connect(entry->icon, "button-press-event", G_CALLBACK(on_tray_button), entry.get());
    g_signal_connect(entry->icon, "button-release-event", G_CALLBACK(on_tray_button), entry.get());
    gtk_status_icon_set_visible(entry->icon, TRUE);
    {
      // The lock covers the map alone, not the GTK calls before it.
      std::lock_guard lock(core->trays_mu);
      core->trays[b.id_] = entry;
    }
    return TrayIcon(core, entry, b.id_);
  });
}

namespace {
Error tray_gone(const std::string& id) {
  return Error(ErrorKind::NotFound, "tray icon \"" + id + "\" was removed");
}
}  // namespace

// An empty image clears the icon. The size check comes before the switch to the main thread, so a
// bad image is refused even when the icon is already gone.
Status TrayIcon::set_icon(std::optional<RgbaImage> image) const {
  if (image && !image_ok(*image))
    return fail(ErrorKind::InvalidInput, "the tray image does not match its size");
  return core_->on_main([e = entry_, image = std::move(image)]() -> Status {
    if (!e->icon) return fail(tray_gone(e->id));
    // The temporary pixbuf lives to the end of this statement, and GTK takes its own reference
    // within the call.
    gtk_status_icon_set_from_pixbuf(e->icon, image ? pixbuf_from(*image).get() : nullptr);
    return {};
  });
}

Status TrayIcon::set_tooltip(std::optional<std::string> text) const {
  return core_->on_main([e = entry_, text = std::move(text)]() -> Status {
    if (!e->icon) return fail(tray_gone(e->id));
    gtk_status_icon_set_tooltip_text(e->icon, text ? text->c_str() : nullptr);
    return {};
  });
}

Status TrayIcon::set_visible(bool visible) const {
  return core_->on_main([e = entry_, visible]() -> Status {
    if (!e->icon) return fail(tray_gone(e->id));
    gtk_status_icon_set_visible(e->icon, visible);
    return {};
  });
}

// An empty optional means that the icon has no usable place yet, an error that it was removed. The
// result is in physical pixels: a 24x24 icon at 600,400 with a scale factor of 2 gives 1200,800
// and 48x48.
Result<std::optional<Rect>> TrayIcon::rect() const {
  return core_->on_main([e = entry_]() -> Result<std::optional<Rect>> {
    if (!e->icon) return fail(tray_gone(e->id));
    // Before a tray host embeds the icon GTK reports a made-up 1x1 rectangle.
    if (!gtk_status_icon_is_embedded(e->icon)) return std::optional<Rect>{};
    GdkRectangle area{};
    if (!gtk_status_icon_get_geometry(e->icon, nullptr, &area, nullptr) || area.width <= 1 ||
        area.height <= 1)
      return std::optional<Rect>{};
    GdkMonitor* m = gdk_display_get_monitor_at_point(gdk_display_get_default(), area.x, area.y);
    int s = m ? gdk_monitor_get_scale_factor(m) : 1;
    return std::optional<Rect>(Rect{area.x * s, area.y * s, static_cast<uint32_t>(area.width * s),
                                    static_cast<uint32_t>(area.height * s)});
  });
}

// ---------------------------------------------------------------------------------------------------
// App handle: tray icons

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  std::lock_guard lock(core_->trays_mu);
  auto it = core_->trays.find(id);
  if (it == core_->trays.end()) return std::nullopt;
  return TrayIcon(core_, it->second, it->first);
}

// Takes the entry out of the map under the lock and destroys the icon after releasing it. Waiting
// for the main thread with the lock held could deadlock, since build takes the same lock there.
// The returned handle still knows its id, but its setters report NotFound.
std::optional<TrayIcon> AppHandle::remove_tray_by_id(std::string_view id) const {
  std::shared_ptr<TrayIcon::Entry> entry;
  {
    std::lock_guard lock(core_->trays_mu);
    auto it = core_->trays.find(id);
    if (it == core_->trays.end()) return std::nullopt;
    entry = it->second;
    core_->trays.erase(it);
  }
  (void)core_->on_main([entry]() -> Status {
    destroy_status_icon(*entry);
    return {};
  });
  return TrayIcon(core_, entry, std::string(id));
}

Result<std::chrono::milliseconds> AppHandle::double_click_time() const {
  return core_->on_main([]() -> Result<std::chrono::milliseconds> {
    // The 400 stands if GTK does not fill in the value; a negative setting is raised to 0 below.
    gint ms = 400;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &ms, nullptr);
    return std::chrono::milliseconds(std::max(ms, 0));
  });
}

// Empties the map under the lock, then destroys the icons without it. Handles that others still
// hold keep their entry alive and find its icon null.
void Core::destroy_all_trays() {
  main_thread.check("Core::destroy_all_trays");
  std::vector<std::shared_ptr<TrayIcon::Entry>> all;
  {
    std::lock_guard lock(trays_mu);
    for (auto& [id, entry] : trays)
      all.push_back(entry);
    trays.clear();
  }
  for (auto& t : all)
    destroy_status_icon(*t);
}

}  // namespace tolvane::webapp
