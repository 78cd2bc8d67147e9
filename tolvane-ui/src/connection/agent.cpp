/*
 * Moves data from the agent to the page through three endless loops, one per kind of data. The
 * one-argument overloads fill in the process-wide state and production helpers, then hand over to
 * the overloads that do the work. Notifications and commands arrive on receivers subscribed from
 * the bridge's stream registry, while health is polled over a client of its own. The notification
 * and health loops also leave their newest value in the application state. A failed receive or
 * check is logged and the loop goes on, but a failed emit ends the task.
 */
#include "src/connection/agent.h"

#include <chrono>

#include "src/connection/conn.h"
#include "src/connection/grpc/bridge.h"
#include "src/connection/grpc/client.h"
#include "src/event/filters.h"
#include "src/state.h"
#include "tracing/tracing.h"

namespace tolvane::connection {
namespace {

using streams::NotificationBatch;
using streams::StreamKind;
constexpr const char* kTarget = kAgentTarget;

// The registry lock covers only the subscription and is released on return. The receiver is then
// read without it, which matters because the bridge takes the same lock to start streams and to
// wait for them.
template <class T>
Result<rt::Receiver<T>> subscribe(lib::AppState& state, StreamKind kind) {
  auto registry = state.grpc_bridge->stream_registry.lock();
  return registry->subscribe<T>(kind);
}

}  // namespace

// A value outside the enum falls past the switch and gives an empty name.
std::string event_name(CommandKind kind) {
  switch (kind) {
    case CommandKind::BrandingMessage:
      return "set-branding-message";
    case CommandKind::TrayTooltip:
      return "set-tray-tooltip";
    case CommandKind::TitlebarTitle:
      return "set-titlebar-title";
  }
  return {};
}

Status forward_notifications(std::shared_ptr<EventSink> sink) {
  return forward_notifications(std::move(sink), lib::app_state(), [](std::vector<event::Notification> batch) {
    return event::apply_focus_filter(std::move(batch));
  });
}

Status forward_notifications(std::shared_ptr<EventSink> sink, lib::AppState& state, FocusFilter filter) {
  TLOG_INFO("tolvane_ui_lib", "forward_notifications task starting");
  TLOG_DEBUG(kTarget, "Forwarding notifications");
  // A failed subscription returns its error here, before the loop begins.
  ASSIGN_OR_RETURN(auto receiver, subscribe<NotificationBatch>(state, StreamKind::Notification));
  for (;;) {
    auto batch = receiver.recv();
    if (!batch) {
      TLOG_ERROR(kTarget, "Unable to get events from forward notifications receiver: {}", batch.error());
      // A receive error does not end the task, and the pause keeps a receiver that fails
      // repeatedly from spinning this loop.
      rt::sleep(std::chrono::seconds(1));
      continue;
    }
    TLOG_INFO(kTarget, "forward_notifications received {} notifications from channel", batch->size());
    // The filter takes its vector by value, so it works on a copy and the received batch stays
    // whole for the state below. Package sorting likewise touches only the payload.
    event::EmitNotifications payload = filter(*batch);
    for (auto& n : payload.notifications)
      event::sort_packages(n.packages);
    TLOG_INFO(kTarget, "Emitting notifications: {}", event::debug(payload));
    nlohmann::ordered_json json = payload;
    TRY(sink->emit("notification", json));
    // Reached only after a successful emit, so a failed one leaves the previous batch in place.
    // Taking the lock this late also keeps it from being held during the emit.
    auto latest = state.latest_notifications.lock();
    *latest = std::move(*batch);
  }
}

Status forward_commands(std::shared_ptr<EventSink> sink) {
  return forward_commands(std::move(sink), lib::app_state());
}

Status forward_commands(std::shared_ptr<EventSink> sink, lib::AppState& state) {
  TLOG_DEBUG(kTarget, "Forwarding commands");
  ASSIGN_OR_RETURN(auto receiver, subscribe<agent::v1::Command>(state, StreamKind::Command));
  for (;;) {
    auto command = receiver.recv();
    if (!command) {
      TLOG_ERROR(kTarget, "Unable to get events from forward commands receiver: {}", command.error());
      rt::sleep(std::chrono::seconds(1));
      continue;
    }
    // Stays at its default, success, when no alternative matches, so an empty command is logged
    // and the loop continues.
    Status emitted;
    if (auto* m = std::get_if<agent::v1::CommandSetBrandingMessage>(&command->command)) {
      TLOG_INFO(kTarget, "Emitting branding command: {}", m->branding_message);
      emitted = sink->emit(event_name(CommandKind::BrandingMessage), m->branding_message);
    } else if (auto* t = std::get_if<agent::v1::CommandSetTrayTooltip>(&command->command)) {
      TLOG_INFO(kTarget, "Emitting tooltip command: {}", t->tooltip_text);
      emitted = sink->emit(event_name(CommandKind::TrayTooltip), t->tooltip_text);
    } else if (auto* b = std::get_if<agent::v1::CommandSetTitlebarTitle>(&command->command)) {
      TLOG_INFO(kTarget, "Emitting titlebar title command: {}", b->titlebar_title);
      emitted = sink->emit(event_name(CommandKind::TitlebarTitle), b->titlebar_title);
    } else {
      TLOG_ERROR(kTarget, "Received empty command from commands stream. (Error converting type)");
    }
    TRY(std::move(emitted));
  }
}

Status forward_health(std::shared_ptr<EventSink> sink) {
  return forward_health(std::move(sink), lib::app_state(), agent_health_connect());
}

HealthConnect agent_health_connect() {
  return agent_health_connect(ConnectionManager::instance());
}

HealthConnect agent_health_connect(ConnectionManager& manager) {
  // The manager is captured by reference and must outlive this function object. The channel is
  // fetched once per connect, and copies of the returned call share one client through the shared
  // pointer.
  return [&manager]() -> Result<HealthCall> {
    ASSIGN_OR_RETURN(Channel channel, manager.connection());
    auto client = std::make_shared<TolvaneUIServiceClient>(std::move(channel));
    return HealthCall([client]() -> Result<agent::v1::HealthCheckResponse> {
      auto response = client->health_check();
      if (!response) return fail(Error(ErrorKind::Other, response.error().debug()));
      return std::move(*response);
    });
  };
}

Status forward_health(std::shared_ptr<EventSink> sink, lib::AppState& state, const HealthConnect& connect) {
  TLOG_DEBUG(kTarget, "Forwarding health");
  ASSIGN_OR_RETURN(HealthCall call, connect());
  rt::Interval interval(std::chrono::seconds(5));
  for (;;) {
    // Built afresh on each round, so a version or error from an earlier check cannot linger in the
    // next event.
    event::AgentHealth health;
    if (auto answer = call(); answer) {
      health.healthy = answer->healthy;
      health.version = answer->version;
    } else {
      TLOG_ERROR(kTarget, "Failed to get health: {}", answer.error());
      health.error = answer.error().message();
    }
    {
      // Stored before the emit, unlike notifications, so the state has this result even if the
      // emit fails. The inner scope releases the lock first.
      auto latest = state.latest_health.lock();
      *latest = health;
    }
    nlohmann::ordered_json json = health;
    TRY(sink->emit("health", json));
    interval.tick();
  }
}

}  // namespace tolvane::connection
