/*
 * Lets a test play the agent's side of the link. A ScriptedStream hands out readers through its
 * opener and feeds them from one queue that the test fills; FakeMonitor answers health probes with
 * a function the test sets and notes when they came. Tests write while the link's tasks read, so
 * what they share is atomic, behind a mutex or in a channel. Openers and health operations point
 * back at their fake, which has to outlive the tasks that use them.
 */
#pragma once
// Scripted agent streams and health probes for the agent link's unit tests.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/runtime.h"
#include "src/connection/grpc/bridge.h"
#include "src/connection/grpc/streams/reader.h"
#include "src/connection/grpc/streams/registry.h"
#include "testing/eventually.h"

namespace tolvane::connection::testing {

using namespace std::chrono_literals;

using tolvane::test::eventually;

// An agent stream the test writes into. Every open gives a reader of the same queue of items; an item is
// a response, the clean end (nullopt) or a failure.
template <class M>
class ScriptedStream {
 public:
  using Item = Result<std::optional<M>>;

  ScriptedStream() {
    auto [tx, rx] = rt::channel<Item>(4096);
    tx_ = std::move(tx);
    rx_ = std::move(rx);
  }

  streams::StreamOpener<M> opener() {
    return [this]() -> Result<streams::NextOrCancel<M>> {
      // Counted before a hang or a refusal, so opened() tells of attempts, not of successes.
      opened_.fetch_add(1);
      if (hang_open_) rt::sleep(std::chrono::hours(24));  // ignores the token: only an abort ends it
      {
        std::lock_guard lock(m_);
        if (open_error_) return fail(*open_error_);
      }
      // The reader holds its own copy of the receiver on the shared queue, so items that one
      // reader leaves go to the next one after a restart.
      return streams::NextOrCancel<M>(
          [rx = rx_](const rt::CancellationToken& token) mutable -> std::optional<Item> {
            std::optional<Result<Item>> received;
            // Index 0 is the cancellation. The bare nullopt then means "cancelled", unlike an Item
            // that holds nullopt, which is the clean end.
            if (rt::select(rt::on_cancel(token), rt::on_recv(rx, received)) == 0) return std::nullopt;
            // Here the queue itself failed to deliver; the reader sees that as a failed item.
            if (!*received) return Item(tl::unexpect, std::move(received->error()));
            return std::move(**received);
          });
    };
  }

  // try_send does not wait and its result is dropped, so a test must keep no more than 4096 items
  // unread.
  void push(M message) { (void)tx_.try_send(Item(std::optional<M>(std::move(message)))); }
  void end() { (void)tx_.try_send(Item(std::optional<M>())); }
  void fail_with(std::string text) { (void)tx_.try_send(Item(tl::unexpect, Error(std::move(text)))); }
  // Passing nullopt lifts the refusal again.
  void refuse_open(std::optional<Error> error) {
    std::lock_guard lock(m_);
    open_error_ = std::move(error);
  }
  void hang_on_open(bool hang) { hang_open_ = hang; }
  int opened() const { return opened_.load(); }

 private:
  rt::Sender<Item> tx_;
  rt::Receiver<Item> rx_;
  std::mutex m_;
  std::optional<Error> open_error_;
  std::atomic<bool> hang_open_{false};
  std::atomic<int> opened_{0};
};

struct ScriptedStreams {
  ScriptedStream<agent::v1::WatchNotificationsResponse> notifications;
  ScriptedStream<agent::v1::WatchCommandsResponse> commands;
  streams::StreamOpeners openers() { return {notifications.opener(), commands.opener()}; }
};

// A health monitor whose probes the test decides: each probe calls `answer` on the bridge's task (where it
// may sleep on the runtime's time).
class FakeMonitor final : public HealthMonitor {
 public:
  using Answer = std::function<Result<agent::v1::HealthCheckResponse>(int probe)>;

  bool is_healthy() const override { return healthy_.load(); }
  void set_healthy(bool healthy) override { healthy_.store(healthy); }
  HealthCheckOperation check_health() const override {
    return [this] {
      const int n = probes_.fetch_add(1);
      {
        std::lock_guard lock(m_);
        times_.push_back(rt::Runtime::current().time().now());
      }
      // Copied under the lock but called outside it: the answer may sleep, and holding the mutex
      // meanwhile would block set_answer, times and other probes.
      Answer answer;
      {
        std::lock_guard lock(m_);
        answer = answer_;
      }
      auto result = answer(n);
      // While an answer sleeps, probes() is ahead of finished().
      finished_.fetch_add(1);
      return result;
    };
  }

  void set_answer(Answer answer) {
    std::lock_guard lock(m_);
    answer_ = std::move(answer);
  }
  void answer_ok() {
    set_answer([](int) {
      return Result<agent::v1::HealthCheckResponse>(agent::v1::HealthCheckResponse{"1.0", true});
    });
  }
  void answer_error() {
    set_answer([](int) -> Result<agent::v1::HealthCheckResponse> { return fail("agent unreachable"); });
  }
  int probes() const { return probes_.load(); }
  int finished() const { return finished_.load(); }
  std::vector<rt::Instant> times() const {
    std::lock_guard lock(m_);
    return times_;
  }

 private:
  std::atomic<bool> healthy_{false};
  // The probe state is mutable because check_health is const, yet its operation has to count and
  // record.
  mutable std::atomic<int> probes_{0};
  mutable std::atomic<int> finished_{0};
  mutable std::mutex m_;
  Answer answer_ = [](int) -> Result<agent::v1::HealthCheckResponse> { return fail("agent unreachable"); };
  mutable std::vector<rt::Instant> times_;
};

inline agent::v1::Notification agent_notification(std::string id, int32_t type = 0, int64_t deadline = 0) {
  agent::v1::Notification n;
  n.id = std::move(id);
  n.type = type;
  n.status = 1;
  // Zero stands for "no deadline": the field stays unset instead of holding a timestamp of 0.
  if (deadline) n.deadline_at = agent::v1::Timestamp{deadline, 0};
  return n;
}

inline agent::v1::WatchNotificationsResponse batch_of(std::vector<agent::v1::Notification> items) {
  agent::v1::WatchNotificationsResponse r;
  r.notifications = std::move(items);
  return r;
}

inline agent::v1::WatchCommandsResponse tooltip(std::string text) {
  agent::v1::WatchCommandsResponse r;
  r.command = agent::v1::Command{agent::v1::CommandSetTrayTooltip{std::move(text)}};
  return r;
}

}  // namespace tolvane::connection::testing
