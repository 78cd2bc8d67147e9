#pragma once
// The health-driven bridge: once a second it asks the agent for its health; a good check while the flag
// is down (re)starts both streams and raises it, a failed check while it is up stops them and lowers it,
// and a stream that ends on its own lowers it so that the next good check restarts both.

#include <chrono>
#include <functional>
#include <memory>

#include "base/error.h"
#include "proto/agent.h"
#include "runtime/runtime.h"
#include "src/connection/grpc/health.h"
#include "src/connection/grpc/streams/registry.h"

namespace tolvane::connection {

inline constexpr char kBridgeTarget[] = "tolvane_ui_lib::connection::grpc::bridge";
inline constexpr char kRunHandlersTarget[] = "tolvane_ui_lib::connection::grpc::bridge::run_handlers";

// A probe that does not end within this counts as a failed check: an agent that accepts the call and
// never answers must not hold the loop.
inline constexpr std::chrono::seconds kProbeLimit{5};
inline constexpr std::chrono::seconds kTickPeriod{1};
inline constexpr std::chrono::seconds kStreamExitLimit{1};

class GrpcBridge {
 public:
  // The production bridge: the agent's health check and the agent's streams, over the process-wide
  // ConnectionManager or over `manager` (tests).
  static std::shared_ptr<GrpcBridge> create();
  static std::shared_ptr<GrpcBridge> create(ConnectionManager& manager);
  GrpcBridge(std::shared_ptr<HealthMonitor> monitor, streams::StreamRegistry registry);

  // The loop; returns success once `shutdown` is cancelled, and has no other way out.
  Status run_handlers(rt::CancellationToken shutdown);
  // Cancels the token, then waits (1 s) for the stream tasks under the registry lock.
  void stop_streams(rt::CancellationToken token);

  std::shared_ptr<HealthMonitor> health_monitor;
  rt::Mutex<streams::StreamRegistry> stream_registry;
};

}  // namespace tolvane::connection
