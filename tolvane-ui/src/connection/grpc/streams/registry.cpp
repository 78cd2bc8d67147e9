/*
 * Runs the notification and command streams as one restartable unit. A run begins in
 * start_streams, which gives both tasks the same token; through OnStreamExit, the first task to
 * end by itself cancels it and so asks the other to stop. wait_for_streams_complete then takes the
 * handles and gathers failures in a StreamError, which leaves the registry ready for another
 * start. The handlers keep their channel pair and opener between runs, so each new task delivers
 * into the same channel as the last.
 */
#include "src/connection/grpc/streams/registry.h"

#include <chrono>

#include <fmt/format.h>

#include "src/connection/grpc/streams/command.h"
#include "src/connection/grpc/streams/notification.h"
#include "tracing/tracing.h"

namespace tolvane::connection::streams {

// The switch has no default, so a compiler can point out a kind added without a name; the return
// after it covers values outside the enum.
const char* to_string(StreamKind kind) {
  switch (kind) {
    case StreamKind::Notification:
      return "Notification";
    case StreamKind::Command:
      return "Command";
  }
  return "Unknown";
}

// ---------------------------------------------------------------------------------------------------
// Handlers

NotificationStreamHandler::NotificationStreamHandler(
    StreamOpener<agent::v1::WatchNotificationsResponse> opener)
    : channel(make_channel_pair<NotificationBatch>()), opener_(std::move(opener)) {}

// The receiver is copied, so the handler keeps its own. It travels as std::any because the
// interface is not a template; StreamRegistry::subscribe must cast it back to exactly this
// receiver type.
std::any NotificationStreamHandler::subscribe() {
  return rt::Receiver<NotificationBatch>(channel->receiver);
}

StreamTask NotificationStreamHandler::spawn(rt::CancellationToken token, OnStreamExit on_exit) {
  tracing::Span span(tracing::Level::Error, kNotificationTarget, "grpc stream", {{"name", "notification"}});
  // The task shares ownership of the channel pair, so its channel lives as long as the task even
  // if the handler goes first. The opener is copied, not moved, because the next restart needs it
  // again.
  return rt::Runtime::current().spawn(
      [pair = channel, token = std::move(token), on_exit = std::move(on_exit), opener = opener_]() mutable {
        return run_notification_stream(std::move(pair), std::move(token), std::move(on_exit), opener);
      });
}

CommandStreamHandler::CommandStreamHandler(StreamOpener<agent::v1::WatchCommandsResponse> opener)
    : channel(make_channel_pair<agent::v1::Command>()), opener_(std::move(opener)) {}

std::any CommandStreamHandler::subscribe() {
  return rt::Receiver<agent::v1::Command>(channel->receiver);
}

// Works as the notification handler's spawn does, but over a channel that carries single commands,
// not batches.
StreamTask CommandStreamHandler::spawn(rt::CancellationToken token, OnStreamExit on_exit) {
  tracing::Span span(tracing::Level::Error, kCommandTarget, "grpc stream", {{"name", "command"}});
  return rt::Runtime::current().spawn(
      [pair = channel, token = std::move(token), on_exit = std::move(on_exit), opener = opener_]() mutable {
        return run_command_stream(std::move(pair), std::move(token), std::move(on_exit), opener);
      });
}

// ---------------------------------------------------------------------------------------------------
// StreamError

void StreamError::insert(StreamKind kind, Error error) {
  // Replacing in place keeps one entry per kind and the position of the first insertion.
  for (auto& [k, e] : errors_) {
    if (k == kind) {
      e = std::move(error);
      return;
    }
  }
  errors_.emplace_back(kind, std::move(error));
}

std::string StreamError::display() const {
  std::string out = "Stream errors occurred:\n";
  for (const auto& [kind, error] : errors_)
    out += fmt::format("  {}: {}\n", to_string(kind), error);
  return out;
}

// With no entries the result is "StreamError { errors: {} }"; with entries, spaces stand inside
// the inner braces, as in "{ Command: ... }".
std::string StreamError::debug() const {
  std::string out = "StreamError { errors: {";
  bool first = true;
  for (const auto& [kind, error] : errors_) {
    out += fmt::format("{}{}: {}", first ? " " : ", ", to_string(kind), error.debug());
    first = false;
  }
  return out + (first ? "} }" : " } }");
}

// The kind is Other whatever the entries hold, so a caller can tell a timeout from a failure only
// by the text.
Error StreamError::into_error() const {
  return Error(ErrorKind::Other, display());
}

// ---------------------------------------------------------------------------------------------------
// StreamRegistry

StreamRegistry::StreamRegistry(StreamOpeners openers)
    : StreamRegistry(std::make_unique<NotificationStreamHandler>(std::move(openers.notifications)),
                     std::make_unique<CommandStreamHandler>(std::move(openers.commands))) {}

// The position of the argument decides the kind: the first handler is filed as Notification
// without a check of what it delivers.
StreamRegistry::StreamRegistry(std::unique_ptr<StreamHandler> notification,
                               std::unique_ptr<StreamHandler> command)
    : notify_(std::make_shared<rt::Notify>()) {
  // Starts Stopped: the token is cancelled until the first start.
  token_.cancel();
  entries_.push_back(Entry{StreamKind::Notification, std::move(notification), std::nullopt});
  entries_.push_back(Entry{StreamKind::Command, std::move(command), std::nullopt});
  // Like a randomly seeded hash map: no order of the two streams is promised.
  if (rt::system_random()->below(2) == 1) std::swap(entries_[0], entries_[1]);
}

// The pointer stays valid while the registry is neither moved nor destroyed, since entries_ does
// not change size after construction.
StreamRegistry::Entry* StreamRegistry::find(StreamKind kind) {
  for (auto& entry : entries_) {
    if (entry.kind == kind) return &entry;
  }
  return nullptr;
}

// A finished task still counts until wait_for_streams_complete takes its handle.
bool StreamRegistry::has_task(StreamKind kind) const {
  for (const auto& entry : entries_) {
    if (entry.kind == kind) return entry.task.has_value();
  }
  return false;
}

Result<rt::CancellationToken> StreamRegistry::start_streams() {
  if (!token_.is_cancelled()) {
    return fail(
        "Streams are already running. Cancel the token to stop them, then wait using "
        "wait_for_streams_complete.");
  }
  // A cancelled token only asks the tasks to stop. One still running would deliver into the same
  // channel as its successor, so the start is refused.
  for (const auto& entry : entries_) {
    if (entry.task && !entry.task->is_finished()) {
      return fail(
          "Stream handles are still running. Use wait_for_streams_complete to wait for them to finish.");
    }
  }
  // The old token stays cancelled, so a new run needs a new one, set before the loop because both
  // tasks must share it.
  token_ = rt::CancellationToken();
  for (auto& entry : entries_) {
    // A finished handle that nobody waited for is dropped here, and its outcome with it.
    entry.task.reset();
    entry.task = entry.handler->spawn(token_, OnStreamExit(token_, notify_));
  }
  return token_;
}

// The handles are moved out first, so a second call finds nothing to wait for and succeeds at
// once. The token is not cancelled here: tasks that nobody has told to stop use up the limit and
// are aborted.
Status StreamRegistry::wait_for_streams_complete(rt::Duration limit) {
  std::vector<std::pair<StreamKind, StreamTask>> waiting;
  for (auto& entry : entries_) {
    if (entry.task) {
      waiting.emplace_back(entry.kind, std::move(*entry.task));
      entry.task.reset();
    }
  }
  // The waits share one deadline, as if they ran side by side: the whole wait takes about `limit`.
  auto& time = rt::Runtime::current().time();
  const rt::Instant deadline = time.now() + limit;
  StreamError report;
  for (auto& [kind, task] : waiting) {
    // With a limit of 5 s and a first task that takes 3 s, the second gets 2 s; once the deadline
    // has passed the rest is clamped to zero.
    const rt::Duration left = std::max(rt::Duration::zero(), deadline - time.now());
    // The outer result tells whether the join worked, the inner Status how the task ended. A
    // finished task is joined directly, so its outcome counts even when no time is left.
    Result<Status> outcome = task.is_finished() ? task.join() : task.join_for(left);
    if (!outcome && outcome.error().kind() == ErrorKind::TimedOut && !task.is_finished()) {
      task.abort();
      report.insert(kind, Error(ErrorKind::TimedOut, "Stream did not exit within timeout"));
    } else if (!outcome && outcome.error().kind() == ErrorKind::TimedOut) {
      // Finished just at the deadline: its outcome is there to take.
      Result<Status> late = task.join();
      if (!late) {
        report.insert(kind, Error::wrap("Join error: ", late.error()));
      } else if (!*late) {
        report.insert(kind, late->error());
      }
    } else if (!outcome) {
      report.insert(kind, Error::wrap("Join error: ", outcome.error()));
    } else if (!*outcome) {
      report.insert(kind, outcome->error());
    }
  }
  if (report.empty()) return {};
  return fail(report.into_error());
}

}  // namespace tolvane::connection::streams
