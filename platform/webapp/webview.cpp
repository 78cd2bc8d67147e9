// A window with one web view, shared by the App's windows and by programs with a single dialog.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "webapp/internal.h"

namespace tolvane::webapp {

// Handed out as const so that callers can only check the thread; init_gtk is the one place here
// that binds it.
const MainThread& gtk_thread() {
  static MainThread thread;
  return thread;
}

// Opens the display once per process. The outcome is kept, so after a failure later calls fail too
// without a new attempt. The thread of the first successful call becomes the GTK thread, and a
// call from another one is refused.
Status init_gtk() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    ::setenv("GDK_BACKEND", "x11", 1);
    // GDK reads GDK_BACKEND when it opens the display, so the variable has to be set before this
    // call.
    ok = gtk_init_check(nullptr, nullptr) != FALSE;
    if (ok) const_cast<MainThread&>(gtk_thread()).bind();
  });
  if (!ok) return fail(ErrorKind::Unavailable, "cannot open the X display");
  if (!gtk_thread().here()) return fail(ErrorKind::Unsupported, "GTK belongs to another thread");
  return {};
}

Result<std::string> file_uri(const std::filesystem::path& path) {
  if (!path.is_absolute()) return fail(ErrorKind::InvalidInput, "not an absolute path: " + path.string());
  GError* error = nullptr;
  const GFreed<char> uri(g_filename_to_uri(path.c_str(), nullptr, &error));
  if (!uri) return fail(ErrorKind::InvalidInput, take_message(error, "cannot make a file address"));
  return std::string(uri.get());
}

// ---------------------------------------------------------------------------------------------------
// Main loop and timers

namespace {

// Refers to the innermost running loop, null when none runs. It returns a reference so that
// run_main_loop can swap the pointer.
GMainLoop*& main_loop() {
  static GMainLoop* loop = nullptr;
  return loop;
}

struct Timer {
  std::function<void()> fn;
};

// Fires once. The callback is moved into a local, so it and its captures are destroyed when this
// function returns, and free_timer later deletes only the emptied box. Work that repeats has to
// add a new timer from its callback.
gboolean fire_timer(gpointer data) {
  auto* timer = static_cast<Timer*>(data);
  auto fn = std::move(timer->fn);
  fn();
  return G_SOURCE_REMOVE;
}

// GLib calls this when the source goes away, after firing as well as on cancellation, so the box
// is deleted on both paths.
void free_timer(gpointer data) {
  delete static_cast<Timer*>(data);
}

}  // namespace

// Calls may nest: the outer loop is remembered and put back afterwards. A dialog run from a
// callback thus ends its own loop with quit_main_loop, and the outer one goes on.
void run_main_loop() {
  gtk_thread().check("run_main_loop");
  const UniqueHandle<GMainLoop, g_main_loop_unref> loop(g_main_loop_new(nullptr, FALSE));
  GMainLoop* outer = std::exchange(main_loop(), loop.get());
  g_main_loop_run(loop.get());
  main_loop() = outer;
}

// Ends the innermost loop and does nothing when none runs. A quit requested before run_main_loop
// is therefore not remembered.
void quit_main_loop() {
  gtk_thread().check("quit_main_loop");
  if (main_loop()) g_main_loop_quit(main_loop());
}

TimerId add_timer(std::chrono::milliseconds delay, std::function<void()> fn) {
  gtk_thread().check("add_timer");
  // Negative delays become 0, and anything above the range of guint is cut to its maximum, about
  // 49 days, instead of wrapping round to a short delay.
  const auto ms = static_cast<guint>(std::clamp<int64_t>(delay.count(), 0, G_MAXUINT));
  return g_timeout_add_full(G_PRIORITY_DEFAULT, ms, fire_timer, new Timer{std::move(fn)}, free_timer);
}

// Zero stands for no timer. The id of a timer that has already fired must not be passed, as GLib
// complains about unknown sources; callers have to forget the id once the callback ran.
void cancel_timer(TimerId id) {
  gtk_thread().check("cancel_timer");
  if (id) g_source_remove(id);
}

// ---------------------------------------------------------------------------------------------------
// Memory defaults

namespace {

// The web views show one small local page each: no cache worth keeping, no GPU compositing, and the web
// and network processes trim their memory early.
using PressureSettings = UniqueHandle<WebKitMemoryPressureSettings, webkit_memory_pressure_settings_free>;

// The two thresholds are fractions of the memory limit, and the conservative one has to stay below
// the strict one. With a limit of 300, gentle trimming would start at 99 and thorough trimming at
// 150.
PressureSettings memory_pressure_settings() {
  PressureSettings settings(webkit_memory_pressure_settings_new());
  webkit_memory_pressure_settings_set_memory_limit(settings.get(), kWebMemoryLimitMiB);
  webkit_memory_pressure_settings_set_conservative_threshold(settings.get(), 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(settings.get(), 0.5);
  // Each poll above a threshold releases memory again; every 30 s keeps an idle panel idle.
  webkit_memory_pressure_settings_set_poll_interval(settings.get(), 30.0);
  return settings;
}

}  // namespace

// Returns a new context that the caller owns. An ephemeral one keeps its website data in memory
// and writes nothing to disk.
WebKitWebContext* new_web_context(bool ephemeral) {
  gtk_thread().check("new_web_context");
  static std::once_flag network_once;
  // The network process takes its settings from this global call, which has to come before the
  // first data manager is created, since existing ones need not pick them up.
  std::call_once(network_once, [] {
    webkit_website_data_manager_set_memory_pressure_settings(memory_pressure_settings().get());
  });
  const GObjectRef<WebKitWebsiteDataManager> data(ephemeral ? webkit_website_data_manager_new_ephemeral()
                                                            : webkit_website_data_manager_new(nullptr));
  // The data manager and the memory settings can be given only at construction, hence g_object_new
  // with properties instead of setters.
  auto* context =
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                      "memory-pressure-settings", memory_pressure_settings().get(), nullptr));
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

// Created at first use and kept for the life of the process, so windows that use it share one
// context.
WebKitWebContext* default_web_context() {
  static WebKitWebContext* context = new_web_context(false);
  return context;
}

// ---------------------------------------------------------------------------------------------------
// The window and its view

struct WebViewWindow::Parts {
  // GTK callbacks get the address of this struct as their data and reach the window through here.
  // The struct sits behind a unique_ptr, so that address stays fixed.
  WebViewWindow* owner = nullptr;
  GtkWidget* window = nullptr;  // null once GTK destroyed it
  GdkScreen* screen = nullptr;  // the window's, while its compositor is watched
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* content = nullptr;  // owned by the view
  // Signal handlers hold the addresses of the elements, so the vector must not grow or shrink once
  // they are connected.
  std::vector<ReplyChannel> reply_channels;
};

namespace {

// Sets the size limits that the window manager sees. A fixed window gets its minimum and maximum
// both set to the given size, rounded: 333.5 becomes 334. A resizable one gets the limits from its
// configuration, whatever size is passed.
void pin_size(GtkWindow* w, const WindowConfig& wc, double width, double height) {
  GdkGeometry g{};
  int mask = 0;
  if (!wc.resizable) {
    g.min_width = g.max_width = static_cast<int>(std::lround(width));
    g.min_height = g.max_height = static_cast<int>(std::lround(height));
    mask = GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
  } else {
    // One hint covers both directions, so a side without a limit needs a neutral value: a minimum
    // width of 200 alone gives 200x0, a maximum width of 800 alone gives 800x32767.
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
  // With no limits at all an empty mask is sent, which also clears hints set earlier.
  gtk_window_set_geometry_hints(w, nullptr, mask ? &g : nullptr, static_cast<GdkWindowHints>(mask));
}

// Lets timers of a hidden page run at full speed. The feature is looked up by its identifier; a
// WebKit without it leaves the loop with nothing changed.
void disable_hidden_page_throttling(WebKitSettings* settings) {
  const UniqueHandle<WebKitFeatureList, webkit_feature_list_unref> features(
      webkit_settings_get_all_features());
  for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features.get(), i);
    if (g_strcmp0(webkit_feature_get_identifier(f), "HiddenPageDOMTimerThrottling") == 0)
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
}

GObjectRef<WebKitSettings> view_settings(const WindowConfig& wc) {
  GObjectRef<WebKitSettings> owner(webkit_settings_new());
  WebKitSettings* settings = owner.get();
  webkit_settings_set_enable_developer_extras(settings, wc.devtools);
  webkit_settings_set_enable_javascript(settings, TRUE);
  if (wc.user_agent) webkit_settings_set_user_agent(settings, wc.user_agent->c_str());
  disable_hidden_page_throttling(settings);
  // Memory: one local page, no navigation history to keep, no GPU.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  return owner;
}

WebViewWindow::Parts* parts_of(gpointer data) {
  return static_cast<WebViewWindow::Parts*>(data);
}

// The part of a window `width` x `height` that a page with a transparent margin draws: inset by the
// margin on every side, its corners rounded; GDK (logical) pixels.
using Region = UniqueHandle<cairo_region_t, cairo_region_destroy>;

// Builds the region from one middle rectangle and r single-pixel rows above and below it. For
// 400x300 with margin 30 and radius 5, w is 340 and h is 240; the middle is 340x230 at 30,35 and
// the rows fill y 30 to 34 and 265 to 269.
Region content_region(int width, int height, double margin, double radius) {
  Region owner(cairo_region_create());
  cairo_region_t* region = owner.get();
  const int m = static_cast<int>(std::lround(margin));
  const int w = width - 2 * m, h = height - 2 * m;
  // A window no larger than its two margins, such as 60 wide with a margin of 30, has no content
  // and gets an empty region.
  if (w <= 0 || h <= 0) return owner;
  // Capped at half the shorter side, so that the middle cannot get a negative height: a radius of
  // 50 on 40x20 content becomes 10.
  const int r = std::min(static_cast<int>(std::lround(radius)), std::min(w, h) / 2);
  const cairo_rectangle_int_t middle{m, m + r, w, h - 2 * r};
  cairo_region_union_rectangle(region, &middle);
  for (int i = 0; i < r; ++i) {
    // Measures from the centre of the pixel row to the centre of the corner's circle. With r = 5,
    // row 0 has dy 4.5 and is indented by 5 - 2.18, rounded to 3 pixels; row 4 has dy 0.5 and is
    // not indented.
    const double dy = r - i - 0.5;
    const int dx = static_cast<int>(std::lround(r - std::sqrt(double(r) * r - dy * dy)));
    const cairo_rectangle_int_t top{m + dx, m + i, w - 2 * dx, 1};
    const cairo_rectangle_int_t bottom{m + dx, m + h - 1 - i, w - 2 * dx, 1};
    cairo_region_union_rectangle(region, &top);
    cairo_region_union_rectangle(region, &bottom);
  }
  return owner;
}

// Shapes a window with a transparent margin for its size and for whether a compositing manager runs.
void shape_window(WebViewWindow::Parts* parts, int width, int height) {
  GdkWindow* gw = parts->window ? gtk_widget_get_window(parts->window) : nullptr;
  // Before the widget is realized there is no GDK window to shape; on_realize calls again once
  // there is one.
  if (!gw) return;
  const WindowConfig& wc = parts->owner->config();
  const Region content = content_region(width, height, wc.transparent_margin, wc.corner_radius);
  // Clicks on the margin go to what lies beneath (the tray icon, say).
  gdk_window_input_shape_combine_region(gw, content.get(), 0, 0);
  // Without a compositor the margin's transparent pixels would be black: the window ends at its content.
  // With one, the margin and its shadow are drawn.
  const bool composited = gdk_screen_is_composited(gtk_widget_get_screen(parts->window));
  // A null region removes the shape, so the window gets back its full rectangle when a compositor
  // appears.
  gdk_window_shape_combine_region(gw, composited ? nullptr : content.get(), 0, 0);
}

// The region is computed for one size, so each new allocation needs a new one; otherwise a grown
// window would stay cut to its old outline.
void on_size_allocate(GtkWidget*, GdkRectangle* allocation, gpointer data) {
  shape_window(parts_of(data), allocation->width, allocation->height);
}

void on_realize(GtkWidget* w, gpointer data) {
  shape_window(parts_of(data), gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
}

// The size has not changed here, only the way the margin must be treated, so the current
// allocation is used again.
void on_composited_changed(GdkScreen*, gpointer data) {
  auto* parts = parts_of(data);
  if (!parts->window) return;
  shape_window(parts, gtk_widget_get_allocated_width(parts->window),
               gtk_widget_get_allocated_height(parts->window));
}

// Nothing of ours is called again for this window.
void disconnect_all(WebViewWindow::Parts* parts) {
  g_signal_handlers_disconnect_by_data(parts->view, parts);
  g_signal_handlers_disconnect_by_data(parts->content, parts);
  g_signal_handlers_disconnect_by_data(parts->window, parts);
  // The screen outlives the window, so a handler left on it would later run with a dangling
  // pointer.
  if (parts->screen) g_signal_handlers_disconnect_by_data(parts->screen, parts);
  parts->screen = nullptr;
}

// TRUE means that the decision has been made here, FALSE leaves it to WebKit's default. Requests
// for a new window are refused outright; ordinary navigation is put to allow_navigation, if set,
// and other decisions such as responses are left alone.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  const auto& allow = parts_of(data)->owner->options().allow_navigation;
  if (!allow) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* request =
      webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
  const char* uri = webkit_uri_request_get_uri(request);
  // A request without an address cannot be judged by the callback and is refused.
  if (!uri || !allow(uri)) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Null tells WebKit that no view was made, so a script's window.open opens nothing.
GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
  return nullptr;
}

gboolean on_print(WebKitWebView*, WebKitPrintOperation*, gpointer) {
  return TRUE;  // handled: no print dialog
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  const auto& done = parts_of(data)->owner->options().on_web_process_terminated;
  if (!done) return;
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return done("crashed");
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return done("exceeded its memory limit");
    default:
      return done("was terminated");
  }
}

// Passes on two of the load events, committed and finished; started and redirected are dropped. A
// view without an address reports an empty string.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  const auto& options = parts_of(data)->owner->options();
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_COMMITTED && options.on_load_committed) options.on_load_committed(uri ? uri : "");
  if (event == WEBKIT_LOAD_FINISHED && options.on_load_finished) options.on_load_finished(uri ? uri : "");
}

// TRUE keeps the window open, FALSE lets GTK destroy it, which leads to on_destroy. If
// on_close_request is set, its answer decides and closable is not consulted.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* owner = parts_of(data)->owner;
  if (owner->options().on_close_request) return owner->options().on_close_request() ? TRUE : FALSE;
  return owner->config().closable ? FALSE : TRUE;
}

// Runs when GTK destroys the window while the owner still exists. The destructor disconnects this
// handler before it destroys the window, so on_destroyed is not called on that path.
void on_destroy(GtkWidget*, gpointer data) {
  auto* parts = parts_of(data);
  // The owner may be deleted by on_destroyed.
  disconnect_all(parts);
  // Cleared before the callback, so that methods called from it already see the window as gone.
  parts->window = nullptr;
  parts->view = nullptr;
  parts->content = nullptr;
  // Works on a copy of the callback, because the original dies with the owner if the callback
  // deletes it. Nothing of the owner may be touched after this call.
  if (auto done = parts->owner->options().on_destroyed) done();
}

// The handler gets JSON, not plain text: a posted string abc arrives as "abc" with its quotes. A
// value that has no JSON form, such as undefined, arrives as null.
void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* handler = static_cast<std::function<void(const std::string&)>*>(data);
  const GFreed<char> json(jsc_value_to_json(webkit_javascript_result_get_js_value(result), 0));
  (*handler)(json ? json.get() : "null");
}

// TRUE tells WebKit that the message is taken care of; the answer goes out through the reply
// object handed to the channel's function.
gboolean on_message_with_reply(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer data) {
  auto* channel = static_cast<ReplyChannel*>(data);
  channel->fn(value, reply);
  return TRUE;
}

// Adds the handler's name as the signal detail, as in "script-message-received::complete", so that
// each handler hears its own messages alone.
std::string channel_signal(const char* base, const std::string& name) {
  return std::string(base) + "::" + name;
}

}  // namespace

WebViewWindow::WebViewWindow(WindowConfig config, WebViewOptions options)
    : config_(std::move(config)), options_(std::move(options)), parts_(std::make_unique<Parts>()) {
  // Callbacks find the window through this pointer, so the object must stay at one address;
  // create_web_view hands it out in a unique_ptr.
  parts_->owner = this;
}

WebViewWindow::~WebViewWindow() {
  // A null window means that on_destroy already ran, or that creation stopped before a window was
  // stored; there is nothing left to take down.
  if (!parts_->window) return;
  gtk_thread().check("~WebViewWindow");
  disconnect_all(parts_.get());
  // These signals were connected with the handler's own address as data, so disconnect_all, which
  // matches on the parts, does not reach them. It has to happen before the window is destroyed,
  // since the view owns the content manager.
  for (auto& [name, handler] : options_.message_handlers) {
    g_signal_handlers_disconnect_by_data(parts_->content, &handler);
    webkit_user_content_manager_unregister_script_message_handler(parts_->content, name.c_str());
  }
  for (auto& channel : parts_->reply_channels) {
    g_signal_handlers_disconnect_by_data(parts_->content, &channel);
    webkit_user_content_manager_unregister_script_message_handler(parts_->content, channel.name.c_str());
  }
  gtk_widget_destroy(parts_->window);
}

// For programs without an App: starts GTK if needed and picks a context. Incognito windows share
// one ephemeral context, made for the first of them and kept until the process ends.
Result<std::unique_ptr<WebViewWindow>> WebViewWindow::create(const WindowConfig& config,
                                                             WebViewOptions options) {
  TRY(init_gtk());
  static WebKitWebContext* ephemeral = nullptr;
  if (config.incognito && !ephemeral) ephemeral = new_web_context(true);
  return create_web_view(config, std::move(options), config.incognito ? ephemeral : default_web_context(),
                         config.title, {});
}

// Builds the window and its view without showing them. The steps have an order: the visual comes
// before realization, the message handlers before the view, and the stored pointers before the
// signals that use them.
Result<std::unique_ptr<WebViewWindow>> create_web_view(const WindowConfig& wc, WebViewOptions options,
                                                       WebKitWebContext* context,
                                                       const std::string& default_title,
                                                       std::vector<ReplyChannel> reply_channels) {
  gtk_thread().check("creating a window");
  // Written as a negated comparison so that NaN is refused as well. The upper bound is 32767;
  // sizes below 1 are refused too.
  if (!(wc.width >= 1) || !(wc.height >= 1) || wc.width > G_MAXSHORT || wc.height > G_MAXSHORT)
    return fail(ErrorKind::InvalidInput, "invalid window size");
  auto self = WebViewAccess::make(wc, std::move(options));
  auto* parts = &WebViewAccess::parts(*self);
  // Moved into place before any signal is connected, because the handlers below keep pointers to
  // these elements.
  parts->reply_channels = std::move(reply_channels);

  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w);
  const std::string& title = wc.title.empty() ? default_title : wc.title;
  gtk_window_set_title(win, title.c_str());
  if (wc.transparent) {
    // Per-pixel transparency needs a visual with an alpha channel, and it has to be chosen before
    // the window is realized. On a screen without one the default visual stays.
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
  gtk_window_set_skip_pager_hint(win, wc.skip_taskbar);
  gtk_window_set_keep_above(win, wc.always_on_top);
  gtk_window_set_keep_below(win, wc.always_on_bottom);
  gtk_window_set_accept_focus(win, wc.focusable);
  gtk_window_set_focus_on_map(win, wc.focus);
  gtk_window_set_deletable(win, wc.closable);
  if (wc.visible_on_all_workspaces) gtk_window_stick(win);
  // A position counts only when both coordinates are given, and it then takes precedence over
  // centring. With x alone, the window is centred if that is asked for.
  if (wc.x && wc.y) {
    gtk_window_move(win, static_cast<int>(*wc.x), static_cast<int>(*wc.y));
  } else if (wc.center) {
    gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  }
  if (wc.maximized) gtk_window_maximize(win);
  if (wc.fullscreen) gtk_window_fullscreen(win);

  // The view takes a reference of its own; `content` stays valid as long as the view.
  const GObjectRef<WebKitUserContentManager> content_owner(webkit_user_content_manager_new());
  WebKitUserContentManager* content = content_owner.get();
  for (const auto& source : self->options().document_start_scripts) {
    const UniqueHandle<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(),
                               self->options().scripts_in_all_frames ? WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES
                                                                     : WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content, script.get());
  }
  // The address of the handler stored in the options serves as signal data, so the map's entries
  // must stay in place for as long as the window lives.
  for (auto& [name, handler] : self->options().message_handlers) {
    webkit_user_content_manager_register_script_message_handler(content, name.c_str());
    g_signal_connect(content, channel_signal("script-message-received", name).c_str(), G_CALLBACK(on_message),
                     const_cast<std::function<void(const std::string&)>*>(&handler));
  }
  for (auto& channel : parts->reply_channels) {
    webkit_user_content_manager_register_script_message_handler_with_reply(content, channel.name.c_str(),
                                                                           nullptr);
    g_signal_connect(content, channel_signal("script-message-with-reply-received", channel.name).c_str(),
                     G_CALLBACK(on_message_with_reply), &channel);
  }

  auto* view =
      WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                   content, "settings", view_settings(wc).get(), nullptr));
  // The view paints its own background, so a transparent window alone would still show an opaque
  // page area.
  if (wc.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  // Stored before the signals are connected and the window is realized: on_realize reads the
  // window from here and would otherwise shape nothing.
  parts->window = w;
  parts->view = view;
  parts->content = content;
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), parts);
  g_signal_connect(view, "create", G_CALLBACK(on_create), parts);
  g_signal_connect(view, "print", G_CALLBACK(on_print), parts);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), parts);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), parts);
  g_signal_connect(w, "delete-event", G_CALLBACK(on_delete), parts);
  g_signal_connect(w, "destroy", G_CALLBACK(on_destroy), parts);

  // A window without a margin keeps its plain rectangle and needs none of these handlers.
  if (wc.transparent && wc.transparent_margin > 0) {
    g_signal_connect(w, "realize", G_CALLBACK(on_realize), parts);
    g_signal_connect(w, "size-allocate", G_CALLBACK(on_size_allocate), parts);
    parts->screen = gtk_widget_get_screen(w);
    g_signal_connect(parts->screen, "composited-changed", G_CALLBACK(on_composited_changed), parts);
  }

  // The view starts with a floating reference, which the container takes over; from here on the
  // view lives and dies with the window.
  gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // Creates the X window while it is still hidden. That makes xid() usable before show(), and the
  // shape is in place before the window first appears.
  gtk_widget_realize(w);
  return self;
}

GtkWindow* gtk_window_of(const WebViewWindow& w) {
  auto& parts = WebViewAccess::parts(w);
  return parts.window ? GTK_WINDOW(parts.window) : nullptr;
}

WebKitWebView* web_view_of(const WebViewWindow& w) {
  return WebViewAccess::parts(w).view;
}

// Does nothing once the window is gone, so a late call needs no check by the caller.
void WebViewWindow::load_uri(const std::string& uri) {
  gtk_thread().check("WebViewWindow::load_uri");
  if (parts_->view) webkit_web_view_load_uri(parts_->view, uri.c_str());
}

std::string WebViewWindow::uri() const {
  gtk_thread().check("WebViewWindow::uri");
  const char* uri = parts_->view ? webkit_web_view_get_uri(parts_->view) : nullptr;
  return uri ? uri : "";
}

void WebViewWindow::show() {
  gtk_thread().check("WebViewWindow::show");
  if (parts_->window) gtk_widget_show(parts_->window);
}

namespace {

// A hidden view lets go of its frames and buffers, but glibc keeps freed heap pages mapped: a tray program
// rests hidden for hours, so hand them back once the hide has settled (about 1 MB here).
void trim_heap_soon() {
  // One timer serves all windows: hides that come while it is pending add none, so three hides
  // within two seconds lead to one trim.
  static TimerId pending = 0;
  if (pending) return;
  pending = add_timer(std::chrono::seconds(2), [] {
    // Reset before the trim, so that the next hide can schedule a new one.
    pending = 0;
    malloc_trim(0);
  });
}

}  // namespace

void WebViewWindow::hide() {
  gtk_thread().check("WebViewWindow::hide");
  if (!parts_->window) return;
  gtk_widget_hide(parts_->window);
  trim_heap_soon();
}

bool WebViewWindow::is_visible() const {
  gtk_thread().check("WebViewWindow::is_visible");
  return parts_->window && gtk_widget_get_visible(parts_->window);
}

// Takes physical pixels and divides by the integer scale, because GTK wants logical ones: x = 101
// at a scale of 2 becomes 50.
void WebViewWindow::move(int32_t x, int32_t y) {
  gtk_thread().check("WebViewWindow::move");
  if (!parts_->window) return;
  int s = gtk_widget_get_scale_factor(parts_->window);
  gtk_window_move(GTK_WINDOW(parts_->window), x / s, y / s);
}

// Takes logical pixels, with the same bounds as at creation. A bad size is reported even when the
// window is already gone, since that check comes first.
Status WebViewWindow::resize(LogicalSize size) {
  gtk_thread().check("WebViewWindow::resize");
  if (!(size.width >= 1) || !(size.height >= 1) || size.width > G_MAXSHORT || size.height > G_MAXSHORT)
    return fail(ErrorKind::InvalidInput, "invalid window size");
  if (!parts_->window) return fail(ErrorKind::NotFound, "the window is gone");
  GtkWindow* win = GTK_WINDOW(parts_->window);
  // The hints have to change before the resize: a fixed window has its old size as both minimum
  // and maximum, which would hold it there.
  pin_size(win, config_, size.width, size.height);
  gtk_window_resize(win, static_cast<int>(std::lround(size.width)),
                    static_cast<int>(std::lround(size.height)));
  return {};
}

// Converts GTK's logical size to physical pixels: 400x300 at a scale of 2 gives 800x600. A window
// that is gone gives an empty size.
PhysicalSize WebViewWindow::size() const {
  gtk_thread().check("WebViewWindow::size");
  if (!parts_->window) return {};
  int s = gtk_widget_get_scale_factor(parts_->window);
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(parts_->window), &w, &h);
  return PhysicalSize{static_cast<uint32_t>(w * s), static_cast<uint32_t>(h * s)};
}

double WebViewWindow::scale_factor() const {
  gtk_thread().check("WebViewWindow::scale_factor");
  return parts_->window ? gtk_widget_get_scale_factor(parts_->window) : 1.0;
}

// Zero means that there is no X window, because it was destroyed or because GDK does not run on
// X11.
unsigned long WebViewWindow::xid() const {
  gtk_thread().check("WebViewWindow::xid");
  GdkWindow* gw = parts_->window ? gtk_widget_get_window(parts_->window) : nullptr;
  if (!gw || !GDK_IS_X11_WINDOW(gw)) return 0;
  return static_cast<unsigned long>(GDK_WINDOW_XID(gw));
}

namespace {

// Carries the callback through the C interface as a raw pointer; evaluate allocates it and
// evaluated frees it.
struct Evaluation {
  std::function<void(Result<std::string>)> done;
};

// The script's value as JSON, "null" when undefined.
Result<std::string> evaluation_result(GObject* source, GAsyncResult* result) {
  GError* error = nullptr;
  const GObjectRef<JSCValue> value(
      webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error));
  // No value means that the script threw or could not be run; the message is taken from the error.
  if (!value) return fail(ErrorKind::Other, take_message(error, "the script failed"));
  const GFreed<char> json(jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0));
  return std::string(json ? json.get() : "null");
}

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes ownership first, so the box is freed even if the callback throws.
  std::unique_ptr<Evaluation> evaluation(static_cast<Evaluation*>(data));
  evaluation->done(evaluation_result(source, result));
}

}  // namespace

// The callback normally runs later, from the main loop, but immediately, inside this call, when
// the window is gone. Callers must be ready for both, for example by setting up what it uses
// beforehand.
void WebViewWindow::evaluate(const std::string& script, std::function<void(Result<std::string>)> done) {
  gtk_thread().check("WebViewWindow::evaluate");
  if (!parts_->view) return done(fail(ErrorKind::NotFound, "the window is gone"));
  webkit_web_view_evaluate_javascript(parts_->view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, evaluated, new Evaluation{std::move(done)});
}

}  // namespace tolvane::webapp
