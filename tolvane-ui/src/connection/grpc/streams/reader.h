#pragma once
// How a stream task reaches its agent stream: an opener runs the steps up to the open stream (channel,
// readiness, the call) and hands back a reader of the decoded responses. The agent's calls are the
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

// The next response; nullopt when the agent ended the stream cleanly; an error for any failure. Blocks
// through runtime waits only, so an abort of the calling task unwinds it.
template <class M>
using ReadNext = std::function<Result<std::optional<M>>()>;

template <class M>
using StreamOpener = std::function<Result<ReadNext<M>>()>;

struct StreamOpeners {
  StreamOpener<agent::v1::WatchNotificationsResponse> notifications;
  StreamOpener<agent::v1::WatchCommandsResponse> commands;
};

// The openers over the agent's channel from `manager`: wait for readiness, call the Watch method with an
// empty request, decode each response.
StreamOpeners agent_stream_openers(ConnectionManager& manager);

// Reads a stream on a task of its own so that the reading can be waited for together with a token: each
// item goes through a channel of one. Dropping the pump aborts its task, which releases the stream.
template <class M>
class StreamPump {
 public:
  explicit StreamPump(ReadNext<M> next) {
    auto [tx, rx] = rt::channel<Result<std::optional<M>>>(1);
    rx_ = std::move(rx);
    task_ = rt::Runtime::current().spawn([next = std::move(next), tx = std::move(tx)]() mutable {
      for (;;) {
        auto item = next();
        const bool last = !item || !*item;
        if (!tx.send(std::move(item)) || last) return;
      }
    });
  }
  ~StreamPump() {
    rx_.close();
    task_.abort();
  }
  StreamPump(const StreamPump&) = delete;
  StreamPump& operator=(const StreamPump&) = delete;

  rt::Receiver<Result<std::optional<M>>>& items() { return rx_; }

 private:
  rt::Receiver<Result<std::optional<M>>> rx_;
  rt::JoinHandle<void> task_;
};

}  // namespace tolvane::connection::streams
