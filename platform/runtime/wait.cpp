// The wait loop, deadlines and the timed waits (sleep, interval).

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <limits>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "runtime/runtime.h"
#include "runtime/thread_context.h"

namespace tolvane::rt {
namespace detail {
namespace {

struct Deadline {
  Instant at;
  std::shared_ptr<TimeSource> time;
};

// The deadlines of the timeout() calls active on this thread, outermost first.
thread_local std::vector<Deadline> t_deadlines;
// The level whose deadline the last DeadlineExceeded of this thread was thrown for.
thread_local size_t t_expired_level = std::numeric_limits<size_t>::max();

// Arms one timer for the earliest deadline of the thread while a wait blocks.
class DeadlineTimer {
 public:
  // Also runs when check() throws, so no timer outlives the wait that armed it.
  ~DeadlineTimer() {
    if (id_) time_->cancel(*id_);
  }

  // Throws DeadlineExceeded when the earliest deadline has come; otherwise makes sure `w` is woken then.
  void check(Waiter& w) {
    if (t_deadlines.empty()) return;
    size_t level = 0;
    for (size_t i = 1; i < t_deadlines.size(); ++i) {
      if (t_deadlines[i].at <= t_deadlines[level].at) level = i;  // the innermost of equal deadlines
    }
    const Deadline& d = t_deadlines[level];
    if ((fired_ && fired_->load()) || d.time->now() >= d.at) {
      // Noted for DeadlineScope::expired(), which tells from it whose deadline ended the wait.
      t_expired_level = level;
      throw DeadlineExceeded{};
    }
    // On a steady clock the wait itself can time out; the request is renewed on each pass because
    // reset() drops it. Another source gets one callback, kept across passes. If that fires inside
    // call_at(), the waiter is already woken and block() returns at once.
    if (d.time->steady()) {
      w.wake_at(d.at);
    } else if (!id_) {
      fired_ = std::make_shared<std::atomic<bool>>(false);
      time_ = d.time;
      id_ = time_->call_at(d.at, [fired = fired_, waiter = w.shared_from_this()] {
        fired->store(true);
        waiter->wake();
      });
    }
  }

 private:
  std::shared_ptr<TimeSource> time_;
  std::optional<uint64_t> id_;
  std::shared_ptr<std::atomic<bool>> fired_;
};

// Takes the waiter off the branches however wait_any() ends, by a return or an exception. Branches
// that were not reached by a poll are included, so unregister() must cope with having nothing to
// undo.
class Unregister {
 public:
  Unregister(Branch* const* branches, size_t n, Waiter& w) : branches_(branches), n_(n), w_(w) {}
  ~Unregister() {
    for (size_t i = 0; i < n_; ++i)
      branches_[i]->unregister(w_);
  }

 private:
  Branch* const* branches_;
  size_t n_;
  Waiter& w_;
};

}  // namespace

ThreadContext& context() {
  thread_local ThreadContext ctx;
  return ctx;
}

std::shared_ptr<Waiter> current_waiter() {
  auto& ctx = context();
  if (!ctx.waiter) ctx.waiter = std::make_shared<Waiter>();
  return ctx.waiter;
}

Waiter::~Waiter() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

// A thread in ppoll() cannot hear cv_, so it is woken through the eventfd. If ppoll() has just
// returned for another reason, the count stays in the eventfd and merely makes a later poll return
// early.
void Waiter::wake() {
  {
    std::lock_guard lock(m_);
    woken_ = true;
    if (polling_) {
      uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(event_fd_, &one, sizeof one);
      return;
    }
  }
  // Outside the lock, so that the woken thread does not wake only to wait for it.
  cv_.notify_all();
}

// Must come before the branches are polled: a wake() during or after the polling then stays in
// woken_ and keeps block() from sleeping. Resetting later would lose it.
void Waiter::reset() {
  std::lock_guard lock(m_);
  woken_ = false;
  until_.reset();
}

void Waiter::wake_at(Instant at) {
  // A far deadline (a sleep without end) is looked at again once a day rather than handed to the kernel.
  at = std::min(at, std::chrono::steady_clock::now() + std::chrono::hours(24));
  // The earliest request since reset() wins.
  if (!until_ || at < *until_) until_ = at;
}

// Does not tell whether it was woken or timed out: either way the caller polls its branches again.
void Waiter::block() {
  std::unique_lock lock(m_);
  if (until_) {
    cv_.wait_until(lock, *until_, [&] { return woken_; });
  } else {
    cv_.wait(lock, [&] { return woken_; });
  }
}

void Waiter::block(WatchedFd* fds, size_t n) {
  constexpr size_t kMost = 8;
  pollfd polled[kMost + 1];
  n = std::min(n, kMost);
  {
    std::lock_guard lock(m_);
    // This test and the setting of polling_ share one hold of the lock: a wake() before it shows
    // in woken_, and one after it writes to the eventfd.
    if (woken_) return;
    if (event_fd_ < 0) event_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (event_fd_ < 0) {
      // Without a descriptor to be woken through, watch in short slices.
      n = 0;
    } else {
      polling_ = true;
    }
  }
  if (n == 0) {
    std::unique_lock lock(m_);
    // This path does not look at until_; the short slice returns to wait_any(), which checks the
    // times itself.
    cv_.wait_for(lock, std::chrono::milliseconds(10), [&] { return woken_; });
    return;
  }
  for (size_t i = 0; i < n; ++i)
    polled[i] = {fds[i].fd, fds[i].events, 0};
  polled[n] = {event_fd_, POLLIN, 0};
  timespec left{};
  if (until_) {
    // A time already past gives zero, as ppoll() rejects a negative timeout. With 1.5 s left the
    // result is {1, 500000000}. Without until_ the null timeout waits without limit.
    const auto ns = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(*until_ - std::chrono::steady_clock::now())
               .count());
    left = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  }
  const int ready = ::ppoll(polled, n + 1, until_ ? &left : nullptr, nullptr);
  {
    std::lock_guard lock(m_);
    polling_ = false;
  }
  if (ready <= 0) return;  // EINTR: the wait simply polls its branches again
  for (size_t i = 0; i < n; ++i)
    fds[i].revents = polled[i].revents;
  // Drained so that the next ppoll() does not return at once for a wake already dealt with.
  if (polled[n].revents != 0) {
    uint64_t count;
    [[maybe_unused]] ssize_t r = ::read(event_fd_, &count, sizeof count);
  }
}

void WaitSet::add(Waiter* w) {
  waiters_.push_back(w);
}

// Takes out one entry, so a waiter added twice needs two calls; an unknown one is ignored.
void WaitSet::remove(Waiter* w) {
  auto it = std::find(waiters_.begin(), waiters_.end(), w);
  if (it != waiters_.end()) waiters_.erase(it);
}

// Leaves the waiters in the set. The pointers are not owned, so a waiter must be removed before it
// is destroyed.
void WaitSet::wake_all() {
  for (Waiter* w : waiters_)
    w->wake();
}

// Returns the index of the first ready branch found. Each pass clears the waiter, polls the
// branches, then blocks until there is reason to look again. With n = 0 nothing can become ready,
// and the wait ends by an abort or a deadline.
size_t wait_any(Branch* const* branches, size_t n, bool random_start) {
  std::shared_ptr<Waiter> waiter = current_waiter();
  RandomSource* random = random_start && n > 1 ? &Runtime::current().random() : nullptr;
  Unregister unregister(branches, n, *waiter);
  DeadlineTimer deadline;
  for (;;) {
    waiter->reset();
    // An abort goes before a ready branch, and a ready branch before a deadline, which is checked
    // after the polls.
    check_abort();
    // A random start keeps an early branch that is often ready from shutting out later ones: with
    // n = 3 and start 2 the order is 2, 0, 1.
    size_t start = random ? random->below(static_cast<uint32_t>(n)) : 0;
    for (size_t i = 0; i < n; ++i) {
      size_t k = (start + i) % n;
      if (branches[k]->poll(*waiter)) return k;
    }
    deadline.check(*waiter);
    WatchedFd watched[8];
    size_t n_watched = 0;
    for (size_t i = 0; i < n && n_watched < std::size(watched); ++i) {
      // A slot is kept if the branch fills it; otherwise the next branch reuses it.
      if (branches[i]->watch(watched[n_watched])) ++n_watched;
    }
    if (n_watched > 0) {
      waiter->block(watched, n_watched);
    } else {
      waiter->block();
    }
  }
}

DeadlineScope::DeadlineScope(Duration d) {
  std::shared_ptr<TimeSource> time = Runtime::current().time_source();
  Instant now = time->now();
  // Compared by subtraction, since now + d could overflow for a huge d; such a deadline becomes
  // Instant::max().
  Instant at = d >= Instant::max() - now ? Instant::max() : now + d;
  t_deadlines.push_back({at, std::move(time)});
  level_ = t_deadlines.size() - 1;
}

DeadlineScope::~DeadlineScope() {
  // Cuts the stack back to where it stood, so scopes must end in the reverse order of their
  // making.
  t_deadlines.resize(level_);
}

bool DeadlineScope::expired() const {
  return t_expired_level == level_;
}

// ---------------------------------------------------------------------------------------------------

SleepBranch::SleepBranch(std::shared_ptr<TimeSource> time, Instant deadline)
    : time_(std::move(time)), deadline_(deadline) {}

bool SleepBranch::poll(Waiter& w) {
  if (time_->now() >= deadline_) return true;
  if (time_->steady()) {
    w.wake_at(deadline_);
  } else if (!timer_) {
    timer_ = time_->call_at(deadline_, [waiter = w.shared_from_this()] { waiter->wake(); });
  }
  return false;
}

void SleepBranch::unregister(Waiter&) {
  // The exchange empties timer_, so that a second call does not cancel again.
  if (timer_) time_->cancel(*std::exchange(timer_, std::nullopt));
}

TickBranch::TickBranch(Interval& interval) : interval_(interval) {}

bool TickBranch::poll(Waiter& w) {
  Instant due = interval_.due();
  if (Instant now = interval_.time_->now(); now >= due) {
    // Saved before take(), which moves the interval on to a later tick.
    taken_ = due;
    interval_.take(now);
    return true;
  }
  if (interval_.time_->steady()) {
    w.wake_at(due);
  } else if (!timer_) {
    timer_ = interval_.time_->call_at(due, [waiter = w.shared_from_this()] { waiter->wake(); });
  }
  return false;
}

void TickBranch::unregister(Waiter&) {
  if (timer_) interval_.time_->cancel(*std::exchange(timer_, std::nullopt));
}

bool FdBranch::poll(Waiter&) {
  if (fd_ < 0) return false;
  pollfd p{fd_, events_, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // Errors and hang-ups are reported by poll() even when not asked for, and count as ready too.
  if (ready <= 0) return false;
  revents_ = p.revents;
  return true;
}

bool FdBranch::watch(WatchedFd& fd) {
  if (fd_ < 0) return false;
  fd.fd = fd_;
  fd.events = events_;
  return true;
}

}  // namespace detail

void check_abort() {
  const std::atomic<bool>* flag = detail::context().abort_flag;
  if (flag && flag->load()) throw Aborted{};
}

void sleep(Duration d) {
  std::shared_ptr<TimeSource> time = Runtime::current().time_source();
  Instant now = time->now();
  sleep_until(d >= Instant::max() - now ? Instant::max() : now + d);
}

void sleep_until(Instant deadline) {
  detail::SleepBranch branch(Runtime::current().time_source(), deadline);
  detail::wait_one(branch);
}

short wait_fd(int fd, short events) {
  detail::FdBranch branch(fd, events);
  detail::wait_one(branch);
  return branch.revents();
}

Interval::Interval(Duration period, MissedTicks missed)
    : time_(Runtime::current().time_source()), start_(time_->now()), period_(period), missed_(missed) {}

Interval::Interval(Instant first, Duration period, MissedTicks missed)
    : time_(Runtime::current().time_source()), start_(first), period_(period), missed_(missed) {}

// Counted from the start and not from the last tick, so that late wake-ups do not add up to a
// drift.
Instant Interval::due() const {
  return start_ + period_ * next_;
}

// With start 0, period 10, next_ = 1 and now = 35, Skip gives max(2, 35 / 10 + 1) = 4, so the next
// tick is due at 40. Otherwise next_ becomes 2, due at 20, and the missed ticks follow one another
// at once. The test of the period guards the division.
void Interval::take(Instant now) {
  if (missed_ == MissedTicks::Skip && period_ > Duration::zero()) {
    // Every tick due by now counts as taken: the next one is the first still ahead.
    next_ = std::max(next_ + 1, (now - start_) / period_ + 1);
  } else {
    ++next_;
  }
}

// Returns the time the tick was due, which may lie before the present.
Instant Interval::tick() {
  detail::TickBranch branch(*this);
  detail::wait_one(branch);
  return branch.taken();
}

}  // namespace tolvane::rt
