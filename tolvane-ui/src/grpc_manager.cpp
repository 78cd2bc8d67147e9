/*
 * Runs the bridge loop in a spawned task and blocks on the join, so a panic in it reaches the log
 * as a join error.
 */
#include "src/grpc_manager.h"

#include "src/connection/grpc/bridge.h"
#include "src/state.h"
#include "tracing/tracing.h"

namespace tolvane::lib {

void grpc_manager() {
  grpc_manager(app_state());
}

void grpc_manager(AppState& state) {
  rt::CancellationToken shutdown;
  auto loop = rt::Runtime::current().spawn(
      [bridge = state.grpc_bridge, shutdown] { return bridge->run_handlers(shutdown); });
  {
    // The lock is released before the join, which would otherwise hold it for as long as the loop
    // runs.
    auto slot = state.manager_token.lock();
    *slot = shutdown;
  }
  Result<Status> ended = loop.join();
  // The outer result is the task's, the inner one the loop's own status.
  if (!ended) {
    TLOG_ERROR(kLibTarget, "gRPC manager task panicked: {}", ended.error());
  } else if (!*ended) {
    TLOG_ERROR(kLibTarget, "gRPC manager failed: {}", ended->error());
  } else {
    TLOG_INFO(kLibTarget, "gRPC manager completed successfully");
  }
}

}  // namespace tolvane::lib
