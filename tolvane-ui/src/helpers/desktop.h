#pragma once
// What the tray shell asks of the web-view framework: monitors, the pointer and the work area, window
// "main", the tray icon "tray", running work on the main thread or the framework's runtime, events and
// managed state. `app_desktop` (app_desktop.h) answers through the framework; tests answer with fakes,
// so that placement, sizing, the tray lifecycle and the page commands run without a display.
//
// The operations may be called from any thread; the framework carries window and tray work to the main
// thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "runtime/runtime.h"
#include "webapp/app.h"

namespace tolvane::helpers {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kTrayId = "tray";

class Desktop;

// A registered message delivered to a window (the tray host's announcement "TaskbarCreated").
using WindowMessageHandler = std::function<void(uint32_t message)>;

class DesktopWindow {
 public:
  virtual ~DesktopWindow() = default;
  virtual Result<bool> is_visible() = 0;
  virtual Result<bool> is_minimized() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status set_focus() = 0;
  virtual Status unminimize() = 0;
  virtual Status set_position(int32_t x, int32_t y) = 0;  // physical pixels
  virtual Status set_size(webapp::LogicalSize size) = 0;
  virtual Result<webapp::PhysicalSize> outer_size() = 0;
  virtual Result<unsigned long> native_handle() = 0;
  virtual Status add_message_handler(WindowMessageHandler handler) = 0;
};

class DesktopTray {
 public:
  virtual ~DesktopTray() = default;
  virtual Status set_icon(webapp::RgbaImage image) = 0;
  // Physical pixels; nothing while no tray host shows the icon.
  virtual Result<std::optional<webapp::Rect>> rect() = 0;
};

// Called on the main thread for every click event on the tray icon.
using TrayEventHandler = std::function<void(Desktop& desktop, const webapp::TrayEvent& event)>;

struct TrayIconSpec {
  std::string id;
  webapp::RgbaImage icon;
  std::string tooltip;
  TrayEventHandler on_event;
};

// Keeps the current tray icon alive: managed application state, registered once at set-up.
struct TrayHolder {
  std::mutex mutex;
  std::shared_ptr<DesktopTray> icon;
};

class Desktop {
 public:
  virtual ~Desktop() = default;
  // A handle of its own on the same application, for work that outlives the call.
  virtual std::shared_ptr<Desktop> clone() const = 0;

  virtual Result<std::optional<webapp::Monitor>> primary_monitor() = 0;
  virtual Result<webapp::PhysicalPosition> cursor_position() = 0;  // physical pixels
  virtual Result<std::optional<webapp::Monitor>> monitor_from_point(int32_t x, int32_t y) = 0;
  // The current desktop's work area (the system-wide one, not a monitor's).
  virtual Result<webapp::Rect> work_area() = 0;
  virtual Result<bool> tray_host_present() = 0;
  // The desktop's double-click time: a second press within it makes a double click.
  virtual std::chrono::milliseconds double_click_time() = 0;

  // The window with this label, or null.
  virtual std::shared_ptr<DesktopWindow> window(std::string_view label) = 0;

  // Creates the icon and registers it under its id (an icon with the same id is replaced).
  virtual Result<std::shared_ptr<DesktopTray>> build_tray(TrayIconSpec spec) = 0;
  virtual std::shared_ptr<DesktopTray> tray_by_id(std::string_view id) = 0;
  // Removes the icon; null when there was none.
  virtual std::shared_ptr<DesktopTray> remove_tray_by_id(std::string_view id) = 0;
  virtual Result<webapp::RgbaImage> decode_image(std::span<const uint8_t> bytes) = 0;

  // Queues `fn` for the main thread and returns at once.
  virtual Status run_on_main_thread(std::function<void()> fn) = 0;
  // Starts `fn` as a task on the framework's runtime.
  virtual rt::JoinHandle<void> spawn(std::function<void()> fn) = 0;
  // Sends an event to every listener.
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Calls `handler` for the first event of that name only, then forgets it.
  virtual void once(std::string event, std::function<void()> handler) = 0;
  // The process-wide id of a registered message name.
  virtual uint32_t register_window_message(std::string_view name) = 0;

  // Lets the page's file-read command read everything below `dir`, for the life of the process. Fails
  // with the file-read plugin's error.
  virtual Status allow_read_directory(const std::filesystem::path& dir) = 0;

  // Registers the holder; false when one is registered already.
  virtual bool manage_tray_holder(std::shared_ptr<TrayHolder> holder) = 0;
  // The registered holder, or null.
  virtual std::shared_ptr<TrayHolder> tray_holder() = 0;
};

}  // namespace tolvane::helpers
