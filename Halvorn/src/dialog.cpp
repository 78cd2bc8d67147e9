#include "src/dialog.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "src/layout.h"
#include "src/timeout.h"
#include "webapp/x11.h"

namespace halvorn {

using tolvane::Error;
using tolvane::ErrorKind;
using tolvane::fail;

namespace {

constexpr const char* kCompleteHandler = "halvornComplete";
// Reads the body's size attributes without the page's own script in the way.
constexpr const char* kReadWorld = "halvorn";
constexpr const char* kReadSizeScript = R"JS(
(() => {
  const body = document.body;
  if (!body) return null;
  return [body.getAttribute('width'), body.getAttribute('height')];
})()
)JS";

constexpr const char* kExternalScript = R"JS(
(() => {
  const channel = window.webkit.messageHandlers.halvornComplete;
  const text = (value) => {
    switch (typeof value) {
      case 'string': return value;
      case 'undefined': return '';
      case 'boolean': return value ? '-1' : '0';
      case 'number': return Number.isFinite(value) ? String(Number(value.toPrecision(15))) : String(value);
      default:
        if (value === null) return '(null)';
        try { return String(value); } catch (e) { return '(null)'; }
    }
  };
  let pending = null;
  const external = Object.freeze({
    Complete(value) {
      const first = pending === null;
      pending = text(value);
      if (first) {
        queueMicrotask(() => {
          const answer = pending;
          pending = null;
          channel.postMessage(answer);
        });
      }
    },
  });
  Object.defineProperty(window, 'external', { value: external, writable: false, configurable: false });
})();
)JS";

// The page's timers run at full rate while the window is not yet mapped.
void disable_hidden_page_throttling(WebKitSettings* settings) {
  WebKitFeatureList* features = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
    WebKitFeature* f = webkit_feature_list_get(features, i);
    if (g_strcmp0(webkit_feature_get_identifier(f), "HiddenPageDOMTimerThrottling") == 0)
      webkit_settings_set_feature_enabled(settings, f, FALSE);
  }
  webkit_feature_list_unref(features);
}

}  // namespace

tolvane::Result<std::string> PageUri(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(Error(ErrorKind::Io, "absolute path of " + path + ": " + ec.message()));
  GError* error = nullptr;
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, &error);
  if (!uri) {
    Error e(ErrorKind::InvalidInput, std::string("file URI of ") + path + ": " + error->message);
    g_error_free(error);
    return fail(std::move(e));
  }
  std::string out(uri);
  g_free(uri);
  return out;
}

const char* ExternalObjectScript() {
  return kExternalScript;
}

struct CHalvornDlg::Native {
  CHalvornDlg* dlg = nullptr;
  GMainLoop* loop = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  GCancellable* cancellable = nullptr;
  guint timer = 0;
  bool ended = false;
  int scale = 1;
  Size size = kDefaultDialogSize;  // physical pixels

  ~Native() {
    if (cancellable) {
      g_cancellable_cancel(cancellable);
      g_object_unref(cancellable);
    }
    if (timer) g_source_remove(timer);
    if (window) gtk_widget_destroy(window);
    if (loop) g_main_loop_unref(loop);
  }

  static gboolean on_timer(gpointer data) {
    auto* self = static_cast<Native*>(data);
    self->timer = 0;
    self->dlg->OnTimer();
    return G_SOURCE_REMOVE;
  }

  static gboolean on_complete(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                              gpointer data) {
    auto* self = static_cast<Native*>(data);
    // A text stops at its first zero character, as the platform's text formatting does.
    gchar* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);
    JSCValue* nothing = jsc_value_new_undefined(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, nothing);
    g_object_unref(nothing);
    self->dlg->Complete(std::move(text));
    return TRUE;
  }

  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    if (event == WEBKIT_LOAD_FINISHED) static_cast<Native*>(data)->dlg->OnDocumentComplete();
  }

  // Neither the window manager's close nor a key ends the dialog: only the page's answer or the timer.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer) { return TRUE; }

  static void on_size_read(GObject* source, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_error_free(error);
      return;  // the dialog is gone
    }
    auto* self = static_cast<Native*>(data);
    std::optional<std::string> width, height;
    if (value && jsc_value_is_array(value)) {
      auto attribute = [&](guint index) -> std::optional<std::string> {
        JSCValue* item = jsc_value_object_get_property_at_index(value, index);
        std::optional<std::string> out;
        if (item && jsc_value_is_string(item)) {
          gchar* s = jsc_value_to_string(item);
          out = s;
          g_free(s);
        }
        if (item) g_object_unref(item);
        return out;
      };
      width = attribute(0);
      height = attribute(1);
    }
    if (error) g_error_free(error);
    if (value) g_object_unref(value);
    if (self->ended) return;
    self->size = PageSize(width, height, self->size);
    self->place();
  }

  // The primary screen's work area in physical pixels: the monitor that holds the point 0, 0, less what
  // the desktop keeps for its panels.
  Area work_area() {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = gdk_display_get_monitor_at_point(display, 0, 0);
    GdkRectangle r{};
    gdk_monitor_get_geometry(monitor, &r);
    scale = gdk_monitor_get_scale_factor(monitor);
    const Area whole{r.x * scale, r.y * scale, (r.x + r.width) * scale, (r.y + r.height) * scale};
    std::optional<Area> desktop;
    if (auto w = tolvane::webapp::work_area()) {
      desktop = Area{w->x, w->y, w->x + std::int32_t(w->width), w->y + std::int32_t(w->height)};
    }
    return MonitorWorkArea(whole, desktop);
  }

  void place() {
    const Area area = work_area();
    const Point corner = BottomRightCorner(area, size);
    const int w = int(std::ceil(double(size.width) / scale));
    const int h = int(std::ceil(double(size.height) / scale));
    GtkWindow* win = GTK_WINDOW(window);
    // The window stays resizable (a fixed one ignores resize requests) with its size pinned by hints.
    GdkGeometry hints{};
    hints.min_width = hints.max_width = w;
    hints.min_height = hints.max_height = h;
    gtk_window_set_geometry_hints(win, nullptr, &hints,
                                  GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(win, w, h);
    gtk_window_move(win, corner.x / scale, corner.y / scale);
    gtk_widget_queue_draw(window);
  }
};

CHalvornDlg::CHalvornDlg() = default;
CHalvornDlg::~CHalvornDlg() = default;

bool CHalvornDlg::DoModal(bool quit_pending) {
  if (quit_pending) return true;
  if (auto st = OnInitDialog(); !st) {
    std::fprintf(stderr, "halvorn: %s\n", st.error().chain().c_str());
    native_.reset();
    return false;
  }
  g_main_loop_run(native_->loop);
  native_.reset();
  return true;
}

tolvane::Status CHalvornDlg::OnInitDialog() {
  static const bool gtk_ok = [] {
    ::setenv("GDK_BACKEND", "x11", 1);
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  if (!gtk_ok) return fail(ErrorKind::Unavailable, "cannot open the X display");
  ASSIGN_OR_RETURN(const std::string uri, PageUri(m_htmlFile));

  native_ = std::make_unique<Native>();
  Native& n = *native_;
  n.dlg = this;
  n.loop = g_main_loop_new(nullptr, FALSE);
  n.cancellable = g_cancellable_new();

  n.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(n.window);
  gtk_window_set_title(win, "Halvorn");
  gtk_window_set_decorated(win, FALSE);
  gtk_window_set_keep_above(win, TRUE);
  gtk_window_set_skip_taskbar_hint(win, TRUE);
  gtk_window_set_skip_pager_hint(win, TRUE);
  gtk_window_set_type_hint(win, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_resizable(win, TRUE);
  g_signal_connect(n.window, "delete-event", G_CALLBACK(Native::on_delete), nullptr);

  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script =
      webkit_user_script_new(kExternalScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, kCompleteHandler, nullptr);
  g_signal_connect(ucm, (std::string("script-message-with-reply-received::") + kCompleteHandler).c_str(),
                   G_CALLBACK(Native::on_complete), &n);
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_javascript(settings, TRUE);
  disable_hidden_page_throttling(settings);
  // Nothing of a notification is kept on disk.
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  n.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                        ucm, "settings", settings, nullptr));
  g_object_unref(context);
  g_object_unref(ucm);
  g_object_unref(settings);
  g_signal_connect(n.view, "load-changed", G_CALLBACK(Native::on_load_changed), &n);
  gtk_container_add(GTK_CONTAINER(n.window), GTK_WIDGET(n.view));
  gtk_widget_show(GTK_WIDGET(n.view));

  // Placed before it is first shown, so the window never flashes elsewhere.
  n.place();
  webkit_web_view_load_uri(n.view, uri.c_str());
  n.timer = g_timeout_add_full(G_PRIORITY_DEFAULT, TimerPeriodMs(m_timeoutMs), Native::on_timer, &n, nullptr);
  gtk_widget_show(n.window);
  return {};
}

void CHalvornDlg::OnDocumentComplete() {
  if (!native_ || native_->ended) return;
  webkit_web_view_evaluate_javascript(native_->view, kReadSizeScript, -1, kReadWorld, nullptr,
                                      native_->cancellable, Native::on_size_read, native_.get());
}

void CHalvornDlg::Complete(std::string text) {
  // The first of the page's answer and the timer ends the dialog; nothing changes the result after it.
  if (native_->ended) return;
  if (native_->timer) {
    g_source_remove(native_->timer);
    native_->timer = 0;
  }
  m_result = std::move(text);
  EndDialog();
}

void CHalvornDlg::OnTimer() {
  if (native_->ended) return;
  m_result = "TIMEOUT";
  EndDialog();
}

void CHalvornDlg::EndDialog() {
  native_->ended = true;
  g_main_loop_quit(native_->loop);
}

}  // namespace halvorn
