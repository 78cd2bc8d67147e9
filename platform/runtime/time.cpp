// The system time source (steady clock; a timer thread for call_at()) and the manual time source for tests.

#include <map>
#include <thread>
#include <unordered_map>

#include "runtime/runtime.h"

namespace tolvane::rt {
namespace {

// Pending callbacks ordered by deadline, then by id (so equal deadlines fire in the order set).
class TimerQueue {
 public:
  // Files the callback in both maps: timers_ finds the earliest, and deadlines_ leads from an id
  // back to its key, so that remove() needs no scan. Each change must touch both.
  uint64_t add(Instant deadline, std::function<void()> wake) {
    uint64_t id = next_id_++;
    timers_.emplace(std::make_pair(deadline, id), std::move(wake));
    deadlines_.emplace(id, deadline);
    return id;
  }
  // False means that the id is not queued: it has fired, is running now or was never added. The
  // cancel() methods then decide whether to wait.
  bool remove(uint64_t id) {
    auto it = deadlines_.find(id);
    if (it == deadlines_.end()) return false;
    timers_.erase(std::make_pair(it->second, id));
    deadlines_.erase(it);
    return true;
  }
  bool empty() const { return timers_.empty(); }
  size_t size() const { return timers_.size(); }
  // Like pop(), needs a non-empty queue; callers test empty() first.
  Instant first_deadline() const { return timers_.begin()->first.first; }
  // Removes the earliest callback and returns it with its id.
  std::pair<uint64_t, std::function<void()>> pop() {
    auto it = timers_.begin();
    uint64_t id = it->first.second;
    std::function<void()> wake = std::move(it->second);
    timers_.erase(it);
    deadlines_.erase(id);
    return {id, std::move(wake)};
  }
  // Uses up an id without queueing anything, for a callback that is run at once.
  uint64_t take_id() { return next_id_++; }

 private:
  // Starts at 1 so that 0 in running_ can mean that no callback is running.
  uint64_t next_id_ = 1;
  std::map<std::pair<Instant, uint64_t>, std::function<void()>> timers_;
  std::unordered_map<uint64_t, Instant> deadlines_;
};

class SystemTime final : public TimeSource {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  bool steady() const override { return true; }

  uint64_t call_at(Instant deadline, std::function<void()> wake) override {
    std::lock_guard lock(m_);
    if (!started_) {
      // The new thread blocks on m_ in run() until this call releases it, so it finds the first
      // callback already queued.
      std::thread([this] { run(); }).detach();
      started_ = true;
    }
    // Must be worked out before add(). A deadline later than the first leaves the timer thread's
    // present sleep right, so just a new earliest one interrupts it.
    bool earliest = queue_.empty() || deadline < queue_.first_deadline();
    uint64_t id = queue_.add(deadline, std::move(wake));
    if (earliest) changed_.notify_all();
    return id;
  }

  // When this returns on another thread, the callback is neither running nor still to run. The
  // caller must therefore not hold a lock that the callback needs.
  void cancel(uint64_t id) override {
    std::unique_lock lock(m_);
    if (queue_.remove(id)) return;
    if (std::this_thread::get_id() == timer_thread_) return;  // cancelled from inside its own callback
    finished_.wait(lock, [&] { return running_ != id; });
  }

 private:
  void run() {
    std::unique_lock lock(m_);
    timer_thread_ = std::this_thread::get_id();
    for (;;) {
      if (queue_.empty()) {
        changed_.wait(lock);
      } else if (queue_.first_deadline() <= now()) {
        auto [id, wake] = queue_.pop();
        running_ = id;
        // Unlocked so that the callback can itself use call_at() and cancel().
        lock.unlock();
        wake();
        // Destroys what the callback captured before running_ is cleared, so that cancel() waits
        // for that too.
        wake = nullptr;
        lock.lock();
        running_ = 0;
        finished_.notify_all();
      } else {
        changed_.wait_until(lock, queue_.first_deadline());
      }
    }
  }

  std::mutex m_;
  std::condition_variable changed_;
  std::condition_variable finished_;
  TimerQueue queue_;
  bool started_ = false;
  uint64_t running_ = 0;
  std::thread::id timer_thread_;
};

}  // namespace

std::shared_ptr<TimeSource> system_time() {
  // Built on first use and never destroyed: its timer thread runs for the life of the process.
  static auto* time = new std::shared_ptr<TimeSource>(std::make_shared<SystemTime>());
  return *time;
}

struct ManualTime::State {
  mutable std::mutex m;
  std::condition_variable changed;
  Instant now = std::chrono::steady_clock::now();
  TimerQueue queue;
  uint64_t running = 0;
  std::thread::id runner;
};

ManualTime::ManualTime() : state_(std::make_shared<State>()) {}
ManualTime::~ManualTime() = default;

Instant ManualTime::now() {
  std::lock_guard lock(state_->m);
  return state_->now;
}

uint64_t ManualTime::call_at(Instant deadline, std::function<void()> wake) {
  std::unique_lock lock(state_->m);
  if (deadline <= state_->now) {
    // Already due: nothing will advance time to it, so it fires now.
    uint64_t id = state_->queue.take_id();
    // The callback runs on the calling thread, before the caller has the id.
    lock.unlock();
    wake();
    return id;
  }
  uint64_t id = state_->queue.add(deadline, std::move(wake));
  state_->changed.notify_all();
  return id;
}

void ManualTime::cancel(uint64_t id) {
  std::unique_lock lock(state_->m);
  if (state_->queue.remove(id)) {
    state_->changed.notify_all();
    return;
  }
  // The thread inside advance() would wait here for itself.
  if (std::this_thread::get_id() == state_->runner) return;
  state_->changed.wait(lock, [&] { return state_->running != id; });
}

// Runs the due callbacks on the calling thread in deadline order, with time standing at each one's
// deadline. With timers at +10 and +20, advance(15) fires the first at +10 and ends at +15. The
// queue is looked at afresh each round, so a callback set by a callback fires too if it is due by
// the target.
void ManualTime::advance(Duration d) {
  std::unique_lock lock(state_->m);
  Instant target = state_->now + d;
  state_->runner = std::this_thread::get_id();
  while (!state_->queue.empty() && state_->queue.first_deadline() <= target) {
    state_->now = std::max(state_->now, state_->queue.first_deadline());
    auto [id, wake] = state_->queue.pop();
    state_->running = id;
    lock.unlock();
    wake();
    wake = nullptr;
    lock.lock();
    state_->running = 0;
    state_->changed.notify_all();
  }
  state_->now = std::max(state_->now, target);
  state_->runner = {};
}

// Lets a test wait until other threads have set their timers before it calls advance(). Returns
// false if fewer than n are queued when the limit runs out; a callback being run no longer counts.
bool ManualTime::wait_for_pending(size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->m);
  return state_->changed.wait_for(lock, limit, [&] { return state_->queue.size() >= n; });
}

size_t ManualTime::pending() const {
  std::lock_guard lock(state_->m);
  return state_->queue.size();
}

}  // namespace tolvane::rt
