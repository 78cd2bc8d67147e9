/*
 * Puts the tray icon up at start and rebuilds it whenever the tray host announces itself anew.
 * start_tray makes a first icon if a host is there, then sets up the watcher, which hooks a
 * handler onto the main window and spawns a loop. Handler and loop meet in a one-slot channel:
 * taskbar_subclass_proc pushes a signal without blocking, and watch_taskbar_created takes it and
 * does the slow rebuild on a runtime task. The handler reaches the channel through TaskbarSignals,
 * whose two values are set once; the token in TaskbarWatcher, guarded by its mutex, marks the loop
 * as running.
 */
#include "src/helpers/tray_icon/windows.h"

#include <utility>

#include "base/strings.h"
#include "src/helpers/tray_icon/lifecycle.h"
#include "src/utils/known_paths.h"
#include "tracing/tracing.h"

namespace tolvane::helpers::tray_icon {
namespace {

constexpr auto kTarget = kWindowsTarget;

// A task that ends at once: what a set-up that went wrong hands back.
rt::JoinHandle<void> finished() {
  return rt::Runtime::current().spawn([] {});
}

}  // namespace

TaskbarSignals& process_taskbar_signals() {
  // Allocated once and not deleted, so the reference that the window's message handler captures
  // stays valid until the process ends.
  static TaskbarSignals* signals = new TaskbarSignals();
  return *signals;
}

bool notification_area_ready(Desktop& desktop) {
  // The taskbar's notification window ("TrayNotifyWnd") has no X11 counterpart, so the build number that
  // decides between its pager layouts is never consulted.
  auto host = desktop.tray_host_present();
  // A failed query counts as no host, so start-up then skips the icon.
  return host && *host;
}

Status grant_icons_dir_access(Desktop& desktop) {
  ASSIGN_OR_RETURN(auto data, utils::program_data_dir());
  auto folder = data / "tolvane" / "icons";
  if (auto allowed = desktop.allow_read_directory(folder); !allowed)
    return fail(ErrorKind::Other, "Failed to grant permissions to " + quoted_debug(folder.string()) + ": " +
                                      allowed.error().debug());
  TLOG_INFO(kTarget, "Granted filesystem permissions to: {}", quoted_debug(folder.string()));
  return {};
}

void start_tray(Desktop& desktop, lib::TaskbarWatcher& watcher) {
  start_tray(desktop, watcher, process_taskbar_signals());
}

void start_tray(Desktop& desktop, lib::TaskbarWatcher& watcher, TaskbarSignals& signals) {
  // The watcher is started whether or not an icon was made, so a tray host that appears later
  // still leads to one.
  if (notification_area_ready(desktop)) {
    if (auto created = create_tray(desktop); !created)
      TLOG_ERROR(kTarget, "Tray creation failed at startup: {}", created.error());
  }
  (void)run_taskbar_watcher(watcher, desktop, signals);
}

rt::JoinHandle<void> run_taskbar_watcher(lib::TaskbarWatcher& watcher, Desktop& desktop) {
  return run_taskbar_watcher(watcher, desktop, process_taskbar_signals());
}

rt::JoinHandle<void> run_taskbar_watcher(lib::TaskbarWatcher& watcher, Desktop& desktop,
                                         TaskbarSignals& signals) {
  {
    std::lock_guard lock(watcher.mutex);
    // A cancelled token does not count as running, so a stopped watcher passes this check again.
    if (watcher.token && !watcher.token->is_cancelled()) {
      TLOG_ERROR(kTarget, "TaskbarWatcher is already running");
      return finished();
    }
  }
  if (!signals.message.set(desktop.register_window_message(kTaskbarCreatedMessage)))
    TLOG_WARN(kTarget, "TASKBAR_CREATED_MSG already set \u2014 using existing message ID");

  auto window = desktop.window(kMainWindow);
  if (!window) {
    TLOG_ERROR(kTarget, "TaskbarWatcher::run: main window not found");
    return finished();
  }
  if (auto handle = window->native_handle(); !handle) {
    TLOG_ERROR(kTarget, "TaskbarWatcher::run: failed to get HWND: {}", handle.error());
    return finished();
  }

  // The sender is stored before the handler is hooked, because taskbar_subclass_proc drops
  // messages while either the id or the sender is unset.
  auto [sender, receiver] = rt::channel<TaskbarSignal>(1);
  if (!signals.sender.set(std::move(sender)))
    TLOG_ERROR(
        kTarget,
        "TASKBAR_CREATED_TX already set \u2014 WM_TASKBARCREATED signals will not be received after restart");

  // X11 delivers the tray host's announcement to every client that asks for it: there is no message
  // filter to lift for elevated processes.
  if (auto hooked = window->add_message_handler(
          [&signals](uint32_t message) { taskbar_subclass_proc(signals, message); });
      !hooked) {
    TLOG_ERROR(kTarget, "SetWindowSubclass failed \u2014 WM_TASKBARCREATED will not be received");
    return finished();
  }

  rt::CancellationToken token;
  {
    // Stored after the hook succeeded: a set-up that returned early above does not mark the
    // watcher as running.
    std::lock_guard lock(watcher.mutex);
    watcher.token = token;
  }
  // The task takes its own Desktop handle because it outlives this call and the caller's
  // reference.
  return desktop.spawn([app = desktop.clone(), receiver = std::move(receiver), token]() mutable {
    watch_taskbar_created(std::move(app), std::move(receiver), std::move(token));
  });
}

void taskbar_subclass_proc(TaskbarSignals& signals, uint32_t message) {
  const uint32_t* registered = signals.message.get();
  rt::Sender<TaskbarSignal>* sender = signals.sender.get();
  // A full channel makes try_send fail, which is ignored. If three announcements arrive during one
  // rebuild, the first fills the slot and the other two are dropped, so one more rebuild follows.
  if (registered && sender && message == *registered) (void)sender->try_send(TaskbarSignal{});
}

void watch_taskbar_created(std::shared_ptr<Desktop> desktop, rt::Receiver<TaskbarSignal> signals,
                           rt::CancellationToken token) {
  for (;;) {
    std::optional<Result<TaskbarSignal>> received;
    // Index 0 is the cancellation branch, the first argument; otherwise `received` has been filled
    // in.
    if (rt::select(rt::on_cancel(token), rt::on_recv(signals, received)) == 0) return;
    if (!received || !*received) return;

    TLOG_INFO(kTarget, "WM_TASKBARCREATED received \u2014 unloading and rebuilding tray icon");
    auto [done, unloaded] = rt::oneshot<Unloaded>();
    auto sender = std::make_shared<rt::OneshotSender<Unloaded>>(std::move(done));
    auto queued = desktop->run_on_main_thread(
        [app = desktop->clone(), sender] { unload_tray(*app, std::move(*sender)); });
    if (!queued) {
      TLOG_ERROR(kLifecycleTarget, "Failed to dispatch tray unload to main thread: {}", queued.error());
    } else {
      // Gives up this side's reference, leaving the queued closure as the sender's owner. If the
      // main thread drops the closure without running it, the sender dies with it and recv fails;
      // with the reference kept, recv would wait forever.
      sender.reset();
      if (!unloaded.recv())
        TLOG_WARN(kLifecycleTarget, "Tray unload oneshot dropped \u2014 app may be shutting down");
    }

    // Reached also when the unload could not be queued or was dropped: the rebuild is attempted
    // regardless.
    if (auto created = create_tray(*desktop); !created) {
      TLOG_ERROR(kTarget, "Failed to rebuild tray icon after WM_TASKBARCREATED: {}", created.error());
      // Skips the page event, since there is no new icon, but keeps the loop alive for the next
      // announcement.
      continue;
    }
    TLOG_INFO(kTarget, "Tray icon rebuilt after taskbar restart");
    if (auto emitted = desktop->emit(kTrayIconReady, nullptr); !emitted)
      TLOG_WARN(kTarget, "Failed to emit tray-icon-ready: {}", emitted.error());
  }
}

}  // namespace tolvane::helpers::tray_icon
