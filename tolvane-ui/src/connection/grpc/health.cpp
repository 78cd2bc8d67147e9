/*
 * Asks the agent for its health with one call over the manager's channel and wraps either kind of
 * failure, connection or call, as Unavailable with the cause attached.
 */
#include "src/connection/grpc/health.h"

#include "src/connection/conn.h"
#include "src/connection/grpc/client.h"

namespace tolvane::connection {

HealthChecker::HealthChecker() : manager_(ConnectionManager::instance()) {}

HealthCheckOutcome probe_health(ConnectionManager& manager) {
  auto channel = manager.connection();
  if (!channel)
    return fail(Error(ErrorKind::Unavailable, "health check failed").with_cause(std::move(channel.error())));
  TolvaneUIServiceClient client(std::move(*channel));
  auto response = client.health_check();
  if (!response) {
    return fail(Error(ErrorKind::Unavailable, "health check failed")
                    .with_cause(Error(ErrorKind::Other, response.error().debug())));
  }
  return std::move(*response);
}

HealthCheckOperation HealthChecker::check_health() const {
  // Captures the manager, not this checker, so the operation depends only on the manager's
  // lifetime.
  return [&manager = manager_] { return probe_health(manager); };
}

}  // namespace tolvane::connection
