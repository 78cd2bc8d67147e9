#pragma once
// How a stream task reaches its agent stream: an opener runs the steps up to the open stream (channel,
// readiness, the call) and hands back the wait for its next decoded response. The agent's calls are the
// production openers; tests put scripted streams in their place.

#include <functional>
#include <memory>
#include <optional>

#include "base/error.h"
#include "proto/agent.h"
#include "runtime/runtime.h"

namespace tolvane::connection {
class ConnectionManager;
}  // namespace tolvane::connection

namespace tolvane::connection::streams {

// The next item of a stream: a response, nullopt when the agent ended the stream cleanly, or an error for
// any failure.
template <class M>
using StreamItem = Result<std::optional<M>>;

// Waits for the next item of an open stream or for the token's cancellation (then nullopt), whichever
// comes first, in random order when both are ready. The calling task reads the stream itself, so a
// response reaches it without a hand-off; the wait is a runtime wait, so an abort unwinds it.
template <class M>
using NextOrCancel = std::function<std::optional<StreamItem<M>>(const rt::CancellationToken& token)>;

template <class M>
using StreamOpener = std::function<Result<NextOrCancel<M>>()>;

struct StreamOpeners {
  StreamOpener<agent::v1::WatchNotificationsResponse> notifications;
  StreamOpener<agent::v1::WatchCommandsResponse> commands;
};

// The openers over the agent's channel from `manager`: wait for readiness, call the Watch method with an
// empty request, decode each response.
StreamOpeners agent_stream_openers(ConnectionManager& manager);

}  // namespace tolvane::connection::streams
