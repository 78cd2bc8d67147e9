#pragma once
// The asynchronous runtime of the desktop programs, built on threads: one thread per task, and every wait
// below is abort-aware, deadline-aware and driven by the runtime's injectable time source. The template
// bodies are in detail.h.
//
// Abort: JoinHandle::abort() marks the task; the task's current or next runtime wait throws `Aborted`,
// which unwinds the task's stack (destructors run, no other code does) and is swallowed by the task
// runner. `Aborted` is not a std::exception, so `catch (const std::exception&)` lets it pass; code that
// catches (...) must rethrow.
//
// Deadlines: timeout(d, fn) runs fn on the calling thread with a deadline; any runtime wait inside fn
// that is still blocked at the deadline throws `DeadlineExceeded`, which timeout() turns into a
// TimedOut error. Nested timeouts use the earliest deadline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace tolvane::rt {

class Runtime;
class Interval;
class CancellationToken;
class Notify;
template <class T>
class Receiver;

namespace detail {
class TaskCore;
template <class T>
class TaskState;
class TokenState;
class NotifyState;
class FifoLock;
template <class T>
class ChannelState;
template <class T>
class OneshotState;
class CancelBranch;
class NotifyBranch;
class JoinBranch;
class TickBranch;
template <class T>
class RecvBranch;
// How many children a token remembers, those gone included (for tests).
size_t child_slots(const CancellationToken& token);
}  // namespace detail

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

struct Aborted {};
struct DeadlineExceeded {};

// ---------------------------------------------------------------------------------------------------
// Time and randomness

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual Instant now() = 0;
  // Calls `wake` once, from any thread, when `deadline` has passed. Returns an id for cancel().
  virtual uint64_t call_at(Instant deadline, std::function<void()> wake) = 0;
  // After cancel() returns, the callback is not running and will not run.
  virtual void cancel(uint64_t id) = 0;
  // Whether its deadlines are on the steady clock, so that a wait can block until one by itself instead
  // of being woken by a call_at() callback from another thread.
  virtual bool steady() const { return false; }
};

// The steady clock. Waits block until its deadlines themselves; call_at() runs its callbacks on a timer
// thread started on first use.
std::shared_ptr<TimeSource> system_time();

// Time that moves only when a test says so.
class ManualTime final : public TimeSource {
 public:
  ManualTime();
  ~ManualTime() override;
  Instant now() override;
  uint64_t call_at(Instant deadline, std::function<void()> wake) override;
  void cancel(uint64_t id) override;

  // Moves time forward, firing every due callback in deadline order with now() at its deadline.
  void advance(Duration d);
  // Blocks (in real time, up to `limit`) until at least `n` callbacks are pending: the way a test learns
  // that its tasks have reached their waits. Returns false on the limit.
  bool wait_for_pending(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  size_t pending() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A uniform value in [0, n); n > 0.
  virtual uint32_t below(uint32_t n) = 0;
};

std::shared_ptr<RandomSource> system_random();

// ---------------------------------------------------------------------------------------------------
// Runtime and tasks

struct RuntimeOptions {
  std::string name = "runtime";
  std::shared_ptr<TimeSource> time;      // default: system_time()
  std::shared_ptr<RandomSource> random;  // default: system_random()
};

class Runtime;

// Returned by join(): the task's value, or an error of kind Cancelled ("task <id> was cancelled") when it
// was aborted, or Internal ("task <id> panicked with message \"...\"") when an exception escaped it.
template <class T>
class JoinHandle;

class Runtime : public std::enable_shared_from_this<Runtime> {
 public:
  static std::shared_ptr<Runtime> create(RuntimeOptions options = {});

  // The runtime of the calling task; outside any task, the process default (system time and random).
  static Runtime& current();

  // Starts fn() on a new thread; the returned handle may be dropped (the task goes on, detached).
  template <class F>
  auto spawn(F&& fn) -> JoinHandle<std::invoke_result_t<F>>;

  TimeSource& time();
  RandomSource& random();
  const std::string& name() const;
  // Tasks started and not yet ended.
  size_t live_tasks() const;

  // Shared handles on the time and random sources, for objects that outlive the call that made them.
  std::shared_ptr<TimeSource> time_source() const;
  std::shared_ptr<RandomSource> random_source() const;

 private:
  friend class detail::TaskCore;
  struct Private {};

 public:
  Runtime(Private, RuntimeOptions options);

 private:
  std::string name_;
  std::shared_ptr<TimeSource> time_;
  std::shared_ptr<RandomSource> random_;
  std::atomic<size_t> live_{0};
};

template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;  // refers to no task
  bool valid() const;
  uint64_t id() const;
  bool is_finished() const;
  // The task stops at its next wait and runs no code after it. No effect on a finished task.
  void abort();
  // Waits for the end (an abortable wait of the caller).
  Result<T> join();
  // Waits at most `limit`; on the limit returns a TimedOut error and leaves the task running (the caller
  // decides whether to abort() it).
  Result<T> join_for(Duration limit);

 private:
  friend class Runtime;
  template <class U>
  friend detail::JoinBranch on_join(const JoinHandle<U>& handle);
  explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::TaskState<T>> state_;
};

// ---------------------------------------------------------------------------------------------------
// Waiting helpers

void sleep(Duration d);
void sleep_until(Instant deadline);

// Runs fn() with a deadline `d` from now on the current runtime's time. Result<R> for any fn returning R
// (Result<R> itself is flattened); TimedOut error "deadline has elapsed" when the deadline fired.
template <class F>
auto timeout(Duration d, F&& fn);

// Throws Aborted if the calling task has been aborted. Long computations may call it.
void check_abort();

// What an interval does with the ticks that fell due while nobody was waiting for them.
enum class MissedTicks {
  Burst,  // each completes, back to back, until the schedule has caught up
  Skip,   // one completes; the others are dropped, and the next is due at the next point of the schedule
};

// A ticker on Runtime::current().time() whose ticks are due at first + k*period, whatever the code between
// two ticks takes.
class Interval {
 public:
  // The first tick completes at once.
  explicit Interval(Duration period, MissedTicks missed = MissedTicks::Burst);
  Interval(Instant first, Duration period, MissedTicks missed = MissedTicks::Burst);
  Instant tick();  // the due instant of the tick taken
  Duration period() const { return period_; }

 private:
  friend class detail::TickBranch;
  Instant due() const;
  // Takes the tick due at due() at `now`.
  void take(Instant now);
  std::shared_ptr<TimeSource> time_;
  Instant start_;
  Duration period_;
  MissedTicks missed_;
  int64_t next_ = 0;
};

// Clones share one state. cancelled() waits until cancel() has been called on any clone.
class CancellationToken {
 public:
  CancellationToken();
  void cancel() const;
  bool is_cancelled() const;
  void cancelled() const;
  // A new token that is cancelled with this one (at once when this one is cancelled already), while its
  // own cancel() reaches only itself and its own children.
  CancellationToken child_token() const;

 private:
  friend class detail::CancelBranch;
  friend size_t detail::child_slots(const CancellationToken& token);
  std::shared_ptr<detail::TokenState> state_;
};

// Stores at most one pending wake-up when nobody waits.
class Notify {
 public:
  Notify();
  void notify_one();
  void notified();

  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;
  // Moving takes the state along (a stored wake-up included); the moved-from handle starts afresh.
  // Nobody may be waiting on either while it moves.
  Notify(Notify&& other) noexcept;
  Notify& operator=(Notify&& other) noexcept;

 private:
  friend class detail::NotifyBranch;
  std::shared_ptr<detail::NotifyState> state_;
};

// A first-come, first-served mutex around a value; lock() is an abortable wait.
template <class T>
class Mutex {
 public:
  class Guard;  // T& operator*, T* operator->; unlocks on destruction
  explicit Mutex(T value = T());
  // Builds the value in place, for types that cannot be moved.
  template <class... Args>
  explicit Mutex(std::in_place_t, Args&&... args);
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  Guard lock();
  std::optional<Guard> try_lock();

 private:
  std::shared_ptr<detail::FifoLock> lock_;
  T value_;
};

// Bounded multi-producer multi-consumer channel; Sender and Receiver are copyable handles. The channel
// closes when every Sender or every Receiver is gone, or on close().
enum class TrySendError { Full, Closed };
template <class T>
class Sender {
 public:
  Sender() = default;  // refers to no channel
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> state);
  Sender(const Sender& other);
  Sender(Sender&& other) noexcept;
  Sender& operator=(Sender other) noexcept;
  ~Sender();
  Status send(
      T value);  // waits while full; error (kind Cancelled, "sending into a closed channel") when closed
  tl::expected<void, TrySendError> try_send(T value);
  void close();
  bool is_closed() const;
  size_t capacity() const;

 private:
  std::shared_ptr<detail::ChannelState<T>> state_;
};
template <class T>
class Receiver {
 public:
  Receiver() = default;  // refers to no channel
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state);
  Receiver(const Receiver& other);
  Receiver(Receiver&& other) noexcept;
  Receiver& operator=(Receiver other) noexcept;
  ~Receiver();
  Result<T> recv();  // waits while empty; error (kind Cancelled, "channel closed") when closed and empty
  std::optional<T> try_recv();
  void close();
  size_t len() const;

 private:
  friend class detail::RecvBranch<T>;
  std::shared_ptr<detail::ChannelState<T>> state_;
};
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity);

// One value, once.
template <class T>
class OneshotSender {
 public:
  OneshotSender() = default;
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&& other) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept;
  ~OneshotSender();
  bool send(T value);  // false when the receiver is gone

 private:
  void drop();
  std::shared_ptr<detail::OneshotState<T>> state_;
};
template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver() = default;
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&& other) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&& other) noexcept;
  ~OneshotReceiver();
  Result<T> recv();  // error (kind Cancelled) when the sender was dropped without sending

 private:
  void drop();
  std::shared_ptr<detail::OneshotState<T>> state_;
};
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

// select(): waits until one branch is ready, takes it and returns its index. Each pass starts at a
// random branch (Runtime::current().random()) and goes round; a ready branch not taken keeps its
// readiness (a token stays cancelled, a tick stays due, a permit stays stored, a message stays queued).
//   auto i = rt::select(rt::on_cancel(token), rt::on_tick(interval), rt::on_notify(notify));
// Branch makers: on_cancel(const CancellationToken&), on_tick(Interval&), on_notify(Notify&),
// on_recv(Receiver<T>&, std::optional<Result<T>>& out) (out gets the message, or the closed error),
// on_fd(int fd, short events) (ready once poll(2) reports one of `events`, an error or a hang-up on the
// descriptor; the wait blocks in poll(2) on it; a negative descriptor is never ready),
// on_join(const JoinHandle<T>&) (ready once the task has ended; join() then returns at once; the handle
// must refer to a task).
template <class... Branches>
size_t select(Branches&&... branches);

// Waits until poll(2) reports one of `events` (or an error or hang-up) on `fd`; returns what it reported.
short wait_fd(int fd, short events);

}  // namespace tolvane::rt

#include "runtime/detail.h"  // IWYU pragma: export
