#pragma once
// One top-level window holding one web view, set up as the framework sets up the windows of an App: the
// window settings of WindowConfig (size pinned on a window the user may not resize, no frame, above
// others, no taskbar entry, transparency), hidden-page timers at full speed, the framework's memory
// defaults, scripts injected at document start and named message channels from the page. App builds its
// windows on it; a program with a single dialog and no App (the notifier) uses it directly, together with
// the main-loop helpers below. Everything here runs on the GTK main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "webapp/config.h"

namespace tolvane::webapp {

struct PhysicalSize {
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const PhysicalSize&) const = default;
};
struct LogicalSize {
  double width = 0;
  double height = 0;
};

// Opens the X display for GTK (GDK_BACKEND=x11 is forced), once per process; later calls give the first
// outcome. The calling thread becomes the GTK main thread.
Status init_gtk();

// GLib's main loop on the calling thread, for programs without an App: run_main_loop() returns after
// quit_main_loop() (which may be called from a timer, a message handler or any other main-thread code).
void run_main_loop();
void quit_main_loop();
// Calls `fn` once on the main thread after `delay`; cancel_timer() before then stops it.
using TimerId = uint32_t;
TimerId add_timer(std::chrono::milliseconds delay, std::function<void()> fn);
void cancel_timer(TimerId id);

// The "file://" address of an absolute path, every byte that needs it percent-encoded ("#" and "%"
// included). InvalidInput for a relative path.
Result<std::string> file_uri(const std::filesystem::path& path);

struct WebViewOptions {
  // Injected into the top frame of every document at its start, in this order (for example a script that
  // defines `window.external`).
  std::vector<std::string> document_start_scripts;
  // Injects document_start_scripts into every frame's document, not only the top frame's.
  bool scripts_in_all_frames = false;
  // Channels from the page: `window.webkit.messageHandlers.<name>.postMessage(value)` calls the handler
  // with the value's JSON text (a value JSON cannot carry arrives as "null"); the page's promise resolves
  // with nothing.
  std::map<std::string, std::function<void(const std::string& json)>> message_handlers;
  // Whether the page may navigate to `uri` (the first load included); unset allows every address. Pages
  // never open new windows and never print: the print dialog runs a nested main loop that would hold up
  // every caller of quit_main_loop() until someone closes it.
  std::function<bool(std::string_view uri)> allow_navigation;
  // Each time a new document has replaced the previous one in the top frame (its first bytes arrived).
  std::function<void(std::string_view uri)> on_load_committed;
  // Each time the top frame's document has finished loading.
  std::function<void(std::string_view uri)> on_load_finished;
  // When the user or the system closes the window; return true to keep it open. Unset: it closes when
  // WindowConfig::closable allows.
  std::function<bool()> on_close_request;
  // Once the window is gone (closed, or destroyed by the system); the object's calls then do nothing.
  // It may delete the WebViewWindow.
  std::function<void()> on_destroyed;
  // When the page's web process has ended unexpectedly (the page is dead until it is loaded again), with
  // the reason: "crashed", "exceeded its memory limit" or "was terminated".
  std::function<void(std::string_view reason)> on_web_process_terminated;
};

class WebViewWindow {
 public:
  // Builds the hidden window and its view (after init_gtk()); show() shows it. With `config.incognito` the
  // view keeps nothing on disk (an ephemeral web context).
  static Result<std::unique_ptr<WebViewWindow>> create(const WindowConfig& config, WebViewOptions options);
  ~WebViewWindow();  // destroys the window
  WebViewWindow(const WebViewWindow&) = delete;
  WebViewWindow& operator=(const WebViewWindow&) = delete;

  const WindowConfig& config() const { return config_; }
  const WebViewOptions& options() const { return options_; }
  void load_uri(const std::string& uri);
  std::string uri() const;  // the current document's address, "" before the first load

  void show();
  void hide();
  bool is_visible() const;
  // The top-left corner of the frame in physical pixels (a window without frame: of its content).
  void move(int32_t x, int32_t y);
  // Logical pixels; pins the size of a window the user may not resize. InvalidInput outside 1..32767.
  Status resize(LogicalSize size);
  PhysicalSize size() const;  // the content's size in physical pixels
  double scale_factor() const;
  unsigned long xid() const;  // the X11 window id; 0 before it exists

  // Runs `script` in the page's main world; `done` gets the completion value as JSON text ("null" for
  // undefined) or the script's error.
  void evaluate(const std::string& script, std::function<void(Result<std::string>)> done);

  struct Parts;  // the GTK objects

 private:
  friend struct WebViewAccess;
  WebViewWindow(WindowConfig config, WebViewOptions options);
  WindowConfig config_;
  WebViewOptions options_;
  std::unique_ptr<Parts> parts_;
};

}  // namespace tolvane::webapp
