#pragma once
// The forwarding tasks: they carry what comes from the agent to the page as events. Notification batches
// become "notification" (ordered and gated by focus), commands become one of three text events, and the
// health forwarder's own checks every 5 seconds become "health". Each ends only when an event cannot be
// emitted (and the health forwarder also when it cannot reach the agent as it starts).

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "proto/agent.h"
#include "src/event/objects.h"

namespace tolvane::lib {
struct AppState;  // src/state.h
}  // namespace tolvane::lib

namespace tolvane::connection {

inline constexpr char kAgentTarget[] = "tolvane_ui_lib::connection::agent";

// Where the forwarders emit: every listener of the page, through the application's event bus.
class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual Status emit(std::string_view event, const nlohmann::ordered_json& payload) = 0;
};

enum class CommandKind { BrandingMessage, TrayTooltip, TitlebarTitle };
std::string event_name(CommandKind kind);

// The ordering and reminder decision applied to each batch (apply_focus_filter in production).
using FocusFilter = std::function<event::EmitNotifications(std::vector<event::Notification>)>;

// One HealthCheck on the client made at the start; an error's text is the call's status rendering.
using HealthCall = std::function<Result<agent::v1::HealthCheckResponse>()>;
// Gets the channel and makes the client, once, when the health forwarder starts.
using HealthConnect = std::function<Result<HealthCall>()>;

Status forward_notifications(std::shared_ptr<EventSink> sink);
Status forward_notifications(std::shared_ptr<EventSink> sink, lib::AppState& state, FocusFilter filter);

Status forward_commands(std::shared_ptr<EventSink> sink);
Status forward_commands(std::shared_ptr<EventSink> sink, lib::AppState& state);

Status forward_health(std::shared_ptr<EventSink> sink);
Status forward_health(std::shared_ptr<EventSink> sink, lib::AppState& state, const HealthConnect& connect);

class ConnectionManager;

// The production HealthConnect: the manager's channel (the process-wide one by default), then
// HealthCheck calls with an empty request; a failed call's error text is the status rendering.
HealthConnect agent_health_connect();
HealthConnect agent_health_connect(ConnectionManager& manager);

}  // namespace tolvane::connection
