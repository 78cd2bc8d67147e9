#pragma once
// The cancellation context handed down every call of the watchdog: cancelled once, it wakes every
// waiter; it also carries values under keys (the log handler reads its attributes from here).

#include <any>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace watchdog {

class Context {
 public:
  // An empty background context: never cancelled, no values.
  static std::shared_ptr<Context> background();
  // A child that can be cancelled; the cancel operation is the returned context's cancel().
  static std::shared_ptr<Context> with_cancel(std::shared_ptr<Context> parent);
  // A child carrying `value` under `key`.
  static std::shared_ptr<Context> with_value(std::shared_ptr<Context> parent, std::string key,
                                             std::any value);

  // Cancels this context; a second call does nothing.
  void cancel();
  bool is_cancelled() const;
  // The value stored under `key` here or in an ancestor, or an empty std::any.
  std::any value(const std::string& key) const;

  // Waits until `deadline` or cancellation, whichever comes first; true when cancelled.
  template <class Clock, class Duration>
  bool wait_until(std::chrono::time_point<Clock, Duration> deadline) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_until(lock, deadline, [&] { return state_->cancelled; });
  }

  // The shared cancellation state; exposed so that waiters can combine it with their own signals.
  struct State {
    mutable std::mutex mutex;
    std::condition_variable cv;
    bool cancelled = false;
  };
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<Context> parent_;
  std::shared_ptr<State> state_;
  std::string key_;
  std::any value_;
};

using ContextPtr = std::shared_ptr<Context>;

}  // namespace watchdog
