// The App's windows: each a WebViewWindow on the app's web context, loading the app's origin, with the
// page bridge; the asset scheme; the Window handle.
#include <libsoup/soup.h>

#include <cmath>

#include "tracing/tracing.h"
#include "webapp/bridge.h"
#include "webapp/internal.h"
#include "webapp/shell.h"

namespace tolvane::webapp {

namespace {

// Gives an App its windows: pages load from the asset callback through a custom scheme, send
// messages that go to the router, and receive scripts and replies in return. A window is known by
// its label, and closures and handles carry that label and look the entry up again when they run,
// so one that outlives its window finds nothing. The window map and the message handlers in its
// entries are guarded by windows_mu, while GTK and WebKit objects are used on the main thread,
// with work from other threads posted there. The scheme has to be registered before the first
// window loads its page. Destruction takes the entry out of the map, clears the page's state and
// may end the main loop.
constexpr const char* kMessageChannel = "app";

// Both outcomes finish the request with a response: an asset with its own type and headers, or an
// empty 404. The 404 covers a foreign address, an asset the callback does not have and a callback
// that threw.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  core->main_thread.check("serving an asset");
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  // An address outside the app's origin never reaches the asset callback. An empty or null path is
  // asked for as "/", so the callback decides what the root page is.
  if (uri && is_app_uri(uri)) {
    try {
      asset = core->config.assets(path && *path ? path : "/");
    } catch (const std::exception&) {
      // The caller is WebKit's C code, through which a C++ exception must not pass, so a throwing
      // callback counts as a missing asset.
      asset.reset();
    }
  }
  GObjectRef<GInputStream> stream;
  gint64 length = 0;
  if (asset) {
    // g_bytes_new copies the data. WebKit may read the stream after this function has returned,
    // when the local asset is gone, and the stream keeps its own reference to the copy.
    const UniqueHandle<GBytes, g_bytes_unref> bytes(g_bytes_new(asset->bytes.data(), asset->bytes.size()));
    stream.reset(g_memory_input_stream_new_from_bytes(bytes.get()));
    length = static_cast<gint64>(asset->bytes.size());
  } else {
    stream.reset(g_memory_input_stream_new());
  }
  const GObjectRef<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(stream.get(), length));
  // The response takes these headers over.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset) {
    webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
    for (const auto& [name, value] : asset->headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
  } else {
    webkit_uri_scheme_response_set_status(response.get(), 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
  }
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Answers one page message on the main thread, whichever thread the command answered on. The WebKit
// objects are released there too: the last reference to a responder may go on a worker.
ReplyFn reply_on_main(Core* core, WebKitScriptMessageReply* reply, JSCContext* context) {
  // Owned by no destructor: the job adopts them on the main thread.
  struct Held {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
  };
  // The extra references keep both objects alive after WebKit's callback returns, since a command
  // may answer much later. The shared pointer keeps the returned function copyable while its
  // copies share one set of references.
  auto held = std::make_shared<std::optional<Held>>(
      Held{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(context))});
  return [core, held](bool ok, std::string text) {
    // Takes the references out of the shared slot, so exactly one job owns them. The reply
    // function may therefore be called once at most: a second call would find the slot empty and
    // has nothing to dereference.
    auto job = [h = *std::exchange(*held, std::nullopt), ok, text = std::move(text)] {
      // Adopts the references without adding new ones; they are dropped when the job ends, on the
      // main thread.
      const UniqueHandle<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply(h.reply);
      const GObjectRef<JSCContext> context(h.context);
      if (ok) {
        const GObjectRef<JSCValue> v(jsc_value_new_string(context.get(), text.c_str()));
        webkit_script_message_reply_return_value(reply.get(), v.get());
      } else {
        webkit_script_message_reply_return_error_message(reply.get(), text.c_str());
      }
    };
    // An answer given on the main thread goes out at once; one from a worker is queued for the
    // main loop.
    if (core->main_thread.here()) {
      job();
    } else {
      // After the loop has ended nothing waits for the answer; the references are left to the process's end.
      (void)core->post(std::move(job));
    }
  };
}

}  // namespace

// Marks the scheme as secure, so pages on it count as a secure context, and as open to CORS
// requests. The context keeps a bare pointer to `core` for serve_asset, so `core` must outlive the
// requests made through it.
void register_asset_scheme(Core& core) {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core.web_context);
  const std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(core.web_context, scheme.c_str(), serve_asset, &core, nullptr);
}

// Returns a shared reference, so the entry stays valid for the caller even if the window leaves
// the map once the lock is released. Null for an unknown label.
std::shared_ptr<WindowEntry> Core::window_entry(std::string_view label) {
  std::lock_guard lock(windows_mu);
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second;
}

// A failure is logged and not returned, and leaves no entry in the map. The caller must be on the
// main thread.
void Core::create_window(const WindowConfig& wc) {
  main_thread.check("Core::create_window");
  WebViewOptions options;
  options.document_start_scripts.push_back(bridge_script());
  if (shell_plugin) options.document_start_scripts.push_back(shell_link_script());
  options.allow_navigation = [](std::string_view uri) { return is_app_uri(uri); };
  // The closures below outlive this call and so capture a copy of the label, not the caller's
  // `wc`.
  const std::string label = wc.label;
  // A new document starts without the listeners and the resources of the one before.
  options.on_load_committed = [this, label](std::string_view) {
    router->bus().page_forget(label);
    images.drop_window(label);
  };
  options.on_destroyed = [this, label] { window_destroyed(label); };

  // Unlike the plain message handlers of WebViewOptions, this channel hands over a reply object,
  // so the page's promise settles with the command's result or error.
  ReplyChannel channel{kMessageChannel, [this, label](JSCValue* value, WebKitScriptMessageReply* reply) {
                         Responder responder(reply_on_main(this, reply, jsc_value_get_context(value)));
                         std::optional<std::string> text;
                         // A value that is not a string leaves `text` unset, and the router still
                         // gets the message, with a responder to answer it. For a string, the copy
                         // is made before GFreed releases the C string.
                         if (jsc_value_is_string(value))
                           text = GFreed<char>(jsc_value_to_string(value)).get();
                         // The entry is looked up per message because it does not exist yet when
                         // this closure is made. If the window has gone meanwhile, the page
                         // address passed on is empty.
                         auto entry = window_entry(label);
                         std::string page = entry && entry->webview ? entry->webview->uri() : "";
                         router->handle(label, page, std::move(text), std::move(responder));
                       }};
  std::vector<ReplyChannel> channels;
  channels.push_back(std::move(channel));
  auto webview =
      create_web_view(wc, std::move(options), web_context, config.identity.product_name, std::move(channels));
  if (!webview) {
    TLOG_ERROR(kTarget, "cannot create window \"{}\": {}", wc.label, webview.error());
    return;
  }
  auto entry = std::make_shared<WindowEntry>();
  entry->config = wc;
  entry->webview = std::move(*webview);
  WebViewWindow& w = *entry->webview;
  {
    // The entry must be in the map before the load starts, as messages from the page are matched
    // to their window through it. The lock ends before load_uri, so nothing WebKit calls from
    // there runs under it.
    std::lock_guard lock(windows_mu);
    windows[wc.label] = entry;
  }
  // Strips leading slashes so that exactly one follows the origin: "/a.html" and "//a.html" both
  // load origin + "/a.html", and an empty url loads origin + "/".
  std::string url = wc.url;
  while (!url.empty() && url.front() == '/')
    url.erase(0, 1);
  w.load_uri(std::string(kAppOrigin) + "/" + url);
  if (wc.visible) w.show();
}

void Core::window_destroyed(const std::string& label) {
  main_thread.check("Core::window_destroyed");
  // Holds the entry past the locked block, so that erasing it from the map does not destroy it
  // while windows_mu is held.
  std::shared_ptr<WindowEntry> entry;
  bool last = false;
  {
    std::lock_guard lock(windows_mu);
    auto it = windows.find(label);
    if (it != windows.end()) {
      entry = it->second;
      windows.erase(it);
    }
    last = windows.empty();
  }
  router->bus().page_forget(label);
  images.drop_window(label);
  // Moving the view out leaves a null `webview` for anyone still holding the entry, which is why
  // lookups test the entry and then its view.
  if (entry) {
    // Released after this signal has returned; its GTK objects are gone already.
    std::shared_ptr<WebViewWindow> gone(std::move(entry->webview));
    (void)post([gone] {});
  }
  // Applies when the map is empty, exit_on_last is set and the loop still runs. The callback hears
  // ExitRequested before the loop is told to quit, and it cannot stop the exit from here.
  if (last && exit_on_last && loop && g_main_loop_is_running(loop.get())) {
    if (callback) callback(handle(), RunEvent::ExitRequested);
    exit_code = 0;
    g_main_loop_quit(loop.get());
  }
}

// Success means the script was queued, not that it ran. With no targets nothing is posted, but a
// closed loop is still reported as unavailable.
Status Core::deliver(std::vector<std::string> targets, std::string script) {
  // An event no page listens to wakes nothing.
  if (targets.empty()) return loop_closed() ? fail(unavailable()) : Status{};
  return post([this, targets = std::move(targets), script = std::move(script)] {
    for (const auto& label : targets) {
      // Looked up when the job runs, so a window closed since the call is skipped and the other
      // targets still get the script.
      auto entry = window_entry(label);
      WebKitWebView* view = entry && entry->webview ? web_view_of(*entry->webview) : nullptr;
      if (!view) continue;
      // No completion callback is given, so an error thrown by the script is not reported to the
      // sender.
      webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                          nullptr, nullptr, nullptr, nullptr);
    }
  });
}

void Core::broadcast_message(uint32_t message) {
  main_thread.check("Core::broadcast_message");
  // Handlers are copied under the lock and called after it is released, because a handler may add
  // or remove handlers, which takes windows_mu again. A handler removed during the broadcast may
  // still be called from the copy.
  std::vector<WindowMessageHandler> handlers;
  {
    std::lock_guard lock(windows_mu);
    for (auto& [label, entry] : windows)
      for (auto& [id, handler] : entry->message_handlers)
        handlers.push_back(handler);
  }
  for (auto& h : handlers)
    h(message);
}

// ---------------------------------------------------------------------------------------------------
// App handle: windows

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  // The check holds for this moment; the handle stores just the label, and the window may close
  // before it is used.
  if (!core_->window_entry(label)) return std::nullopt;
  return Window(core_, std::string(label));
}

std::vector<Window> AppHandle::windows() const {
  std::vector<Window> out;
  std::lock_guard lock(core_->windows_mu);
  for (auto& [label, entry] : core_->windows)
    out.push_back(Window(core_, label));
  return out;
}

// ---------------------------------------------------------------------------------------------------
// Window handle

Result<bool> Window::is_visible() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Result<bool> { return e.webview->is_visible(); });
}

Result<bool> Window::is_minimized() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Result<bool> {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(gtk_window_of(*e.webview)));
    // Without a GDK window, before the widget is realized, the answer is false.
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Status Window::show() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    e.webview->show();
    return {};
  });
}

Status Window::hide() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    e.webview->hide();
    return {};
  });
}

Status Window::set_focus() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    if (!e.config.focusable) return fail(ErrorKind::Unsupported, "the window cannot take the focus");
    // The time of the event being handled lets the window manager judge whether the focus request
    // follows from user action.
    gtk_window_present_with_time(gtk_window_of(*e.webview), gtk_get_current_event_time());
    return {};
  });
}

Status Window::minimize() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    // This is a request to the window manager, so is_minimized() may still say false right
    // afterwards.
    gtk_window_iconify(gtk_window_of(*e.webview));
    return {};
  });
}

Status Window::unminimize() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    gtk_window_deiconify(gtk_window_of(*e.webview));
    return {};
  });
}

Status Window::set_position(int32_t x, int32_t y) const {
  return core_->with_window(label_, [x, y](WindowEntry& e) -> Status {
    e.webview->move(x, y);
    return {};
  });
}

Status Window::set_size(LogicalSize size) const {
  // The negated comparisons also reject NaN, for which `size.width < 1` would be false and let it
  // through. A width of 0.5 fails, 1 and 32767 pass. Bad input is refused before the window is
  // looked up.
  if (!(size.width >= 1) || !(size.height >= 1) || size.width > G_MAXSHORT || size.height > G_MAXSHORT)
    return fail(ErrorKind::InvalidInput, "invalid window size");
  return core_->with_window(label_, [size](WindowEntry& e) -> Status { return e.webview->resize(size); });
}

Result<PhysicalSize> Window::outer_size() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Result<PhysicalSize> {
    GtkWidget* w = GTK_WIDGET(gtk_window_of(*e.webview));
    GdkWindow* gw = gtk_widget_get_window(w);
    // The frame's extents are meaningful once the window is mapped; before that the content size
    // stands in, without decorations.
    if (gw && gtk_widget_get_mapped(w)) {
      int s = gtk_widget_get_scale_factor(w);
      GdkRectangle r{};
      gdk_window_get_frame_extents(gw, &r);
      // GDK reports logical units, so a frame of 800 by 600 at scale factor 2 gives 1600 by 1200
      // physical pixels.
      return PhysicalSize{static_cast<uint32_t>(r.width * s), static_cast<uint32_t>(r.height * s)};
    }
    return e.webview->size();
  });
}

Result<PhysicalSize> Window::inner_size() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Result<PhysicalSize> { return e.webview->size(); });
}

Result<PhysicalPosition> Window::outer_position() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Result<PhysicalPosition> {
    GtkWidget* w = GTK_WIDGET(gtk_window_of(*e.webview));
    int s = gtk_widget_get_scale_factor(w);
    GdkWindow* gw = gtk_widget_get_window(w);
    if (gw && gtk_widget_get_mapped(w)) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(gw, &r);
      return PhysicalPosition{double(r.x * s), double(r.y * s)};
    }
    // An unmapped window has no frame to measure, so GTK's own idea of the position is used,
    // scaled the same way: x = 100 at factor 2 becomes 200.
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    return PhysicalPosition{double(x * s), double(y * s)};
  });
}

Result<double> Window::scale_factor() const {
  return core_->with_window(label_,
                            [](WindowEntry& e) -> Result<double> { return e.webview->scale_factor(); });
}

Status Window::start_dragging() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    GtkWidget* w = GTK_WIDGET(gtk_window_of(*e.webview));
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gtk_widget_get_display(w)));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // Hands the move to the window manager as a drag with button 1, starting from the pointer's
    // current root position, so the call belongs to a press of that button.
    gtk_window_begin_move_drag(GTK_WINDOW(w), 1, x, y, gtk_get_current_event_time());
    return {};
  });
}

Status Window::close() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    // Acts like the window's close button, so the close request can still be refused, and success
    // here does not mean the window is gone.
    gtk_window_close(gtk_window_of(*e.webview));
    return {};
  });
}

Result<unsigned long> Window::native_handle() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Result<unsigned long> {
    unsigned long xid = e.webview->xid();
    if (!xid) return fail(ErrorKind::Unavailable, "the window has no X11 window");
    return xid;
  });
}

Result<MessageHandlerId> Window::add_message_handler(WindowMessageHandler handler) const {
  auto core = core_;
  return core_->with_window(
      label_, [core, handler = std::move(handler)](WindowEntry& e) mutable -> Result<MessageHandlerId> {
        // The counter belongs to the core, not to the window, so handlers of different windows get
        // different ids.
        MessageHandlerId id = core->next_message_handler++;
        // broadcast_message reads this map under the same lock.
        std::lock_guard lock(core->windows_mu);
        e.message_handlers.emplace(id, std::move(handler));
        return id;
      });
}

Status Window::remove_message_handler(MessageHandlerId id) const {
  auto core = core_;
  return core_->with_window(label_, [core, id](WindowEntry& e) -> Status {
    std::lock_guard lock(core->windows_mu);
    // An id that was already removed, or that belongs to another window, erases nothing and gives
    // NotFound.
    if (e.message_handlers.erase(id) == 0) return fail(ErrorKind::NotFound, "no such message handler");
    return {};
  });
}

// Toggles the maximised state of a window that may be maximised (the drag region's double click).
Status toggle_maximize(Core& core, const std::string& label) {
  return core.with_window(label, [](WindowEntry& e) -> Status {
    // A window that may not be resized or maximised is left as it is, and the call still succeeds,
    // so a double click on its drag region is no error.
    if (!e.config.resizable || !e.config.maximizable) return {};
    GtkWindow* win = gtk_window_of(*e.webview);
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else
      gtk_window_maximize(win);
    return {};
  });
}

}  // namespace tolvane::webapp
