#pragma once
// The reading loop both stream tasks share: wait for the token or the next response (random order when
// both are ready), hand each response to `handle`, and end on cancellation, end of stream or failure.

#include <optional>
#include <string>
#include <utility>

#include "base/error.h"
#include "src/connection/grpc/streams/reader.h"
#include "tracing/tracing.h"

namespace tolvane::connection::streams::detail {

// What one wait of a stream task ended with.
template <class M>
struct StreamEvent {
  enum class Kind {
    Shutdown,      // the token was cancelled
    Message,       // `message` holds the next response
    ServerClosed,  // the agent ended the stream cleanly
    Failed,        // `error` holds the stream's failure
  };
  Kind kind;
  std::optional<M> message = std::nullopt;
  std::optional<Error> error = std::nullopt;
};

template <class M>
StreamEvent<M> next_event(const NextOrCancel<M>& next, const rt::CancellationToken& token) {
  using Kind = typename StreamEvent<M>::Kind;
  std::optional<StreamItem<M>> item = next(token);
  if (!item) return {Kind::Shutdown};
  if (!*item) return {Kind::Failed, std::nullopt, std::move(item->error())};
  if (!**item) return {Kind::ServerClosed};
  return {Kind::Message, std::move(***item)};
}

template <class M, class Handle>
Status read_stream(const NextOrCancel<M>& next, const rt::CancellationToken& token, const char* target,
                   const char* name, Handle&& handle) {
  using Kind = typename StreamEvent<M>::Kind;
  for (;;) {
    StreamEvent<M> event = next_event(next, token);
    switch (event.kind) {
      case Kind::Shutdown:
        TLOG_INFO(target, "{} received shutdown signal, exiting gracefully", name);
        return {};
      case Kind::Message:
        handle(std::move(*event.message));
        break;
      case Kind::ServerClosed:
        return fail("Stream closed by server");
      case Kind::Failed:
        return fail(std::move(*event.error));
    }
  }
}

}  // namespace tolvane::connection::streams::detail
