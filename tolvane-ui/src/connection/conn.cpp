/*
 * Opens the agent's named pipe and keeps one channel over it for reuse. A request for the channel
 * goes from the manager's slot, if that is empty, to connect() and on to the connector, which
 * picks the pipe name from the environment. Only success is cached, so a failed attempt is tried
 * again by the next caller.
 */
#include "src/connection/conn.h"

#include "base/env.h"
#include "grpc/pipe.h"
#include "tracing/tracing.h"

namespace tolvane::connection {

ConnectionManager& ConnectionManager::instance() {
  // Deliberately left on the heap: probes and stream openers hold references to it, and these stay
  // valid during static destruction.
  static ConnectionManager* manager = new ConnectionManager(&pipe_connector);
  return *manager;
}

ConnectionManager::ConnectionManager(grpc::Connector connector) : connector_(std::move(connector)) {}

Result<Channel> ConnectionManager::connection() {
  auto slot = slot_.lock();
  if (slot->has_value()) return **slot;
  tracing::Span span(tracing::Level::Info, kConnTarget, "ConnectionManager->connection()");
  // Runs under the slot lock, so of two callers arriving together the second waits and then finds
  // the first one's channel.
  auto channel = connect(connector_);
  if (channel) *slot = *channel;
  return channel;
}

Result<Channel> connection() {
  return ConnectionManager::instance().connection();
}

Result<Channel> connect(const grpc::Connector& connector) {
  TLOG_DEBUG(kConnTarget, "Attempting to establish connection");
  auto channel = Channel::connect(kEndpointUri, connector);
  if (!channel) {
    TLOG_ERROR(kConnTarget, "Failed to connect to tolvane-ui: {}", channel.error().debug());
    return channel;
  }
  TLOG_DEBUG(kConnTarget, "Connected to tolvane-ui");
  return channel;
}

Result<Channel> connect() {
  return connect(&pipe_connector);
}

bool demo_mode_enabled() {
  auto var = env_var("TOLVANE_DEMO_MODE_ENABLED");
  // The match is exact: "TRUE" or "1" leaves demo mode off.
  return var.state == EnvVar::State::Set && var.value == "true";
}

Result<grpc::UniqueFd> pipe_connector(const std::string& /*endpoint_uri*/) {
  if (demo_mode_enabled()) {
    TLOG_DEBUG(kConnTarget, "Demo mode is enabled, not setting pipe name");
    return fail(ErrorKind::Other, "Demo mode is enabled, not setting pipe name");
  }
  std::string name;
  if (auto value = env_var("TOLVANE_UI_PIPE").text()) {
    name = std::move(*value);
  } else {
    TLOG_TRACE(kConnTarget, "TOLVANE_UI_PIPE env variable not detected. Using default value {}",
               kDefaultPipeName);
    name = std::string(kDefaultPipeName);
  }
  TLOG_DEBUG(kConnTarget, "Connecting to tolvane-ui named pipe: {}", name);
  return grpc::open_pipe(name);
}

}  // namespace tolvane::connection
