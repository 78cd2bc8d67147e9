#pragma once
// Internals of the runtime, included at the end of runtime.h: the waiter every wait blocks on, the branch
// interface shared by single waits and select(), and the template bodies.
//
// A wait is a loop over branches. Each pass clears the thread's waiter, checks for abort, polls every
// branch (a ready branch completes under its source's lock; a branch that is not ready registers the
// waiter with its source), checks the deadline, then blocks on the waiter. Sources wake registered waiters
// on every change that can make a branch ready, and a wake between the poll and the block is kept in the
// waiter's flag, so no wake-up is lost.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <type_traits>
#include <vector>

namespace tolvane::rt::detail {

// A descriptor a wait watches while it blocks (see Branch::watch); `revents` as poll(2) reports them.
struct WatchedFd {
  int fd = -1;
  short events = 0;
  short revents = 0;
};

class Waiter : public std::enable_shared_from_this<Waiter> {
 public:
  Waiter() = default;
  ~Waiter();
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  void wake();
  void reset();
  // Makes the next block() also return at `at` (steady clock), or earlier if another call names an
  // earlier time; reset() forgets it. Called by the waiting thread only.
  void wake_at(Instant at);
  // Returns once wake() has been called since the last reset(), or at the time given to wake_at().
  void block();
  // The same, and also returns when one of `fds` reports an event (their revents are filled in).
  void block(WatchedFd* fds, size_t n);

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool woken_ = false;
  std::optional<Instant> until_;  // owned by the waiting thread
  bool polling_ = false;          // blocked in poll(2): wake() writes to event_fd_
  int event_fd_ = -1;             // made on the first block with descriptors
};

// The waiter of the calling thread (a task's own waiter on a task thread).
std::shared_ptr<Waiter> current_waiter();

// The waiters registered with one source; guarded by that source's lock.
class WaitSet {
 public:
  void add(Waiter* w);
  void remove(Waiter* w);
  void wake_all();

 private:
  std::vector<Waiter*> waiters_;
};

// One thing a wait can complete on.
class Branch {
 public:
  virtual ~Branch() = default;
  // When ready: completes (takes the message, the permit, the lock ...) and returns true. Otherwise
  // registers `w` with the source so that a change wakes it, and returns false.
  virtual bool poll(Waiter& w) = 0;
  // Called once when the wait ends, however it ends: forgets `w`, and hands on anything that was given
  // to this branch but not taken.
  virtual void unregister(Waiter& w) = 0;
  // For a branch whose source is I/O that the waiting thread drives itself: a descriptor the wait
  // watches while it blocks, so that readiness brings it back to poll(). Default: none.
  virtual bool watch(WatchedFd& fd) {
    (void)fd;
    return false;
  }
};

// Blocks until one branch completes and returns its index. Throws Aborted when the calling task is
// aborted and DeadlineExceeded at the deadline of an enclosing timeout().
size_t wait_any(Branch* const* branches, size_t n, bool random_start);
inline void wait_one(Branch& branch) {
  Branch* b = &branch;
  wait_any(&b, 1, false);
}

// ---------------------------------------------------------------------------------------------------
// Deadlines

// Pushes a deadline for the calling thread for the life of the scope.
class DeadlineScope {
 public:
  explicit DeadlineScope(Duration d);
  ~DeadlineScope();
  DeadlineScope(const DeadlineScope&) = delete;
  DeadlineScope& operator=(const DeadlineScope&) = delete;
  // Whether the DeadlineExceeded being handled was thrown for this scope's deadline.
  bool expired() const;

 private:
  size_t level_;
};

template <class R>
struct TimeoutResult {
  using type = Result<R>;
  static constexpr bool flat = false;
};
template <class X>
struct TimeoutResult<Result<X>> {
  using type = Result<X>;
  static constexpr bool flat = true;
};
template <>
struct TimeoutResult<void> {
  using type = Status;
  static constexpr bool flat = false;
};

// ---------------------------------------------------------------------------------------------------
// Tasks

uint64_t next_task_id();

class TaskCore {
 public:
  TaskCore(uint64_t id, std::shared_ptr<Runtime> runtime);
  virtual ~TaskCore();

  // Starts the task's thread; the thread keeps the task alive until it ends.
  static void start(const std::shared_ptr<TaskCore>& task);

  uint64_t id() const { return id_; }
  bool is_finished() const;
  void abort();
  // Waits until the task has ended (an abortable wait of the caller).
  void wait_finished();

 protected:
  // Runs the body and stores its value. Exceptions pass to the caller.
  virtual void run_body() = 0;
  // Destroys the body (and so what it captured) on the task's thread.
  virtual void drop_body() = 0;
  virtual void set_error(Error error) = 0;

 private:
  friend class JoinBranch;
  static void run(const std::shared_ptr<TaskCore>& task);
  void finish();

  const uint64_t id_;
  const std::shared_ptr<Runtime> runtime_;
  const std::shared_ptr<Waiter> waiter_;
  std::atomic<bool> abort_requested_{false};
  mutable std::mutex m_;
  bool finished_ = false;
  WaitSet joiners_;
};

template <class T>
class TaskState : public TaskCore {
 public:
  using TaskCore::TaskCore;

  Result<T> take() {
    std::lock_guard lock(take_m_);
    if (taken_) {
      return fail(ErrorKind::Other, "task " + std::to_string(id()) + " was already joined");
    }
    taken_ = true;
    return std::move(*outcome_);
  }

 protected:
  void set_error(Error error) override { outcome_.emplace(tl::unexpect, std::move(error)); }
  std::optional<Result<T>> outcome_;

 private:
  std::mutex take_m_;
  bool taken_ = false;
};

template <class T, class F>
class TaskImpl final : public TaskState<T> {
 public:
  template <class G>
  TaskImpl(uint64_t id, std::shared_ptr<Runtime> runtime, G&& fn)
      : TaskState<T>(id, std::move(runtime)), fn_(std::forward<G>(fn)) {}

 protected:
  void run_body() override {
    if constexpr (std::is_void_v<T>) {
      (*fn_)();
      this->outcome_.emplace();
    } else {
      this->outcome_.emplace(tl::in_place, (*fn_)());
    }
  }
  void drop_body() override { fn_.reset(); }

 private:
  std::optional<F> fn_;
};

// ---------------------------------------------------------------------------------------------------
// Synchronisation states

class TokenState {
 public:
  std::mutex m;
  std::atomic<bool> cancelled{false};
  WaitSet waiters;
  // Child tokens, cancelled with this one; those already gone are dropped once the list has doubled.
  std::vector<std::weak_ptr<TokenState>> children;
  size_t prune_at = 8;
};

// A place in a first-come, first-served queue; the source marks it when it hands it something.
struct QueueEntry {
  Waiter* waiter = nullptr;
  bool queued = false;
  bool granted = false;
};

class NotifyState {
 public:
  void notify_one();
  std::mutex m;
  bool permit = false;
  std::deque<QueueEntry*> queue;

  // With `m` held: hands the wake-up to the first waiter in line, or stores it.
  void notify_locked();
};

class FifoLock {
 public:
  void lock();
  bool try_lock();
  void unlock();

 private:
  friend class LockBranch;
  void unlock_locked();
  std::mutex m_;
  bool locked_ = false;
  std::deque<QueueEntry*> queue_;
};

template <class T>
class ChannelState {
 public:
  explicit ChannelState(size_t capacity) : capacity(std::max<size_t>(capacity, 1)) {}

  void close_locked() {
    closed = true;
    receivers_waiting.wake_all();
    senders_waiting.wake_all();
  }
  void close() {
    std::lock_guard lock(m);
    close_locked();
  }

  std::mutex m;
  const size_t capacity;
  std::deque<T> queue;
  size_t senders = 0;
  size_t receivers = 0;
  bool closed = false;
  WaitSet receivers_waiting;
  WaitSet senders_waiting;
};

template <class T>
class OneshotState {
 public:
  std::mutex m;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  WaitSet waiters;
};

// ---------------------------------------------------------------------------------------------------
// Branches

class CancelBranch final : public Branch {
 public:
  explicit CancelBranch(const CancellationToken& token);
  bool poll(Waiter& w) override;
  void unregister(Waiter& w) override;

 private:
  std::shared_ptr<TokenState> state_;
  Waiter* registered_ = nullptr;
};

class NotifyBranch final : public Branch {
 public:
  explicit NotifyBranch(Notify& notify);
  bool poll(Waiter& w) override;
  void unregister(Waiter& w) override;

 private:
  std::shared_ptr<NotifyState> state_;
  QueueEntry entry_;
};

class TickBranch final : public Branch {
 public:
  explicit TickBranch(Interval& interval);
  bool poll(Waiter& w) override;
  void unregister(Waiter& w) override;
  Instant taken() const { return taken_; }

 private:
  Interval& interval_;
  std::optional<uint64_t> timer_;
  Instant taken_{};
};

class FdBranch final : public Branch {
 public:
  FdBranch(int fd, short events) : fd_(fd), events_(events) {}
  bool poll(Waiter& w) override;
  void unregister(Waiter&) override {}
  bool watch(WatchedFd& fd) override;
  short revents() const { return revents_; }

 private:
  int fd_;
  short events_;
  short revents_ = 0;
};

class SleepBranch final : public Branch {
 public:
  SleepBranch(std::shared_ptr<TimeSource> time, Instant deadline);
  bool poll(Waiter& w) override;
  void unregister(Waiter& w) override;

 private:
  std::shared_ptr<TimeSource> time_;
  Instant deadline_;
  std::optional<uint64_t> timer_;
};

class JoinBranch final : public Branch {
 public:
  explicit JoinBranch(TaskCore& task) : task_(task) {}
  bool poll(Waiter& w) override;
  void unregister(Waiter& w) override;

 private:
  TaskCore& task_;
  Waiter* registered_ = nullptr;
};

class LockBranch final : public Branch {
 public:
  explicit LockBranch(FifoLock& lock) : lock_(lock) {}
  bool poll(Waiter& w) override;
  void unregister(Waiter& w) override;

 private:
  FifoLock& lock_;
  QueueEntry entry_;
};

template <class T>
class RecvBranch final : public Branch {
 public:
  RecvBranch(Receiver<T>& receiver, std::optional<Result<T>>& out) : state_(receiver.state_), out_(out) {}
  bool poll(Waiter& w) override {
    std::lock_guard lock(state_->m);
    if (!state_->queue.empty()) {
      out_.emplace(tl::in_place, std::move(state_->queue.front()));
      state_->queue.pop_front();
      state_->senders_waiting.wake_all();
      return true;
    }
    if (state_->closed) {
      out_.emplace(tl::unexpect, Error(ErrorKind::Cancelled, "channel closed"));
      return true;
    }
    if (!registered_) {
      state_->receivers_waiting.add(&w);
      registered_ = &w;
    }
    return false;
  }
  void unregister(Waiter& w) override {
    if (!registered_) return;
    std::lock_guard lock(state_->m);
    state_->receivers_waiting.remove(&w);
    registered_ = nullptr;
  }

 private:
  std::shared_ptr<ChannelState<T>> state_;
  std::optional<Result<T>>& out_;
  Waiter* registered_ = nullptr;
};

template <class T>
class SendBranch final : public Branch {
 public:
  SendBranch(ChannelState<T>& state, T& value) : state_(state), value_(value) {}
  bool poll(Waiter& w) override {
    std::lock_guard lock(state_.m);
    if (state_.closed) {
      closed_ = true;
      return true;
    }
    if (state_.queue.size() < state_.capacity) {
      state_.queue.push_back(std::move(value_));
      state_.receivers_waiting.wake_all();
      return true;
    }
    if (!registered_) {
      state_.senders_waiting.add(&w);
      registered_ = &w;
    }
    return false;
  }
  void unregister(Waiter& w) override {
    if (!registered_) return;
    std::lock_guard lock(state_.m);
    state_.senders_waiting.remove(&w);
    registered_ = nullptr;
  }
  bool closed() const { return closed_; }

 private:
  ChannelState<T>& state_;
  T& value_;
  Waiter* registered_ = nullptr;
  bool closed_ = false;
};

template <class T>
class OneshotRecvBranch final : public Branch {
 public:
  OneshotRecvBranch(OneshotState<T>& state, std::optional<Result<T>>& out) : state_(state), out_(out) {}
  bool poll(Waiter& w) override {
    std::lock_guard lock(state_.m);
    if (state_.value) {
      out_.emplace(tl::in_place, std::move(*state_.value));
      state_.value.reset();
      return true;
    }
    if (!state_.sender_alive) {
      out_.emplace(tl::unexpect, Error(ErrorKind::Cancelled, "channel closed"));
      return true;
    }
    if (!registered_) {
      state_.waiters.add(&w);
      registered_ = &w;
    }
    return false;
  }
  void unregister(Waiter& w) override {
    if (!registered_) return;
    std::lock_guard lock(state_.m);
    state_.waiters.remove(&w);
    registered_ = nullptr;
  }

 private:
  OneshotState<T>& state_;
  std::optional<Result<T>>& out_;
  Waiter* registered_ = nullptr;
};

}  // namespace tolvane::rt::detail

namespace tolvane::rt {

// ---------------------------------------------------------------------------------------------------
// Runtime and tasks

template <class F>
auto Runtime::spawn(F&& fn) -> JoinHandle<std::invoke_result_t<F>> {
  using T = std::invoke_result_t<F>;
  auto task = std::make_shared<detail::TaskImpl<T, std::decay_t<F>>>(detail::next_task_id(),
                                                                     shared_from_this(), std::forward<F>(fn));
  detail::TaskCore::start(task);
  return JoinHandle<T>(std::move(task));
}

template <class T>
bool JoinHandle<T>::valid() const {
  return state_ != nullptr;
}
template <class T>
uint64_t JoinHandle<T>::id() const {
  return state_ ? state_->id() : 0;
}
template <class T>
bool JoinHandle<T>::is_finished() const {
  return state_ && state_->is_finished();
}
template <class T>
void JoinHandle<T>::abort() {
  if (state_) state_->abort();
}
template <class T>
Result<T> JoinHandle<T>::join() {
  if (!state_) return fail(ErrorKind::InvalidInput, "join handle refers to no task");
  state_->wait_finished();
  return state_->take();
}

// ---------------------------------------------------------------------------------------------------
// Waiting helpers

template <class F>
auto timeout(Duration d, F&& fn) {
  using R = std::invoke_result_t<F>;
  using Out = typename detail::TimeoutResult<R>::type;
  detail::DeadlineScope scope(d);
  try {
    if constexpr (std::is_void_v<R>) {
      std::forward<F>(fn)();
      return Out();
    } else if constexpr (detail::TimeoutResult<R>::flat) {
      return Out(std::forward<F>(fn)());
    } else {
      return Out(tl::in_place, std::forward<F>(fn)());
    }
  } catch (const DeadlineExceeded&) {
    if (!scope.expired()) throw;
    return Out(tl::unexpect, Error(ErrorKind::TimedOut, "deadline has elapsed"));
  }
}

template <class T>
Result<T> JoinHandle<T>::join_for(Duration limit) {
  if (!state_) return fail(ErrorKind::InvalidInput, "join handle refers to no task");
  TRY(timeout(limit, [&] { state_->wait_finished(); }));
  return state_->take();
}

// ---------------------------------------------------------------------------------------------------
// Mutex

template <class T>
class Mutex<T>::Guard {
 public:
  Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
  Guard& operator=(Guard&& other) noexcept {
    if (this != &other) {
      release();
      mutex_ = std::exchange(other.mutex_, nullptr);
    }
    return *this;
  }
  ~Guard() { release(); }
  T& operator*() const { return mutex_->value_; }
  T* operator->() const { return &mutex_->value_; }

 private:
  friend class Mutex<T>;
  explicit Guard(Mutex* mutex) : mutex_(mutex) {}
  void release() {
    if (mutex_) std::exchange(mutex_, nullptr)->lock_->unlock();
  }
  Mutex* mutex_;
};

template <class T>
Mutex<T>::Mutex(T value) : lock_(std::make_shared<detail::FifoLock>()), value_(std::move(value)) {}

template <class T>
template <class... Args>
Mutex<T>::Mutex(std::in_place_t, Args&&... args)
    : lock_(std::make_shared<detail::FifoLock>()), value_(std::forward<Args>(args)...) {}

template <class T>
typename Mutex<T>::Guard Mutex<T>::lock() {
  lock_->lock();
  return Guard(this);
}

template <class T>
std::optional<typename Mutex<T>::Guard> Mutex<T>::try_lock() {
  if (!lock_->try_lock()) return std::nullopt;
  return Guard(this);
}

// ---------------------------------------------------------------------------------------------------
// Channels

template <class T>
Sender<T>::Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->m);
    ++state_->senders;
  }
}
template <class T>
Sender<T>::Sender(const Sender& other) : Sender(other.state_) {}
template <class T>
Sender<T>::Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
template <class T>
Sender<T>& Sender<T>::operator=(Sender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}
template <class T>
Sender<T>::~Sender() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  if (--state_->senders == 0) state_->close_locked();
}
template <class T>
Status Sender<T>::send(T value) {
  if (!state_) return fail(ErrorKind::Cancelled, "sending into a closed channel");
  detail::SendBranch<T> branch(*state_, value);
  detail::wait_one(branch);
  if (branch.closed()) return fail(ErrorKind::Cancelled, "sending into a closed channel");
  return {};
}
template <class T>
tl::expected<void, TrySendError> Sender<T>::try_send(T value) {
  if (!state_) return tl::unexpected(TrySendError::Closed);
  std::lock_guard lock(state_->m);
  if (state_->closed) return tl::unexpected(TrySendError::Closed);
  if (state_->queue.size() >= state_->capacity) return tl::unexpected(TrySendError::Full);
  state_->queue.push_back(std::move(value));
  state_->receivers_waiting.wake_all();
  return {};
}
template <class T>
void Sender<T>::close() {
  if (state_) state_->close();
}
template <class T>
bool Sender<T>::is_closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->m);
  return state_->closed;
}
template <class T>
size_t Sender<T>::capacity() const {
  return state_ ? state_->capacity : 0;
}

template <class T>
Receiver<T>::Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {
  if (state_) {
    std::lock_guard lock(state_->m);
    ++state_->receivers;
  }
}
template <class T>
Receiver<T>::Receiver(const Receiver& other) : Receiver(other.state_) {}
template <class T>
Receiver<T>::Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)) {}
template <class T>
Receiver<T>& Receiver<T>::operator=(Receiver other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}
template <class T>
Receiver<T>::~Receiver() {
  if (!state_) return;
  std::lock_guard lock(state_->m);
  if (--state_->receivers == 0) state_->close_locked();
}
template <class T>
Result<T> Receiver<T>::recv() {
  if (!state_) return fail(ErrorKind::Cancelled, "channel closed");
  std::optional<Result<T>> out;
  detail::RecvBranch<T> branch(*this, out);
  detail::wait_one(branch);
  return std::move(*out);
}
template <class T>
std::optional<T> Receiver<T>::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->m);
  if (state_->queue.empty()) return std::nullopt;
  std::optional<T> value(std::move(state_->queue.front()));
  state_->queue.pop_front();
  state_->senders_waiting.wake_all();
  return value;
}
template <class T>
void Receiver<T>::close() {
  if (state_) state_->close();
}
template <class T>
size_t Receiver<T>::len() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->m);
  return state_->queue.size();
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------------
// One-shot channels

template <class T>
void OneshotSender<T>::drop() {
  if (!state_) return;
  auto state = std::move(state_);
  std::lock_guard lock(state->m);
  state->sender_alive = false;
  state->waiters.wake_all();
}
template <class T>
OneshotSender<T>& OneshotSender<T>::operator=(OneshotSender&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}
template <class T>
OneshotSender<T>::~OneshotSender() {
  drop();
}
template <class T>
bool OneshotSender<T>::send(T value) {
  if (!state_) return false;
  bool delivered = false;
  {
    std::lock_guard lock(state_->m);
    if (state_->receiver_alive) {
      state_->value.emplace(std::move(value));
      delivered = true;
    }
  }
  drop();
  return delivered;
}

template <class T>
void OneshotReceiver<T>::drop() {
  if (!state_) return;
  auto state = std::move(state_);
  std::lock_guard lock(state->m);
  state->receiver_alive = false;
}
template <class T>
OneshotReceiver<T>& OneshotReceiver<T>::operator=(OneshotReceiver&& other) noexcept {
  if (this != &other) {
    drop();
    state_ = std::move(other.state_);
  }
  return *this;
}
template <class T>
OneshotReceiver<T>::~OneshotReceiver() {
  drop();
}
template <class T>
Result<T> OneshotReceiver<T>::recv() {
  if (!state_) return fail(ErrorKind::Cancelled, "channel closed");
  std::optional<Result<T>> out;
  detail::OneshotRecvBranch<T> branch(*state_, out);
  detail::wait_one(branch);
  return std::move(*out);
}

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

// ---------------------------------------------------------------------------------------------------
// select

inline detail::CancelBranch on_cancel(const CancellationToken& token) {
  return detail::CancelBranch(token);
}
inline detail::TickBranch on_tick(Interval& interval) {
  return detail::TickBranch(interval);
}
inline detail::NotifyBranch on_notify(Notify& notify) {
  return detail::NotifyBranch(notify);
}
template <class T>
detail::RecvBranch<T> on_recv(Receiver<T>& receiver, std::optional<Result<T>>& out) {
  return detail::RecvBranch<T>(receiver, out);
}
inline detail::FdBranch on_fd(int fd, short events) {
  return detail::FdBranch(fd, events);
}
template <class T>
detail::JoinBranch on_join(const JoinHandle<T>& handle) {
  return detail::JoinBranch(*handle.state_);
}

template <class... Branches>
size_t select(Branches&&... branches) {
  static_assert(sizeof...(Branches) > 0, "select needs at least one branch");
  static_assert(
      (std::is_base_of_v<detail::Branch, std::remove_reference_t<Branches>> && ...),
      "select takes the branches made by on_cancel, on_tick, on_notify, on_recv, on_fd and on_join");
  detail::Branch* list[] = {static_cast<detail::Branch*>(&branches)...};
  return detail::wait_any(list, sizeof...(Branches), true);
}

}  // namespace tolvane::rt
