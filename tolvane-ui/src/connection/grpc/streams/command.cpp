/*
 * Runs one command stream from opening to exit, passing each command it carries to the
 * subscribers' channel. The opener supplies a read function, the shared stream loop drives it
 * until an end or cancellation, and handle_response deals with each message.
 */
#include "src/connection/grpc/streams/command.h"

#include "src/connection/grpc/streams/stream_loop.h"
#include "tracing/tracing.h"

namespace tolvane::connection::streams {
namespace {

constexpr const char* kTarget = kCommandTarget;

void handle_response(ChannelPair<agent::v1::Command>& pair, agent::v1::WatchCommandsResponse response) {
  if (!response.command) {
    TLOG_DEBUG(kTarget, "{} received empty command", "command");
    return;
  }
  TLOG_DEBUG(kTarget, "{} received command", "command");
  // A failed send is only logged, so it does not end the stream.
  if (auto sent = pair.sender.send(std::move(*response.command)); sent) {
    TLOG_DEBUG(kTarget, "Successfully sent command");
  } else {
    TLOG_ERROR(kTarget, "Failed to send command: {}", sent.error());
  }
}

Status read(ChannelPair<agent::v1::Command>& pair, const rt::CancellationToken& token,
            const StreamOpener<agent::v1::WatchCommandsResponse>& open) {
  ASSIGN_OR_RETURN(NextOrCancel<agent::v1::WatchCommandsResponse> next, open());
  return detail::read_stream(next, token, kTarget, "command", [&](agent::v1::WatchCommandsResponse r) {
    handle_response(pair, std::move(r));
  });
}

}  // namespace

Status run_command_stream(std::shared_ptr<ChannelPair<agent::v1::Command>> pair, rt::CancellationToken token,
                          OnStreamExit on_exit, const StreamOpener<agent::v1::WatchCommandsResponse>& open) {
  TLOG_INFO(kTarget, "Starting {} handler", "command");
  Status outcome = read(*pair, token, open);
  // Runs after read() has returned for whatever reason, a failed open included.
  on_exit();
  return outcome;
}

}  // namespace tolvane::connection::streams
