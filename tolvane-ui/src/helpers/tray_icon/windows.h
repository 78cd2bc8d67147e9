#pragma once
// The tray icon's start and its rebuild after the taskbar restarts: whether the notification area can
// take an icon, the page's read access to the custom icon folder, and the taskbar watcher, which turns
// the tray host's "TaskbarCreated" announcement on window "main" into a rebuild of the icon and the
// page event "tray-icon-ready".

#include <atomic>
#include <cstdint>
#include <optional>
#include <variant>

#include "runtime/runtime.h"
#include "src/helpers/desktop.h"
#include "src/state.h"

namespace tolvane::helpers::tray_icon {

inline constexpr char kWindowsTarget[] = "tolvane_ui_lib::helpers::tray_icon::windows";
inline constexpr char kTaskbarCreatedMessage[] = "TaskbarCreated";
inline constexpr char kTrayIconReady[] = "tray-icon-ready";

// A value that is set once and then read without a lock.
template <class T>
class SetOnce {
 public:
  SetOnce() = default;
  SetOnce(const SetOnce&) = delete;
  SetOnce& operator=(const SetOnce&) = delete;
  ~SetOnce() { delete value_.load(std::memory_order_acquire); }

  // False (and `value` dropped) when a value is set already.
  bool set(T value) {
    T* fresh = new T(std::move(value));
    T* expected = nullptr;
    if (value_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) return true;
    delete fresh;
    return false;
  }
  T* get() const { return value_.load(std::memory_order_acquire); }

 private:
  std::atomic<T*> value_{nullptr};
};

using TaskbarSignal = std::monostate;

// The registered message's id and the sending end of the watcher's channel (capacity 1: signals
// coalesce). One pair per process; tests make their own.
struct TaskbarSignals {
  SetOnce<uint32_t> message;
  SetOnce<rt::Sender<TaskbarSignal>> sender;
};
TaskbarSignals& process_taskbar_signals();

// Whether the notification area can take an icon now: a tray host owns the system-tray selection. An
// X11 tray host is a taskbar without a "TrayNotifyWnd" child, which takes icons whatever the build.
bool notification_area_ready(Desktop& desktop);

// Lets the page read the custom icon folder (ProgramData/tolvane/icons), which need not exist.
Status grant_icons_dir_access(Desktop& desktop);

// Creates the icon when the notification area is ready (an error is logged), then starts the taskbar
// watcher and lets its task go.
void start_tray(Desktop& desktop, lib::TaskbarWatcher& watcher);
void start_tray(Desktop& desktop, lib::TaskbarWatcher& watcher, TaskbarSignals& signals);

// Sets the watcher up on window "main" and starts its loop on the framework's runtime. Every failure is
// logged and answered with a task that has finished.
rt::JoinHandle<void> run_taskbar_watcher(lib::TaskbarWatcher& watcher, Desktop& desktop);
rt::JoinHandle<void> run_taskbar_watcher(lib::TaskbarWatcher& watcher, Desktop& desktop,
                                         TaskbarSignals& signals);

// Window "main"'s handler of registered messages: "TaskbarCreated" becomes one signal, without waiting
// (a signal already waiting absorbs it).
void taskbar_subclass_proc(TaskbarSignals& signals, uint32_t message);

// The loop: each signal unloads the icon on the main thread, waits for that, creates the icon anew and
// emits "tray-icon-ready". Ends when the token is cancelled or the channel closes.
void watch_taskbar_created(std::shared_ptr<Desktop> desktop, rt::Receiver<TaskbarSignal> signals,
                           rt::CancellationToken token);

}  // namespace tolvane::helpers::tray_icon
