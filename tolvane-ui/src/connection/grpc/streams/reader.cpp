/*
 * Builds the functions that open the agent's streams and read them one message at a time. Each
 * opener call takes the manager's channel, starts a watch call and returns a reader that waits for
 * the next message or for cancellation.
 */
#include "src/connection/grpc/streams/reader.h"

#include "src/connection/conn.h"
#include "src/connection/grpc/client.h"
#include "src/connection/grpc/streams/registry.h"

namespace tolvane::connection::streams {
namespace {

// A call's status as the stream task's error: the client's text for it (code and message).
Error status_error(const tolvane::grpc::Status& status) {
  return Error(ErrorKind::Other, status.debug());
}

template <class M, class Watch>
StreamOpener<M> opener(ConnectionManager& manager, Watch watch) {
  return [&manager, watch]() -> Result<NextOrCancel<M>> {
    ASSIGN_OR_RETURN(Channel channel, manager.connection());
    TolvaneUIServiceClient client(std::move(channel));
    auto stream = watch(client);
    if (!stream) return fail(status_error(stream.error()));
    // Shared because std::function needs a copyable target; copies of the reader advance the same
    // stream.
    auto shared = std::make_shared<MessageStream<M>>(std::move(*stream));
    return NextOrCancel<M>([shared](const rt::CancellationToken& token) -> std::optional<StreamItem<M>> {
      std::optional<grpc::StreamItem> raw;
      // Nullopt means cancelled. The end of the stream is instead an item holding an empty
      // optional, and a failure is an item holding an error.
      if (rt::select(rt::on_cancel(token), shared->on_message(raw)) == 0) return std::nullopt;
      auto next = MessageStream<M>::decoded(std::move(*raw));
      if (!next) return StreamItem<M>(tl::unexpect, status_error(next.error()));
      return StreamItem<M>(std::move(*next));
    });
  };
}

}  // namespace

StreamOpeners agent_stream_openers(ConnectionManager& manager) {
  // Matched by position: notifications first, commands second.
  return {opener<agent::v1::WatchNotificationsResponse>(
              manager, [](TolvaneUIServiceClient& c) { return c.watch_notifications(); }),
          opener<agent::v1::WatchCommandsResponse>(
              manager, [](TolvaneUIServiceClient& c) { return c.watch_commands(); })};
}

StreamRegistry::StreamRegistry() : StreamRegistry(agent_stream_openers(ConnectionManager::instance())) {}

}  // namespace tolvane::connection::streams
