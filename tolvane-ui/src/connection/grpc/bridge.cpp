/*
 * Keeps the agent's streams in step with its health from a single loop that waits for shutdown, a
 * tick or a stream's exit. The health flag records whether streams are meant to be running, and
 * streams_token is the handle that cancels the current set. Old streams are stopped before new
 * ones start, and the flag rises only once the start has succeeded.
 */
#include "src/connection/grpc/bridge.h"

#include <optional>

#include "src/connection/conn.h"
#include "tracing/tracing.h"

namespace tolvane::connection {

std::shared_ptr<GrpcBridge> GrpcBridge::create() {
  return create(ConnectionManager::instance());
}

std::shared_ptr<GrpcBridge> GrpcBridge::create(ConnectionManager& manager) {
  return std::make_shared<GrpcBridge>(std::make_shared<HealthChecker>(manager),
                                      streams::StreamRegistry(streams::agent_stream_openers(manager)));
}

GrpcBridge::GrpcBridge(std::shared_ptr<HealthMonitor> monitor, streams::StreamRegistry registry)
    : health_monitor(std::move(monitor)), stream_registry(std::move(registry)) {}

void GrpcBridge::stop_streams(rt::CancellationToken token) {
  // Cancelling has to come first, as it is what tells the stream tasks to finish within the wait
  // that follows.
  token.cancel();
  auto registry = stream_registry.lock();
  if (auto waited = registry->wait_for_streams_complete(kStreamExitLimit); !waited) {
    TLOG_ERROR(kBridgeTarget, "Error while stopping streams: {}", waited.error());
  }
}

Status GrpcBridge::run_handlers(rt::CancellationToken shutdown) {
  rt::Interval interval(kTickPeriod);
  rt::CancellationToken streams_token;
  // No streams run yet, so the loop begins with a token that is already cancelled.
  streams_token.cancel();
  std::shared_ptr<rt::Notify> notify = stream_registry.lock()->notify();

  for (;;) {
    // The result is the position of the branch that completed: 0 for shutdown, 1 for a tick, 2 for
    // a stream's exit.
    const size_t branch = rt::select(rt::on_cancel(shutdown), rt::on_tick(interval), rt::on_notify(*notify));
    if (branch == 0) {
      streams_token.cancel();
      health_monitor->set_healthy(false);
      return {};
    }
    if (branch == 1) {
      rt::CancellationToken running = streams_token;
      HealthCheckOperation probe = health_monitor->check_health();
      auto checked = rt::timeout(kProbeLimit, [&] { return probe(); });
      const bool healthy = health_monitor->is_healthy();
      // Only a change matters: success while healthy, or failure while unhealthy, does nothing.
      // The response's own healthy field is not consulted.
      if (checked && !healthy) {
        TLOG_INFO(kRunHandlersTarget, "Health check success. Restarting streams.");
        // Clears out what is left of the previous set, for example the command stream when only
        // the notification stream had ended. It takes the registry lock itself and releases it
        // before the block below locks again.
        stop_streams(running);
        std::optional<rt::CancellationToken> started_token;
        {
          auto registry = stream_registry.lock();
          if (auto started = registry->start_streams(); started) {
            health_monitor->set_healthy(true);
            started_token = std::move(*started);
          } else {
            // The flag stays down, so the next good check tries the start again.
            TLOG_ERROR(kRunHandlersTarget, "Could not restart streams after health check succeeded: {}",
                       started.error());
          }
        }
        if (started_token) streams_token = std::move(*started_token);
      } else if (!checked && healthy) {
        TLOG_INFO(kRunHandlersTarget, "Health check failed. Stopping streams");
        stop_streams(running);
        health_monitor->set_healthy(false);
      }
      continue;
    }
    // A stream task ended by itself and ran its exit action.
    if (health_monitor->is_healthy()) {
      TLOG_INFO(kRunHandlersTarget,
                "Stream quit detected but healthy state is true. Entering unhealthy state.");
      health_monitor->set_healthy(false);
    }
    auto registry = stream_registry.lock();
    if (auto waited = registry->wait_for_streams_complete(kStreamExitLimit); !waited) {
      TLOG_ERROR(kRunHandlersTarget, "Errors while waiting for streams to complete: {}", waited.error());
    }
  }
}

}  // namespace tolvane::connection
