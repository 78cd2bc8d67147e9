#pragma once
// The web-view application: a GTK event loop on the main thread, windows by label, tray icons by id,
// page commands, an event bus between pages and native code, managed state and the framework's worker
// runtime. Every method of AppHandle, Window and TrayIcon may be called from any thread: work that
// touches GTK is carried to the main thread and waited for there (called on the main thread, it runs
// at once; from a task the wait is abortable). After the event loop has ended such calls fail with
// ErrorKind::Unavailable.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "base/error.h"
#include "runtime/runtime.h"
#include "webapp/config.h"
#include "webapp/router.h"
#include "webapp/scope.h"
#include "webapp/webview.h"
#include "webapp/x11.h"

namespace tolvane::webapp {

struct Core;
class AppHandle;

// Decodes an encoded image (PNG, ICO, anything gdk-pixbuf reads) into RGBA. An ICO gives its largest image.
Result<RgbaImage> decode_image(std::span<const uint8_t> bytes);

struct PhysicalPosition {
  double x = 0;
  double y = 0;
};
struct Monitor {
  std::string name;
  int32_t x = 0;  // top-left corner, physical
  int32_t y = 0;
  uint32_t width = 0;  // physical
  uint32_t height = 0;
  double scale_factor = 1.0;
};

// ---------------------------------------------------------------------------------------------------
// Windows

// Called on the main thread with each registered message (register_window_message) that reaches the
// window; the one the framework sends is kTaskbarCreated.
using WindowMessageHandler = std::function<void(uint32_t message)>;
using MessageHandlerId = uint64_t;

class Window {
 public:
  const std::string& label() const { return label_; }

  Result<bool> is_visible() const;
  Result<bool> is_minimized() const;
  Status show() const;
  Status hide() const;
  Status set_focus() const;  // raises the window and gives it the keyboard focus
  Status minimize() const;
  Status unminimize() const;
  Status set_position(int32_t x, int32_t y) const;  // physical pixels, top-left of the frame
  Status set_size(LogicalSize size) const;          // logical pixels, also for a non-resizable window
  Result<PhysicalSize> outer_size() const;
  Result<PhysicalSize> inner_size() const;
  Result<PhysicalPosition> outer_position() const;
  Result<double> scale_factor() const;
  Status start_dragging() const;                // begins a move with the left button at the pointer
  Status close() const;                         // as if the user closed it (honours `closable`)
  Result<unsigned long> native_handle() const;  // the X11 window id
  // Adds a handler for the registered messages this window receives; it stays until removed or until
  // the window is gone.
  Result<MessageHandlerId> add_message_handler(WindowMessageHandler handler) const;
  Status remove_message_handler(MessageHandlerId id) const;

 private:
  friend struct Core;
  friend class AppHandle;
  Window(std::shared_ptr<Core> core, std::string label) : core_(std::move(core)), label_(std::move(label)) {}
  std::shared_ptr<Core> core_;
  std::string label_;
};

// ---------------------------------------------------------------------------------------------------
// Tray icons

enum class MouseButton { Left, Right, Middle, Other };
enum class ButtonState { Pressed, Released };

struct TrayEvent {
  enum class Kind { Click, DoubleClick };
  Kind kind = Kind::Click;
  std::string id;
  MouseButton button = MouseButton::Left;
  ButtonState state = ButtonState::Pressed;  // Click only; a double click is reported once, pressed
  PhysicalPosition position;                 // pointer, physical
};

// Called on the main thread for every click on the icon.
using TrayEventHandler = std::function<void(const AppHandle&, const TrayEvent&)>;

class TrayIcon {
 public:
  const std::string& id() const { return id_; }
  Status set_icon(std::optional<RgbaImage> image) const;
  Status set_tooltip(std::optional<std::string> text) const;  // plain text, no markup
  Status set_visible(bool visible) const;
  // The icon's screen rectangle in physical pixels; nothing while no tray host has embedded it.
  Result<std::optional<Rect>> rect() const;

  struct Entry;  // the framework's record of the icon

 private:
  friend struct Core;
  friend class TrayIconBuilder;
  friend class AppHandle;
  TrayIcon(std::shared_ptr<Core> core, std::shared_ptr<Entry> entry, std::string id)
      : core_(std::move(core)), entry_(std::move(entry)), id_(std::move(id)) {}
  std::shared_ptr<Core> core_;
  std::shared_ptr<Entry> entry_;
  std::string id_;
};

class TrayIconBuilder {
 public:
  explicit TrayIconBuilder(std::string id) : id_(std::move(id)) {}
  TrayIconBuilder& icon(RgbaImage image) {
    icon_ = std::move(image);
    return *this;
  }
  TrayIconBuilder& tooltip(std::string text) {
    tooltip_ = std::move(text);
    return *this;
  }
  TrayIconBuilder& on_event(TrayEventHandler handler) {
    handler_ = std::move(handler);
    return *this;
  }
  // Creates the icon and registers it under its id; an icon with the same id is removed first.
  Result<TrayIcon> build(const AppHandle& app) const;

 private:
  std::string id_;
  std::optional<RgbaImage> icon_;
  std::optional<std::string> tooltip_;
  TrayEventHandler handler_;
};

// ---------------------------------------------------------------------------------------------------
// Page commands (Json, Event, Responder and arg<T>() are in router.h)

struct Invocation;

// Handles one invocation; false hands it back to the framework, which answers
// "command <name> not found". Called on the main thread.
using CommandDispatcher = std::function<bool(const Invocation&)>;
// The body of a command registered by name: its JSON result or an error text.
using CommandFn = std::function<Result<Json>(const Invocation&)>;

enum class RunEvent { Ready, ExitRequested, Exit };
using RunCallback = std::function<void(const AppHandle&, RunEvent)>;
using SetupFn = std::function<Status(const AppHandle&)>;

// ---------------------------------------------------------------------------------------------------
// The application handle: cheap to copy, valid for the life of the process.

class AppHandle {
 public:
  const AppConfig& config() const;

  std::optional<Window> get_window(std::string_view label) const;
  std::vector<Window> windows() const;

  std::optional<TrayIcon> tray_by_id(std::string_view id) const;
  // Removes the icon from the tray and from the registry; nothing when no icon has that id.
  std::optional<TrayIcon> remove_tray_by_id(std::string_view id) const;

  Result<std::optional<Monitor>> primary_monitor() const;
  Result<std::vector<Monitor>> available_monitors() const;
  // The monitor containing the physical point, or nothing.
  Result<std::optional<Monitor>> monitor_from_point(double x, double y) const;
  Result<PhysicalPosition> cursor_position() const;  // physical pixels
  // The monitor that contains the pointer, or nothing (a pointer off every monitor).
  Result<std::optional<Monitor>> monitor_at_cursor() const;
  // The current desktop's work area and whether a tray host runs (x11.h).
  Result<Rect> work_area() const;
  Result<bool> tray_host_present() const;
  // The desktop's double-click time (GTK's "gtk-double-click-time"): two presses within it make a double
  // click.
  Result<std::chrono::milliseconds> double_click_time() const;

  // Queues `fn` to run on the main thread and returns at once.
  Status run_on_main_thread(std::function<void()> fn) const;
  // Starts `fn` as a task on the framework's runtime. The handle may be dropped (the task runs on,
  // detached). An exception escaping `fn` is logged ("a framework task failed: ...") and ends the task
  // as an error.
  template <class F>
  auto spawn(F&& fn) const -> rt::JoinHandle<std::invoke_result_t<std::decay_t<F>&>> {
    return runtime().spawn([fn = std::forward<F>(fn)]() mutable {
      try {
        return fn();
      } catch (const std::exception& e) {
        log_task_failure(e.what());
        throw;
      }
    });
  }
  // The framework's runtime (the tasks of spawn and of worker commands).
  rt::Runtime& runtime() const;

  // Sends an event to every page listener of every window and to every native listener (called on the
  // emitting thread). The payload reaches the page through JSON serialisation only.
  Status emit(std::string_view event, Json payload = nullptr) const;
  ListenerId listen(std::string event, EventHandler handler) const;
  // Called for the first matching event only, then removed.
  ListenerId once(std::string event, EventHandler handler) const;
  void unlisten(ListenerId id) const;

  // State managed by type: one value per type for the life of the application. manage() returns false
  // (and keeps the first value) when the type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> value) const {
    return manage_any(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(state_any(std::type_index(typeid(T))));
  }

  // The file-read plugin's scope (also managed as state<FileScope>()); null without the plugin.
  std::shared_ptr<FileScope> file_scope() const;

  // The shell plugin's open: the URL with the desktop's default handler, within the shell's scope
  // (shell.h). Fails with Unsupported without the plugin.
  Status open_url(std::string_view url) const;

  // Ends the event loop with this exit code (Exit is reported to the run callback).
  void exit(int code) const;

 protected:
  friend struct Core;
  friend class TrayIconBuilder;
  explicit AppHandle(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  bool manage_any(std::type_index type, std::shared_ptr<void> value) const;
  static void log_task_failure(const char* what);
  std::shared_ptr<void> state_any(std::type_index type) const;
  std::shared_ptr<Core> core_;
};

struct Invocation {
  std::string command;
  Json args;           // always an object
  std::string window;  // label of the calling window
  AppHandle app;
  Responder responder;
};

class App : public AppHandle {
 public:
  // Runs the event loop on the calling thread (which must be the thread that built the app). At Ready
  // the configured windows are created, then the set-up step runs, then `callback` gets Ready. Returns
  // the exit code once the loop ends: by exit(), or with code 0 when the last window has closed.
  int run(RunCallback callback = {});

  // Lets the event loop stop after the last window closed (the default) or keep running.
  void set_exit_on_last_window_closed(bool on) const;

 private:
  friend class AppBuilder;
  explicit App(std::shared_ptr<Core> core) : AppHandle(std::move(core)) {}
};

class AppBuilder {
 public:
  // The shell plugin: "shell:open" for pages (with the default scope of shell.h), AppHandle::open_url and
  // the script that sends external links meant for a new window to it.
  AppBuilder& shell_plugin() {
    shell_ = true;
    return *this;
  }
  // The file-read plugin: "fs:read_file" for pages, within the grants' read scopes and the folders
  // allowed at run time through AppHandle::file_scope().
  AppBuilder& fs_plugin() {
    fs_ = true;
    return *this;
  }
  AppBuilder& setup(SetupFn fn) {
    setup_ = std::move(fn);
    return *this;
  }
  // Handles every application command not registered with command().
  AppBuilder& command_dispatcher(CommandDispatcher fn) {
    dispatcher_ = std::move(fn);
    return *this;
  }
  // Registers one application command by name, run on the main thread or a worker.
  AppBuilder& command(std::string name, CommandFn fn, CommandThread thread = CommandThread::Main);

  // Checks the configuration and opens the display (GDK_BACKEND=x11 is forced). Fails when the
  // configuration is invalid or no X display can be opened.
  Result<App> build(AppConfig config);

 private:
  bool shell_ = false;
  bool fs_ = false;
  SetupFn setup_;
  CommandDispatcher dispatcher_;
  struct Named {
    std::string name;
    CommandFn fn;
    CommandThread thread;
  };
  std::vector<Named> commands_;
};

}  // namespace tolvane::webapp
