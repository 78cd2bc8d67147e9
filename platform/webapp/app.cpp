#include "webapp/app.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
// Xlib defines these as macros; they clash with our own names.
#undef Status
#undef None
#undef Bool

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "webapp/bridge.h"
#include "webapp/shell.h"

// GtkStatusIcon is deprecated in GTK 3 but is the XEmbed tray icon that X11 tray hosts embed.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace tolvane::webapp {

using json = Json;

namespace {

constexpr const char* kMessageHandler = "app";

std::string app_origin() {
  return std::string(kAppOrigin);
}

bool is_app_uri(std::string_view uri) {
  const std::string origin = app_origin();
  if (uri.substr(0, origin.size()) != origin) return false;
  return uri.size() == origin.size() || uri[origin.size()] == '/';
}

// Event names travel to the page inside JSON, but keeping them to a plain alphabet keeps logs and
// listener tables unambiguous.
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '_' || c == '/' || c == ':';
    if (!ok) return false;
  }
  return true;
}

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

Error unavailable() {
  return Error(ErrorKind::Unavailable, "the event loop is not running");
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Core

struct TrayIcon::Entry {
  std::string id;
  GtkStatusIcon* icon = nullptr;  // main thread only; null once removed
  TrayEventHandler handler;
  Core* core = nullptr;
};

struct WindowEntry {
  WindowConfig config;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::map<int64_t, std::string> page_listeners;  // the page's handler id -> event name
  std::map<MessageHandlerId, WindowMessageHandler> message_handlers;
};

struct Listener {
  std::string event;
  EventHandler handler;
  bool once = false;
};

struct SignalContext {
  Core* core;
  std::string label;
};

struct Responder::State {
  Core* core = nullptr;
  WebKitScriptMessageReply* reply = nullptr;
  JSCContext* context = nullptr;
  std::atomic<bool> answered{false};

  void answer(bool ok, std::string text);
  ~State() { answer(false, "command did not answer"); }
};

struct Core : std::enable_shared_from_this<Core> {
  AppConfig config;
  SetupFn setup;
  CommandDispatcher dispatcher;
  std::map<std::string, std::pair<CommandFn, CommandThread>, std::less<>> commands;
  bool shell_plugin = false;
  std::shared_ptr<FileScope> scope;  // the file-read plugin's; null without it
  std::thread::id main_thread;
  GMainLoop* loop = nullptr;
  WebKitWebContext* web_context = nullptr;
  RunCallback callback;
  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_on_last{true};

  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  bool queue_closed = false;
  bool queue_scheduled = false;

  std::mutex windows_mu;
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows;

  std::mutex trays_mu;
  std::map<std::string, std::shared_ptr<TrayIcon::Entry>, std::less<>> trays;

  std::mutex listeners_mu;
  std::map<ListenerId, Listener> listeners;
  ListenerId next_listener = 1;

  std::mutex state_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;

  std::mutex images_mu;
  std::map<uint64_t, RgbaImage> images;
  uint64_t next_rid = 1;

  MessageHandlerId next_message_handler = 1;  // main thread only
  Atom manager_atom = 0;                      // MANAGER, main thread only
  Atom tray_selection_atom = 0;               // _NET_SYSTEM_TRAY_S<screen>, main thread only

  AppHandle handle() { return AppHandle(shared_from_this()); }
  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // ---- main-thread queue

  Status post(std::function<void()> job) {
    std::lock_guard lock(queue_mu);
    if (queue_closed) return fail(unavailable());
    queue.push_back(std::move(job));
    if (!queue_scheduled) {
      queue_scheduled = true;
      g_idle_add_full(G_PRIORITY_DEFAULT, &Core::drain, this, nullptr);
    }
    return {};
  }

  static gboolean drain(gpointer data) {
    auto* self = static_cast<Core*>(data);
    std::deque<std::function<void()>> jobs;
    {
      std::lock_guard lock(self->queue_mu);
      jobs.swap(self->queue);
      self->queue_scheduled = false;
    }
    for (auto& job : jobs)
      job();
    return G_SOURCE_REMOVE;
  }

  void close_queue() {
    std::deque<std::function<void()>> dropped;
    {
      std::lock_guard lock(queue_mu);
      queue_closed = true;
      dropped.swap(queue);
    }
  }

  bool loop_closed() {
    std::lock_guard lock(queue_mu);
    return queue_closed;
  }

  // Runs `fn` on the main thread and waits for its result.
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (on_main_thread()) {
      if (loop_closed()) return fail(unavailable());
      return fn();
    }
    auto promise = std::make_shared<std::promise<R>>();
    auto future = promise->get_future();
    auto posted = post([promise, fn = std::move(fn)]() mutable { promise->set_value(fn()); });
    if (!posted) return fail(posted.error());
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fail(unavailable());
    }
  }

  // ---- windows

  std::shared_ptr<WindowEntry> window_entry(std::string_view label) {
    std::lock_guard lock(windows_mu);
    auto it = windows.find(label);
    return it == windows.end() ? nullptr : it->second;
  }

  template <class F>
  auto with_window(const std::string& label, F fn) -> decltype(fn(std::declval<WindowEntry&>())) {
    return on_main([this, label, fn = std::move(fn)]() mutable -> decltype(fn(std::declval<WindowEntry&>())) {
      auto entry = window_entry(label);
      if (!entry || !entry->window)
        return fail(ErrorKind::NotFound, "window \"" + label + "\" does not exist");
      return fn(*entry);
    });
  }

  void create_window(const WindowConfig& wc);
  void window_destroyed(const std::string& label);

  // Sends a registered message to the handlers of every window (on the main thread).
  void broadcast_message(uint32_t message) {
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
  static GdkFilterReturn root_filter(GdkXEvent* xevent, GdkEvent*, gpointer data);
  void watch_tray_hosts();
  void unwatch_tray_hosts();

  // ---- events

  Status emit(std::string_view event, const json& payload) {
    if (!valid_event_name(event))
      return fail(ErrorKind::InvalidInput, "invalid event name \"" + std::string(event) + "\"");
    std::vector<EventHandler> native;
    {
      std::lock_guard lock(listeners_mu);
      for (auto it = listeners.begin(); it != listeners.end();) {
        if (it->second.event == event) {
          native.push_back(it->second.handler);
          if (it->second.once) {
            it = listeners.erase(it);
            continue;
          }
        }
        ++it;
      }
    }
    Event ev{std::string(event), payload};
    for (auto& h : native)
      h(ev);

    const json message = {{"event", std::string(event)}, {"payload", payload}};
    std::string script = "window.__app&&window.__app.__dispatch(" +
                         message.dump(-1, ' ', true, json::error_handler_t::replace) + ");";
    return post([this, name = std::string(event), script = std::move(script)] {
      std::vector<std::shared_ptr<WindowEntry>> targets;
      {
        std::lock_guard lock(windows_mu);
        for (auto& [label, entry] : windows)
          targets.push_back(entry);
      }
      for (auto& entry : targets) {
        if (!entry->view) continue;
        bool listening = false;
        for (auto& [id, ev] : entry->page_listeners)
          listening = listening || ev == name;
        if (!listening) continue;
        webkit_web_view_evaluate_javascript(entry->view, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
      }
    });
  }

  ListenerId add_listener(std::string event, EventHandler handler, bool once) {
    std::lock_guard lock(listeners_mu);
    ListenerId id = next_listener++;
    listeners.emplace(id, Listener{std::move(event), std::move(handler), once});
    return id;
  }

  // ---- page messages

  void on_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply);
  Result<json> framework_operation(const std::string& label, const std::string& op, const json& args);
};

void Responder::State::answer(bool ok, std::string text) {
  if (answered.exchange(true)) return;
  auto* r = reply;
  auto* ctx = context;
  auto job = [r, ctx, ok, text = std::move(text)] {
    if (ok) {
      JSCValue* v = jsc_value_new_string(ctx, text.c_str());
      webkit_script_message_reply_return_value(r, v);
      g_object_unref(v);
    } else {
      webkit_script_message_reply_return_error_message(r, text.c_str());
    }
    webkit_script_message_reply_unref(r);
    g_object_unref(ctx);
  };
  if (core->on_main_thread()) {
    job();
  } else {
    (void)core->post(std::move(job));  // the loop has ended: nothing is waiting for the answer any more
  }
}

void Responder::resolve(json result) const {
  state_->answer(true, result.dump(-1, ' ', false, json::error_handler_t::replace));
}

void Responder::reject(std::string error) const {
  state_->answer(false, std::move(error));
}

// ---------------------------------------------------------------------------------------------------
// Windows

namespace {

void pin_size(GtkWindow* w, const WindowConfig& wc, double width, double height) {
  GdkGeometry g{};
  int mask = 0;
  if (!wc.resizable) {
    g.min_width = g.max_width = static_cast<int>(std::lround(width));
    g.min_height = g.max_height = static_cast<int>(std::lround(height));
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else {
    if (wc.min_width || wc.min_height) {
      g.min_width = static_cast<int>(wc.min_width.value_or(0));
      g.min_height = static_cast<int>(wc.min_height.value_or(0));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (wc.max_width || wc.max_height) {
      g.max_width = static_cast<int>(wc.max_width.value_or(G_MAXSHORT));
      g.max_height = static_cast<int>(wc.max_height.value_or(G_MAXSHORT));
      mask |= GDK_HINT_MAX_SIZE;
    }
  }
  gtk_window_set_geometry_hints(w, nullptr, mask ? &g : nullptr, static_cast<GdkWindowHints>(mask));
}

void disable_hidden_page_throttling(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), "HiddenPageDOMTimerThrottling") == 0)
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    if (!uri || !is_app_uri(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* ctx = static_cast<SignalContext*>(data);
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // A new document starts without listeners.
  if (auto entry = ctx->core->window_entry(ctx->label)) entry->page_listeners.clear();
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* ctx = static_cast<SignalContext*>(data);
  ctx->core->on_message(ctx->label, value, reply);
  return TRUE;
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* ctx = static_cast<SignalContext*>(data);
  auto entry = ctx->core->window_entry(ctx->label);
  return entry && !entry->config.closable;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* ctx = static_cast<SignalContext*>(data);
  ctx->core->window_destroyed(ctx->label);
}

void free_context(gpointer data, GClosure*) {
  delete static_cast<SignalContext*>(data);
}

void connect(gpointer instance, const char* signal, GCallback cb, Core* core, const std::string& label) {
  g_signal_connect_data(instance, signal, cb, new SignalContext{core, label}, free_context, GConnectFlags(0));
}

void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* core = static_cast<Core*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  if (uri && is_app_uri(uri)) {
    try {
      asset = core->config.assets(path && *path ? path : "/");
    } catch (const std::exception&) {
      asset.reset();
    }
  }
  GInputStream* stream = nullptr;
  gint64 length = 0;
  if (asset) {
    GBytes* bytes = g_bytes_new(asset->bytes.data(), asset->bytes.size());
    stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    length = static_cast<gint64>(asset->bytes.size());
  } else {
    stream = g_memory_input_stream_new();
  }
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (asset) {
    webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
    for (const auto& [name, value] : asset->headers)
      soup_message_headers_append(headers, name.c_str(), value.c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void Core::create_window(const WindowConfig& wc) {
  auto entry = std::make_shared<WindowEntry>();
  entry->config = wc;
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, (wc.title.empty() ? config.identity.product_name : wc.title).c_str());
  if (wc.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w));
    if (visual) gtk_widget_set_visual(w, visual);
    gtk_widget_set_app_paintable(w, TRUE);
  }
  gtk_window_set_decorated(win, wc.decorations);
  gtk_window_set_default_size(win, static_cast<int>(std::lround(wc.width)),
                              static_cast<int>(std::lround(wc.height)));
  // A non-resizable GtkWindow ignores gtk_window_resize; keep it resizable and pin the size instead.
  gtk_window_set_resizable(win, TRUE);
  pin_size(win, wc, wc.width, wc.height);
  gtk_window_set_skip_taskbar_hint(win, wc.skip_taskbar);
  gtk_window_set_keep_above(win, wc.always_on_top);
  gtk_window_set_keep_below(win, wc.always_on_bottom);
  gtk_window_set_accept_focus(win, wc.focusable);
  gtk_window_set_focus_on_map(win, wc.focus);
  gtk_window_set_deletable(win, wc.closable);
  if (wc.visible_on_all_workspaces) gtk_window_stick(win);
  if (wc.x && wc.y) {
    gtk_window_move(win, static_cast<int>(*wc.x), static_cast<int>(*wc.y));
  } else if (wc.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (wc.maximized) gtk_window_maximize(win);
  if (wc.fullscreen) gtk_window_fullscreen(win);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, wc.devtools);
  webkit_settings_set_enable_javascript(settings, TRUE);
  if (wc.user_agent) webkit_settings_set_user_agent(settings, wc.user_agent->c_str());
  disable_hidden_page_throttling(settings);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  if (shell_plugin) {
    script = webkit_user_script_new(shell_link_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
  }
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kMessageHandler, nullptr);
  connect(ucm, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
          G_CALLBACK(on_script_message), this, wc.label);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                            "user-content-manager", ucm, "settings", settings, nullptr));
  g_object_unref(ucm);
  g_object_unref(settings);
  if (wc.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "create", G_CALLBACK(on_create), nullptr);
  connect(view, "load-changed", G_CALLBACK(on_load_changed), this, wc.label);
  connect(w, "delete-event", G_CALLBACK(on_delete), this, wc.label);
  connect(w, "destroy", G_CALLBACK(on_destroy), this, wc.label);

  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_realize(w);
  entry->window = w;
  entry->view = view;
  {
    std::lock_guard lock(windows_mu);
    windows[wc.label] = entry;
  }
  std::string url = wc.url;
  while (!url.empty() && url.front() == '/')
    url.erase(0, 1);
  webkit_web_view_load_uri(view, (app_origin() + "/" + url).c_str());
  if (wc.visible) gtk_widget_show(w);
}

void Core::window_destroyed(const std::string& label) {
  bool last = false;
  {
    std::lock_guard lock(windows_mu);
    auto it = windows.find(label);
    if (it != windows.end()) {
      it->second->window = nullptr;
      it->second->view = nullptr;
      windows.erase(it);
    }
    last = windows.empty();
  }
  if (last && exit_on_last && loop && g_main_loop_is_running(loop)) {
    if (callback) callback(handle(), RunEvent::ExitRequested);
    exit_code = 0;
    g_main_loop_quit(loop);
  }
}

// A tray host that takes the system-tray selection announces it with a MANAGER client message to the
// root window (sent with StructureNotifyMask); windows hear it as "TaskbarCreated".
GdkFilterReturn Core::root_filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* self = static_cast<Core*>(data);
  const auto* ev = static_cast<const XEvent*>(xevent);
  if (ev->type == ClientMessage && ev->xclient.message_type == self->manager_atom &&
      ev->xclient.format == 32 && static_cast<Atom>(ev->xclient.data.l[1]) == self->tray_selection_atom)
    self->broadcast_message(register_window_message(kTaskbarCreated));
  return GDK_FILTER_CONTINUE;
}

void Core::watch_tray_hosts() {
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return;
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  manager_atom = XInternAtom(xdisplay, "MANAGER", False);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(xdisplay));
  tray_selection_atom = XInternAtom(xdisplay, selection.c_str(), False);
  GdkWindow* root = gdk_get_default_root_window();
  gdk_window_set_events(root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
  gdk_window_add_filter(root, &Core::root_filter, this);
}

void Core::unwatch_tray_hosts() {
  if (manager_atom) gdk_window_remove_filter(gdk_get_default_root_window(), &Core::root_filter, this);
}

// ---------------------------------------------------------------------------------------------------
// Page messages

void Core::on_message(const std::string& label, JSCValue* value, WebKitScriptMessageReply* reply) {
  auto state = std::make_shared<Responder::State>();
  state->core = this;
  state->reply = webkit_script_message_reply_ref(reply);
  state->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  Responder responder(state);
  state.reset();

  auto entry = window_entry(label);
  const char* uri = entry && entry->view ? webkit_web_view_get_uri(entry->view) : nullptr;
  if (!uri || !is_app_uri(uri)) {
    responder.reject("commands are not allowed from this origin");
    return;
  }
  if (!jsc_value_is_string(value)) {
    responder.reject("malformed command message");
    return;
  }
  char* raw = jsc_value_to_string(value);
  json message = json::parse(raw, nullptr, false);
  g_free(raw);
  if (message.is_discarded() || !message.is_object() || !message.contains("cmd") ||
      !message["cmd"].is_string()) {
    responder.reject("malformed command message");
    return;
  }
  std::string cmd = message["cmd"].get<std::string>();
  json args = message.contains("args") ? message["args"] : json::object();
  if (args.is_null()) args = json::object();
  if (!args.is_object()) {
    responder.reject("invalid args for command " + cmd + ": expected an object");
    return;
  }

  if (cmd.find(':') != std::string::npos) {
    if (!grants_allow(config.capabilities, label, cmd)) {
      responder.reject("command " + cmd + " not allowed on window \"" + label + "\"");
      return;
    }
    auto result = framework_operation(label, cmd, args);
    if (result)
      responder.resolve(std::move(*result));
    else
      responder.reject(result.error().chain());
    return;
  }

  Invocation inv{cmd, std::move(args), label, handle(), responder};
  auto run_named = [](const CommandFn& fn, const Invocation& inv) {
    Result<json> r = fail("command failed");
    try {
      r = fn(inv);
    } catch (const std::exception& e) {
      r = fail(e.what());
    }
    if (r)
      inv.responder.resolve(std::move(*r));
    else
      inv.responder.reject(r.error().display());
  };
  if (auto it = commands.find(cmd); it != commands.end()) {
    if (it->second.second == CommandThread::Main) {
      run_named(it->second.first, inv);
    } else {
      CommandFn fn = it->second.first;
      handle().spawn([fn, inv, run_named] { run_named(fn, inv); });
    }
    return;
  }
  bool handled = false;
  if (dispatcher) {
    try {
      handled = dispatcher(inv);
    } catch (const std::exception& e) {
      responder.reject(e.what());
      return;
    }
  }
  if (!handled) responder.reject("command " + cmd + " not found");
}

Result<json> Core::framework_operation(const std::string& label, const std::string& op, const json& args) {
  Invocation inv{op, args, label, handle(), Responder(nullptr)};
  auto self_window = [&]() -> Result<Window> {
    auto w = handle().get_window(label);
    if (!w) return fail(ErrorKind::NotFound, "window \"" + label + "\" does not exist");
    return *w;
  };
  auto tray_of = [&]() -> Result<TrayIcon> {
    auto id = arg<std::string>(inv, "id");
    if (!id) return fail(id.error());
    auto tray = handle().tray_by_id(*id);
    if (!tray) return fail(ErrorKind::NotFound, "tray icon \"" + *id + "\" not found");
    return *tray;
  };

  if (op == "event:listen" || op == "event:unlisten") {
    auto event = arg<std::string>(inv, "event");
    if (!event) return fail(event.error());
    auto handler = arg<int64_t>(inv, "handler");
    if (!handler) return fail(handler.error());
    if (!valid_event_name(*event))
      return fail(ErrorKind::InvalidInput, "invalid event name \"" + *event + "\"");
    auto entry = window_entry(label);
    if (!entry) return fail(ErrorKind::NotFound, "window \"" + label + "\" does not exist");
    if (op == "event:listen") {
      entry->page_listeners[*handler] = *event;
      return *handler;
    }
    entry->page_listeners.erase(*handler);
    return nullptr;
  }
  if (op == "event:emit") {
    auto event = arg<std::string>(inv, "event");
    if (!event) return fail(event.error());
    json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    auto st = emit(*event, payload);
    if (!st) return fail(st.error());
    return nullptr;
  }
  if (op == "tray:get_by_id") {
    auto id = arg<std::string>(inv, "id");
    if (!id) return fail(id.error());
    if (handle().tray_by_id(*id)) return *id;
    return nullptr;
  }
  if (op == "tray:set_icon") {
    auto tray = tray_of();
    if (!tray) return fail(tray.error());
    std::optional<RgbaImage> image;
    if (args.contains("rid") && !args["rid"].is_null()) {
      auto rid = arg<uint64_t>(inv, "rid");
      if (!rid) return fail(rid.error());
      std::lock_guard lock(images_mu);
      auto it = images.find(*rid);
      if (it == images.end()) return fail(ErrorKind::NotFound, "image resource not found");
      image = it->second;
    }
    auto st = tray->set_icon(std::move(image));
    if (!st) return fail(st.error());
    return nullptr;
  }
  if (op == "tray:set_tooltip") {
    auto tray = tray_of();
    if (!tray) return fail(tray.error());
    std::optional<std::string> text;
    if (args.contains("tooltip") && !args["tooltip"].is_null()) {
      auto t = arg<std::string>(inv, "tooltip");
      if (!t) return fail(t.error());
      text = *t;
    }
    auto st = tray->set_tooltip(std::move(text));
    if (!st) return fail(st.error());
    return nullptr;
  }
  if (op == "image:from_bytes") {
    auto bytes = arg<std::vector<uint8_t>>(inv, "bytes");
    if (!bytes) return fail(bytes.error());
    auto image = decode_image(*bytes);
    if (!image) return fail(image.error());
    std::lock_guard lock(images_mu);
    uint64_t rid = next_rid++;
    json out = {{"rid", rid}, {"width", image->width}, {"height", image->height}};
    images.emplace(rid, std::move(*image));
    return out;
  }
  if (op == "shell:open" && shell_plugin) {
    auto url = arg<std::string>(inv, "path");
    if (!url) return fail(url.error());
    if (args.contains("with") && !args["with"].is_null())
      return fail(ErrorKind::Unsupported, "opening with a chosen program is not supported");
    auto st = open_url(*url);
    if (!st) return fail(st.error());
    return nullptr;
  }
  if (op == "fs:read_file" && scope) {
    auto path = arg<std::string>(inv, "path");
    if (!path) return fail(path.error());
    auto bytes = scope->read_file(*path);
    if (!bytes) return fail(bytes.error());
    return json(std::move(*bytes));
  }
  if (op == "window:hide" || op == "window:minimize" || op == "window:start_dragging" ||
      op == "window:internal_toggle_maximize") {
    auto w = self_window();
    if (!w) return fail(w.error());
    Status st;
    if (op == "window:hide") {
      st = w->hide();
    } else if (op == "window:minimize") {
      st = w->minimize();
    } else if (op == "window:start_dragging") {
      st = w->start_dragging();
    } else {
      st = with_window(label, [](WindowEntry& e) -> Status {
        if (!e.config.resizable || !e.config.maximizable) return {};
        GtkWindow* win = GTK_WINDOW(e.window);
        if (gtk_window_is_maximized(win))
          gtk_window_unmaximize(win);
        else
          gtk_window_maximize(win);
        return {};
      });
    }
    if (!st) return fail(st.error());
    return nullptr;
  }
  return fail(ErrorKind::Unsupported, "command " + op + " not found");
}

// ---------------------------------------------------------------------------------------------------
// Window handle

Result<bool> Window::is_visible() const {
  return core_->with_window(label_,
                            [](WindowEntry& e) -> Result<bool> { return gtk_widget_get_visible(e.window); });
}

Result<bool> Window::is_minimized() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Result<bool> {
    GdkWindow* gw = gtk_widget_get_window(e.window);
    return gw && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0;
  });
}

Status Window::show() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    gtk_widget_show(e.window);
    return {};
  });
}

Status Window::hide() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    gtk_widget_hide(e.window);
    return {};
  });
}

Status Window::set_focus() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    if (!e.config.focusable) return fail(ErrorKind::Unsupported, "the window cannot take the focus");
    gtk_window_present_with_time(GTK_WINDOW(e.window), gtk_get_current_event_time());
    return {};
  });
}

Status Window::minimize() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    gtk_window_iconify(GTK_WINDOW(e.window));
    return {};
  });
}

Status Window::unminimize() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    gtk_window_deiconify(GTK_WINDOW(e.window));
    return {};
  });
}

Status Window::set_position(int32_t x, int32_t y) const {
  return core_->with_window(label_, [x, y](WindowEntry& e) -> Status {
    int s = gtk_widget_get_scale_factor(e.window);
    gtk_window_move(GTK_WINDOW(e.window), x / s, y / s);
    return {};
  });
}

Status Window::set_size(LogicalSize size) const {
  if (!(size.width >= 1) || !(size.height >= 1) || size.width > G_MAXSHORT || size.height > G_MAXSHORT)
    return fail(ErrorKind::InvalidInput, "invalid window size");
  return core_->with_window(label_, [size](WindowEntry& e) -> Status {
    GtkWindow* win = GTK_WINDOW(e.window);
    pin_size(win, e.config, size.width, size.height);
    gtk_window_resize(win, static_cast<int>(std::lround(size.width)),
                      static_cast<int>(std::lround(size.height)));
    return {};
  });
}

Result<PhysicalSize> Window::outer_size() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Result<PhysicalSize> {
    int s = gtk_widget_get_scale_factor(e.window);
    GdkWindow* gw = gtk_widget_get_window(e.window);
    if (gw && gtk_widget_get_mapped(e.window)) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(gw, &r);
      return PhysicalSize{static_cast<uint32_t>(r.width * s), static_cast<uint32_t>(r.height * s)};
    }
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(e.window), &w, &h);
    return PhysicalSize{static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
  });
}

Result<PhysicalSize> Window::inner_size() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Result<PhysicalSize> {
    int s = gtk_widget_get_scale_factor(e.window);
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(e.window), &w, &h);
    return PhysicalSize{static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
  });
}

Result<PhysicalPosition> Window::outer_position() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Result<PhysicalPosition> {
    int s = gtk_widget_get_scale_factor(e.window);
    GdkWindow* gw = gtk_widget_get_window(e.window);
    if (gw && gtk_widget_get_mapped(e.window)) {
      GdkRectangle r{};
      gdk_window_get_frame_extents(gw, &r);
      return PhysicalPosition{double(r.x * s), double(r.y * s)};
    }
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(e.window), &x, &y);
    return PhysicalPosition{double(x * s), double(y * s)};
  });
}

Result<double> Window::scale_factor() const {
  return core_->with_window(
      label_, [](WindowEntry& e) -> Result<double> { return gtk_widget_get_scale_factor(e.window); });
}

Status Window::start_dragging() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    GdkDisplay* display = gtk_widget_get_display(e.window);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(e.window), 1, x, y, gtk_get_current_event_time());
    return {};
  });
}

Status Window::close() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Status {
    gtk_window_close(GTK_WINDOW(e.window));
    return {};
  });
}

Result<unsigned long> Window::native_handle() const {
  return core_->with_window(label_, [](WindowEntry& e) -> Result<unsigned long> {
    GdkWindow* gw = gtk_widget_get_window(e.window);
    if (!gw || !GDK_IS_X11_WINDOW(gw)) return fail(ErrorKind::Unavailable, "the window has no X11 window");
    return static_cast<unsigned long>(GDK_WINDOW_XID(gw));
  });
}

Result<MessageHandlerId> Window::add_message_handler(WindowMessageHandler handler) const {
  auto core = core_;
  return core_->with_window(
      label_, [core, handler = std::move(handler)](WindowEntry& e) mutable -> Result<MessageHandlerId> {
        MessageHandlerId id = core->next_message_handler++;
        std::lock_guard lock(core->windows_mu);
        e.message_handlers.emplace(id, std::move(handler));
        return id;
      });
}

Status Window::remove_message_handler(MessageHandlerId id) const {
  auto core = core_;
  return core_->with_window(label_, [core, id](WindowEntry& e) -> Status {
    std::lock_guard lock(core->windows_mu);
    if (e.message_handlers.erase(id) == 0) return fail(ErrorKind::NotFound, "no such message handler");
    return {};
  });
}

// ---------------------------------------------------------------------------------------------------
// Tray icons

namespace {

gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* ev, gpointer data) {
  auto* entry = static_cast<TrayIcon::Entry*>(data);
  if (!entry->handler) return TRUE;
  TrayEvent out;
  out.id = entry->id;
  out.button = button_of(ev->button);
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

void destroy_status_icon(TrayIcon::Entry& entry) {
  if (!entry.icon) return;
  g_signal_handlers_disconnect_by_data(entry.icon, &entry);
  gtk_status_icon_set_visible(entry.icon, FALSE);
  g_object_unref(entry.icon);
  entry.icon = nullptr;
}

}  // namespace

Result<TrayIcon> TrayIconBuilder::build(const AppHandle& app) const {
  if (id_.empty()) return fail(ErrorKind::InvalidInput, "a tray icon needs an id");
  if (icon_ && !image_ok(*icon_))
    return fail(ErrorKind::InvalidInput, "the tray image does not match its size");
  auto core = app.core_;
  return core->on_main([core, b = *this]() -> Result<TrayIcon> {
    (void)core->handle().remove_tray_by_id(b.id_);
    auto entry = std::make_shared<TrayIcon::Entry>();
    entry->id = b.id_;
    entry->handler = b.handler_;
    entry->core = core.get();
    entry->icon = gtk_status_icon_new();
    if (b.icon_) {
      GdkPixbuf* pb = pixbuf_from(*b.icon_);
      gtk_status_icon_set_from_pixbuf(entry->icon, pb);
      g_object_unref(pb);
    }
    if (b.tooltip_) gtk_status_icon_set_tooltip_text(entry->icon, b.tooltip_->c_str());
    gtk_status_icon_set_title(entry->icon, core->config.identity.product_name.c_str());
    g_signal_connect(entry->icon, "button-press-event", G_CALLBACK(on_tray_button), entry.get());
    g_signal_connect(entry->icon, "button-release-event", G_CALLBACK(on_tray_button), entry.get());
    gtk_status_icon_set_visible(entry->icon, TRUE);
    {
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

Status TrayIcon::set_icon(std::optional<RgbaImage> image) const {
  if (image && !image_ok(*image))
    return fail(ErrorKind::InvalidInput, "the tray image does not match its size");
  return core_->on_main([e = entry_, image = std::move(image)]() -> Status {
    if (!e->icon) return fail(tray_gone(e->id));
    if (image) {
      GdkPixbuf* pb = pixbuf_from(*image);
      gtk_status_icon_set_from_pixbuf(e->icon, pb);
      g_object_unref(pb);
    } else {
      gtk_status_icon_set_from_pixbuf(e->icon, nullptr);
    }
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
// App handle

const AppConfig& AppHandle::config() const {
  return core_->config;
}

std::optional<Window> AppHandle::get_window(std::string_view label) const {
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

std::optional<TrayIcon> AppHandle::tray_by_id(std::string_view id) const {
  std::lock_guard lock(core_->trays_mu);
  auto it = core_->trays.find(id);
  if (it == core_->trays.end()) return std::nullopt;
  return TrayIcon(core_, it->second, it->first);
}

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

Result<std::optional<Monitor>> AppHandle::primary_monitor() const {
  return core_->on_main([]() -> Result<std::optional<Monitor>> {
    GdkMonitor* m = gdk_display_get_primary_monitor(gdk_display_get_default());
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

Result<std::optional<Monitor>> AppHandle::monitor_from_point(double x, double y) const {
  auto all = available_monitors();
  if (!all) return fail(all.error());
  for (const auto& m : *all) {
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
    GdkMonitor* m = gdk_display_get_monitor_at_point(d, int(x), int(y));
    int s = m ? gdk_monitor_get_scale_factor(m) : 1;
    return PhysicalPosition{x * s, y * s};
  });
}

Result<std::optional<Monitor>> AppHandle::monitor_at_cursor() const {
  ASSIGN_OR_RETURN(PhysicalPosition cursor, cursor_position());
  return monitor_from_point(cursor.x, cursor.y);
}

Result<Rect> AppHandle::work_area() const {
  return core_->on_main([] { return webapp::work_area(); });
}

Result<bool> AppHandle::tray_host_present() const {
  return core_->on_main([] { return webapp::tray_host_present(); });
}

Status AppHandle::run_on_main_thread(std::function<void()> fn) const {
  return core_->post(std::move(fn));
}

void AppHandle::spawn(std::function<void()> fn) const {
  std::thread([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "a framework task failed: %s\n", e.what());
    }
  }).detach();
}

Status AppHandle::emit(std::string_view event, Json payload) const {
  return core_->emit(event, payload);
}

ListenerId AppHandle::listen(std::string event, EventHandler handler) const {
  return core_->add_listener(std::move(event), std::move(handler), false);
}

ListenerId AppHandle::once(std::string event, EventHandler handler) const {
  return core_->add_listener(std::move(event), std::move(handler), true);
}

void AppHandle::unlisten(ListenerId id) const {
  std::lock_guard lock(core_->listeners_mu);
  core_->listeners.erase(id);
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mu);
  return core_->state.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  std::lock_guard lock(core_->state_mu);
  auto it = core_->state.find(type);
  return it == core_->state.end() ? nullptr : it->second;
}

std::shared_ptr<FileScope> AppHandle::file_scope() const {
  return core_->scope;
}

Status AppHandle::open_url(std::string_view url) const {
  if (!core_->shell_plugin) return fail(ErrorKind::Unsupported, "the shell plugin is not registered");
  return webapp::open_url(url);
}

void AppHandle::exit(int code) const {
  auto core = core_;
  core->exit_code = code;
  auto quit = [core] {
    if (core->loop) g_main_loop_quit(core->loop);
  };
  if (core->on_main_thread())
    quit();
  else
    (void)core->post(quit);
}

// ---------------------------------------------------------------------------------------------------
// Arguments

namespace detail {
std::string json_error_text(const std::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text.front() == '[') {
    auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}
}  // namespace detail

Error arg_error(const Invocation& inv, std::string_view key, std::string_view detail) {
  return Error(ErrorKind::InvalidInput, "invalid args `" + std::string(key) + "` for command `" +
                                            inv.command + "`: " + std::string(detail));
}

// ---------------------------------------------------------------------------------------------------
// Images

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

// ---------------------------------------------------------------------------------------------------
// Builder and event loop

AppBuilder& AppBuilder::command(std::string name, CommandFn fn, CommandThread thread) {
  commands_.push_back(Named{std::move(name), std::move(fn), thread});
  return *this;
}

Result<App> AppBuilder::build(AppConfig config) {
  if (auto st = validate(config); !st) return fail(st.error());
  static std::once_flag gtk_once;
  static bool gtk_ok = false;
  std::call_once(gtk_once, [] {
    ::setenv("GDK_BACKEND", "x11", 1);
    gtk_ok = gtk_init_check(nullptr, nullptr) != FALSE;
  });
  if (!gtk_ok) return fail(ErrorKind::Unavailable, "cannot open the X display");

  auto core = std::make_shared<Core>();
  core->main_thread = std::this_thread::get_id();
  core->setup = std::move(setup_);
  core->dispatcher = std::move(dispatcher_);
  for (auto& c : commands_)
    core->commands[c.name] = {std::move(c.fn), c.thread};

  std::filesystem::path resource_dir = config.resource_dir;
  if (resource_dir.empty()) {
    std::error_code ec;
    resource_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
  }
  core->shell_plugin = shell_;
  if (fs_) {
    ReadScope read;
    for (const auto& cap : config.capabilities) {
      read.allow.insert(read.allow.end(), cap.read_scope.allow.begin(), cap.read_scope.allow.end());
      read.deny.insert(read.deny.end(), cap.read_scope.deny.begin(), cap.read_scope.deny.end());
    }
    core->scope = std::make_shared<FileScope>(std::move(read), resource_dir);
  }
  core->config = std::move(config);

  core->web_context = webkit_web_context_new();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(core->web_context);
  const std::string scheme(kAppScheme);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  webkit_web_context_register_uri_scheme(core->web_context, scheme.c_str(), serve_asset, core.get(), nullptr);

  if (core->config.default_window_icon) {
    GdkPixbuf* pb = pixbuf_from(*core->config.default_window_icon);
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
  }
  App app(core);
  if (core->scope) app.manage<FileScope>(core->scope);
  return app;
}

void App::set_exit_on_last_window_closed(bool on) const {
  core_->exit_on_last = on;
}

int App::run(RunCallback callback) {
  auto core = core_;
  if (!core->on_main_thread()) {
    std::fprintf(stderr, "the event loop must run on the thread that built the app\n");
    return 101;
  }
  core->callback = std::move(callback);
  core->loop = g_main_loop_new(nullptr, FALSE);
  core->watch_tray_hosts();
  auto ready = [core] {
    for (const auto& wc : core->config.windows) {
      if (wc.create_at_start) core->create_window(wc);
    }
    if (core->setup) {
      Status st = fail("set-up failed");
      try {
        st = core->setup(core->handle());
      } catch (const std::exception& e) {
        st = fail(e.what());
      }
      if (!st) {
        std::fprintf(stderr, "error while running the set-up step: %s\n", st.error().chain().c_str());
        core->exit_code = 1;
        g_main_loop_quit(core->loop);
        return;
      }
    }
    if (core->callback) core->callback(core->handle(), RunEvent::Ready);
  };
  (void)core->post(ready);
  g_main_loop_run(core->loop);
  core->unwatch_tray_hosts();
  if (core->callback) core->callback(core->handle(), RunEvent::Exit);
  core->close_queue();
  std::vector<std::shared_ptr<WindowEntry>> remaining;
  {
    std::lock_guard lock(core->windows_mu);
    for (auto& [label, entry] : core->windows)
      remaining.push_back(entry);
  }
  for (auto& entry : remaining) {
    if (entry->window) gtk_widget_destroy(entry->window);
  }
  std::vector<std::shared_ptr<TrayIcon::Entry>> trays;
  {
    std::lock_guard lock(core->trays_mu);
    for (auto& [id, entry] : core->trays)
      trays.push_back(entry);
    core->trays.clear();
  }
  for (auto& t : trays)
    destroy_status_icon(*t);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  g_main_loop_unref(core->loop);
  core->loop = nullptr;
  return core->exit_code;
}

}  // namespace tolvane::webapp
