#pragma once
// The tray program's one process-wide state: the bridge, the taskbar watcher, the latest notification
// batch and health the forwarders stored, and the manager task's shutdown token. Built on first use,
// never destroyed.

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "runtime/runtime.h"
#include "src/event/objects.h"

namespace tolvane::connection {
class GrpcBridge;  // src/connection/grpc/bridge.h: include it to use the bridge
}  // namespace tolvane::connection

namespace tolvane::lib {

// The watcher that re-creates the tray icon after the taskbar restarts; its loop owns the token slot.
struct TaskbarWatcher {
  std::mutex mutex;
  std::optional<rt::CancellationToken> token;
};

struct AppState {
  explicit AppState(std::shared_ptr<connection::GrpcBridge> bridge);

  const std::shared_ptr<connection::GrpcBridge> grpc_bridge;
  const std::shared_ptr<TaskbarWatcher> taskbar_watcher;
  rt::Mutex<std::vector<event::Notification>> latest_notifications;
  rt::Mutex<event::AgentHealth> latest_health;
  rt::Mutex<std::optional<rt::CancellationToken>> manager_token;
};

// The single AppState, built by the first caller (concurrent first callers wait for it).
AppState& app_state();

}  // namespace tolvane::lib
