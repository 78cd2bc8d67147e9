#pragma once
// The two agent streams as restartable units. Each stream has a handler that owns its delivery channel
// (created once, never closed) and starts its task; the registry starts both under one fresh token,
// waits a bounded time for their tasks (aborting stragglers) and reports how each ended. Receivers
// subscribe once and keep receiving across any number of restarts, because the channels outlive the tasks.

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "proto/agent.h"
#include "runtime/runtime.h"
#include "src/connection/grpc/streams/reader.h"
#include "src/event/objects.h"

namespace tolvane::connection::streams {

inline constexpr size_t kChannelCapacity = 1000;

enum class StreamKind { Notification = 0, Command = 1 };
const char* to_string(StreamKind kind);  // "Notification", "Command"

// One message of the notification channel: the page objects of one response, in wire order.
using NotificationBatch = std::vector<event::Notification>;

// Both ends of one stream channel; the handler keeps one of each for the life of the process.
template <class T>
struct ChannelPair {
  rt::Sender<T> sender;
  rt::Receiver<T> receiver;
};
template <class T>
std::shared_ptr<ChannelPair<T>> make_channel_pair(size_t capacity = kChannelCapacity) {
  auto [tx, rx] = rt::channel<T>(capacity);
  return std::make_shared<ChannelPair<T>>(ChannelPair<T>{std::move(tx), std::move(rx)});
}

// Handed to each stream task: called once when the task's work ends by itself; cancels the shared token
// and wakes the bridge. An aborted task releases it without calling it.
class OnStreamExit {
 public:
  OnStreamExit(rt::CancellationToken token, std::shared_ptr<rt::Notify> notify)
      : token_(std::move(token)), notify_(std::move(notify)) {}
  void operator()() {
    if (!notify_) return;
    token_.cancel();
    std::exchange(notify_, nullptr)->notify_one();
  }

 private:
  rt::CancellationToken token_;
  std::shared_ptr<rt::Notify> notify_;
};

using StreamTask = rt::JoinHandle<Status>;

class StreamHandler {
 public:
  virtual ~StreamHandler() = default;
  // A new receiving end on this handler's channel (an rt::Receiver of the stream's message type).
  virtual std::any subscribe() = 0;
  virtual StreamTask spawn(rt::CancellationToken token, OnStreamExit on_exit) = 0;
};

class NotificationStreamHandler final : public StreamHandler {
 public:
  explicit NotificationStreamHandler(StreamOpener<agent::v1::WatchNotificationsResponse> opener);
  std::any subscribe() override;
  StreamTask spawn(rt::CancellationToken token, OnStreamExit on_exit) override;

  std::shared_ptr<ChannelPair<NotificationBatch>> channel;

 private:
  StreamOpener<agent::v1::WatchNotificationsResponse> opener_;
};

class CommandStreamHandler final : public StreamHandler {
 public:
  explicit CommandStreamHandler(StreamOpener<agent::v1::WatchCommandsResponse> opener);
  std::any subscribe() override;
  StreamTask spawn(rt::CancellationToken token, OnStreamExit on_exit) override;

  std::shared_ptr<ChannelPair<agent::v1::Command>> channel;

 private:
  StreamOpener<agent::v1::WatchCommandsResponse> opener_;
};

// How the streams of one run ended, for those that did not end cleanly. Its display form is
// "Stream errors occurred:\n" and one line "  <kind>: <error>\n" per entry.
class StreamError {
 public:
  // Replaces an earlier error of the same kind.
  void insert(StreamKind kind, Error error);
  bool empty() const { return errors_.empty(); }
  const std::vector<std::pair<StreamKind, Error>>& errors() const { return errors_; }
  std::string display() const;
  std::string debug() const;
  // The program's general error value with the display form as its message.
  Error into_error() const;

 private:
  std::vector<std::pair<StreamKind, Error>> errors_;
};

class StreamRegistry {
 public:
  // Both streams over the agent's calls.
  StreamRegistry();
  explicit StreamRegistry(StreamOpeners openers);
  // Any two handlers (tests).
  StreamRegistry(std::unique_ptr<StreamHandler> notification, std::unique_ptr<StreamHandler> command);

  StreamRegistry(StreamRegistry&&) noexcept = default;
  StreamRegistry& operator=(StreamRegistry&&) noexcept = default;

  template <class T>
  Result<rt::Receiver<T>> subscribe(StreamKind kind);

  // Starts both stream tasks under a new token and returns a clone of it.
  Result<rt::CancellationToken> start_streams();

  // Takes every stored task handle and waits for the tasks, all together, up to `limit`; aborts those
  // still running then. An error (carrying the StreamError text) lists every stream that did not end
  // cleanly.
  Status wait_for_streams_complete(rt::Duration limit);

  const std::shared_ptr<rt::Notify>& notify() const { return notify_; }
  const rt::CancellationToken& token() const { return token_; }
  // Whether a task handle is stored for the kind (tests).
  bool has_task(StreamKind kind) const;

 private:
  struct Entry {
    StreamKind kind;
    std::unique_ptr<StreamHandler> handler;
    std::optional<StreamTask> task;
  };
  Entry* find(StreamKind kind);

  std::vector<Entry> entries_;  // one per kind, in an order drawn at random when built
  rt::CancellationToken token_;
  std::shared_ptr<rt::Notify> notify_;
};

template <class T>
Result<rt::Receiver<T>> StreamRegistry::subscribe(StreamKind kind) {
  Entry* entry = find(kind);
  if (!entry) return fail(std::string("Stream ") + to_string(kind) + " not found");
  std::any receiver = entry->handler->subscribe();
  if (auto* typed = std::any_cast<rt::Receiver<T>>(&receiver)) return std::move(*typed);
  return fail(std::string("Stream ") + to_string(kind) +
              " receiver type mismatch - cannot downcast to requested type");
}

}  // namespace tolvane::connection::streams
