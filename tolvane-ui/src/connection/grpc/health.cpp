#include "src/connection/grpc/health.h"

#include "src/connection/conn.h"
#include "src/connection/grpc/client.h"

namespace tolvane::connection {

HealthCheckOutcome probe_health() {
  auto channel = connection();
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
  return [] { return probe_health(); };
}

}  // namespace tolvane::connection
