#pragma once
// The framework's shared state and the GTK side's records, for the framework's own GTK/WebKit files only.
// Which thread owns what is written at each member; code that touches GTK checks that it runs on the
// main thread (the thread that built the app and runs its loop).

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
// Xlib defines these as macros; they clash with our own names.
#undef Status
#undef None
#undef Bool

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <typeindex>
#include <unordered_map>

#include "base/handle.h"
#include "runtime/runtime.h"
#include "webapp/app.h"
#include "webapp/glib.h"
#include "webapp/image_table.h"
#include "webapp/router.h"
#include "webapp/webview.h"

namespace tolvane::webapp {

inline constexpr char kTarget[] = "webapp";

// The thread that owns GTK. check() ends the process with a message when called elsewhere: touching
// GTK from another thread corrupts its state in ways that show up much later.
class MainThread {
 public:
  void bind() { id_ = std::this_thread::get_id(); }
  bool here() const { return std::this_thread::get_id() == id_; }
  void check(const char* where) const;

 private:
  std::thread::id id_;
};

Error unavailable();
// The thread that opened the display for GTK (init_gtk).
const MainThread& gtk_thread();

struct TrayIcon::Entry {
  std::string id;  // set once
  // Main thread only; null once removed. Released by hand there, as the entry may end on any thread.
  GtkStatusIcon* icon = nullptr;
  TrayEventHandler handler;  // set once
  Core* core = nullptr;      // set once
};

struct WindowEntry {
  WindowConfig config;                     // set once
  std::unique_ptr<WebViewWindow> webview;  // main thread only; null once the window is gone
  // Main thread only.
  std::map<MessageHandlerId, WindowMessageHandler> message_handlers;
};

struct Core : std::enable_shared_from_this<Core> {
  // Set while the app is built, read-only afterwards (any thread).
  AppConfig config;
  SetupFn setup;
  bool shell_plugin = false;
  std::shared_ptr<FileScope> scope;  // the file-read plugin's; null without it
  std::shared_ptr<rt::Runtime> runtime;
  const MainThread& main_thread = gtk_thread();
  std::unique_ptr<Router> router;  // thread-safe

  // Main thread only.
  UniqueHandle<GMainLoop, g_main_loop_unref> loop;  // while run() runs
  WebKitWebContext* web_context = nullptr;
  RunCallback callback;
  MessageHandlerId next_message_handler = 1;
  unsigned long manager_atom = 0;         // MANAGER
  unsigned long tray_selection_atom = 0;  // _NET_SYSTEM_TRAY_S<screen>

  // Any thread.
  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_on_last{true};

  // The main-thread queue: any thread posts, the main thread drains.
  std::mutex queue_mu;
  std::deque<std::function<void()>> queue;
  bool queue_closed = false;
  bool queue_scheduled = false;

  // The tables are guarded by their mutexes (any thread); the GTK members of the entries are main
  // thread only.
  std::mutex windows_mu;
  std::map<std::string, std::shared_ptr<WindowEntry>, std::less<>> windows;
  std::mutex trays_mu;
  std::map<std::string, std::shared_ptr<TrayIcon::Entry>, std::less<>> trays;
  std::mutex state_mu;
  std::unordered_map<std::type_index, std::shared_ptr<void>> state;
  ImageTable images{[](std::span<const uint8_t> bytes) { return decode_image(bytes); }};  // thread-safe

  AppHandle handle() { return AppHandle(shared_from_this()); }

  // ---- main-thread queue (app.cpp)

  Status post(std::function<void()> job);
  static gboolean drain(gpointer data);
  void close_queue();
  bool loop_closed();

  // Runs `fn` on the main thread and returns its result; from another thread, waits for it (an abortable
  // wait of the calling task). After the loop has ended: Unavailable.
  template <class F>
  auto on_main(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    if (main_thread.here()) {
      if (loop_closed()) return fail(unavailable());
      return fn();
    }
    auto [tx, rx] = rt::oneshot<R>();
    TRY(post([tx = std::make_shared<rt::OneshotSender<R>>(std::move(tx)), fn = std::move(fn)]() mutable {
      (void)tx->send(fn());
    }));
    auto result = rx.recv();
    if (!result) return fail(unavailable());  // dropped unrun: the loop ended
    return std::move(*result);
  }

  // ---- windows (window.cpp)

  std::shared_ptr<WindowEntry> window_entry(std::string_view label);
  template <class F>
  auto with_window(const std::string& label, F fn) -> decltype(fn(std::declval<WindowEntry&>())) {
    return on_main([this, label, fn = std::move(fn)]() mutable -> decltype(fn(std::declval<WindowEntry&>())) {
      main_thread.check("a window call");
      auto entry = window_entry(label);
      if (!entry || !entry->webview)
        return fail(ErrorKind::NotFound, "window \"" + label + "\" does not exist");
      return fn(*entry);
    });
  }
  void create_window(const WindowConfig& wc);
  void window_destroyed(const std::string& label);
  Status deliver(std::vector<std::string> windows, std::string script);
  // Sends a registered message to the handlers of every window.
  void broadcast_message(uint32_t message);

  // ---- framework operations for pages (operations.cpp)

  void register_operations();

  // ---- tray hosts (x11.cpp)

  void watch_tray_hosts();
  void unwatch_tray_hosts();

  // ---- tray icons (tray.cpp)

  void destroy_all_trays();
};

// The drag region's double click: maximises or restores a window that may be maximised (window.cpp).
Status toggle_maximize(Core& core, const std::string& label);

// The app:// scheme of an app's web context, served from AppConfig::assets (window.cpp).
void register_asset_scheme(Core& core);

// Image conversions (image.cpp). Main thread only for the pixbuf.
GObjectRef<GdkPixbuf> pixbuf_from(const RgbaImage& image);
bool image_ok(const RgbaImage& image);

// The web-view building block shared with WebViewWindow (webview.cpp).

// The memory defaults of every web view: web and network processes are told to trim their caches above
// kWebMemoryLimitMiB times the thresholds.
inline constexpr unsigned kWebMemoryLimitMiB = 100;
// A web context with the framework's memory defaults (the documents-only cache model, memory-pressure
// settings); `ephemeral` keeps no website data on disk.
WebKitWebContext* new_web_context(bool ephemeral);
WebKitWebContext* default_web_context();

// A message channel whose messages the page awaits an answer to (the App's bridge).
struct ReplyChannel {
  std::string name;
  std::function<void(JSCValue* value, WebKitScriptMessageReply* reply)> fn;
};

Result<std::unique_ptr<WebViewWindow>> create_web_view(const WindowConfig& config, WebViewOptions options,
                                                       WebKitWebContext* context,
                                                       const std::string& default_title,
                                                       std::vector<ReplyChannel> reply_channels);

struct WebViewAccess {
  static std::unique_ptr<WebViewWindow> make(WindowConfig config, WebViewOptions options) {
    return std::unique_ptr<WebViewWindow>(new WebViewWindow(std::move(config), std::move(options)));
  }
  static WebViewWindow::Parts& parts(const WebViewWindow& w) { return *w.parts_; }
};
GtkWindow* gtk_window_of(const WebViewWindow& w);
WebKitWebView* web_view_of(const WebViewWindow& w);

}  // namespace tolvane::webapp
