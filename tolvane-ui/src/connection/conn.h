#pragma once
// The pipe connection to the agent and the one process-wide channel over it.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "grpc/channel.h"
#include "runtime/runtime.h"

namespace tolvane::connection {

inline constexpr const char* kConnTarget = "tolvane_ui_lib::connection::conn";
inline constexpr std::string_view kDefaultPipeName = "\\\\.\\pipe\\Velmora\\tolvane-ui";
// Never dialled: only its authority travels, as the `:authority` of every request.
inline constexpr std::string_view kEndpointUri = "http://[::]:50051";

using grpc::Channel;

// Holds the first channel that connected, for the life of the process. One caller at a time, in arrival
// order; the lock is held across a whole connection attempt.
class ConnectionManager {
 public:
  // The process-wide manager, built on first use and never destroyed.
  static ConnectionManager& instance();

  // A manager of its own with another connector (tests); the process uses instance().
  explicit ConnectionManager(grpc::Connector connector);

  // A clone of the cached channel, or a new channel that is then cached.
  Result<Channel> connection();

 private:
  grpc::Connector connector_;
  rt::Mutex<std::optional<Channel>> slot_;
};

// connection() of the process-wide manager.
Result<Channel> connection();

// A new channel over `connector` (the pipe connector unless a test gives another), connected eagerly.
Result<Channel> connect(const grpc::Connector& connector);
Result<Channel> connect();

// True when TOLVANE_DEMO_MODE_ENABLED is exactly "true".
bool demo_mode_enabled();

// Opens the agent's pipe (TOLVANE_UI_PIPE or the default name); refused in demo mode. The endpoint URI
// is not used. Runs on every connection attempt, the channel's own reconnections included.
Result<grpc::UniqueFd> pipe_connector(const std::string& endpoint_uri);

}  // namespace tolvane::connection
