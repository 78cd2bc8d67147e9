#include "src/state.h"

#include "src/connection/grpc/bridge.h"

namespace tolvane::lib {

AppState::AppState(std::shared_ptr<connection::GrpcBridge> bridge)
    : grpc_bridge(std::move(bridge)),
      taskbar_watcher(std::make_shared<TaskbarWatcher>()),
      latest_notifications(std::vector<event::Notification>{}),
      latest_health(event::AgentHealth{}),
      manager_token(std::nullopt) {}

AppState& app_state() {
  // Never destroyed: tasks may still use it while the process ends.
  static AppState* state = new AppState(connection::GrpcBridge::create());
  return *state;
}

}  // namespace tolvane::lib
