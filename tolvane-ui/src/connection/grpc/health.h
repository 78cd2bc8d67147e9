#pragma once
// The bridge's health monitor: the health flag and the one-call health probe.

#include <atomic>
#include <functional>

#include "base/error.h"
#include "proto/agent.h"

namespace tolvane::connection {

class ConnectionManager;

// One probe's outcome: the agent's response (whatever `healthy` says), or an error whose cause is the
// connection error, the readiness status or the call's status.
using HealthCheckOutcome = Result<agent::v1::HealthCheckResponse>;
// A deferred probe: nothing happens until it is run (awaited); each run makes one HealthCheck call.
using HealthCheckOperation = std::function<HealthCheckOutcome()>;

class HealthMonitor {
 public:
  virtual ~HealthMonitor() = default;
  virtual bool is_healthy() const = 0;
  virtual void set_healthy(bool healthy) = 0;
  virtual HealthCheckOperation check_health() const = 0;
};

class HealthChecker final : public HealthMonitor {
 public:
  // Probes through the process-wide ConnectionManager, or through `manager` (tests).
  HealthChecker();
  explicit HealthChecker(ConnectionManager& manager) : manager_(manager) {}

  bool is_healthy() const override { return healthy_state.load(); }
  void set_healthy(bool healthy) override { healthy_state.store(healthy); }
  HealthCheckOperation check_health() const override;

 private:
  ConnectionManager& manager_;
  std::atomic<bool> healthy_state{false};
};

// The probe itself: the manager's channel (cached, or connected and cached now), then one HealthCheck call.
HealthCheckOutcome probe_health(ConnectionManager& manager);

}  // namespace tolvane::connection
