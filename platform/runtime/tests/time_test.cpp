/*
 * Checks the clocks and what is built on them: sleep, Interval and timeout, partly on a manual
 * clock and partly on the system clock. On the manual clock a task blocks, the test waits until
 * its timer is pending, and advance() moves the time to an exact instant, so results can be
 * compared for equality. The wait for the timer has to come before advance(), or a task could read
 * the clock or set its deadline after the jump. On the system clock the tests check lower bounds
 * and allow generous upper limits, as a loaded machine may run late.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "runtime/tests/helpers.h"
#include "testing/matchers.h"

namespace tolvane::rt::testing {
namespace {

TEST(ManualTime, FiresDueCallbacksInDeadlineOrderAtTheirDeadlines) {
  ManualTime time;
  const Instant start = time.now();
  std::vector<std::pair<int, Duration>> fired;  // (label, now() - start) at each call
  // Callbacks read the clock while advance() is still running, so the recorded time shows whether
  // the clock stands at the callback's own deadline or has already jumped to the end.
  auto at = [&](Duration d, int label) {
    return time.call_at(start + d, [&, label] { fired.emplace_back(label, time.now() - start); });
  };
  at(3s, 3);
  at(1s, 1);
  uint64_t cancelled = at(2s, 20);
  at(2s, 2);
  at(5s, 5);
  time.cancel(cancelled);
  // Five were set and one cancelled. The advance by 4 s then fires those at 1, 2 and 3 s and
  // leaves the one at 5 s.
  EXPECT_EQ(time.pending(), 4u);
  time.advance(4s);
  std::vector<std::pair<int, Duration>> expected{{1, 1s}, {2, 2s}, {3, 3s}};
  EXPECT_EQ(fired, expected);
  EXPECT_EQ(time.now() - start, 4s);
  EXPECT_EQ(time.pending(), 1u);
  at(0s, 0);  // already due: fires at once
  expected.emplace_back(0, 4s);
  EXPECT_EQ(fired, expected);
  EXPECT_FALSE(time.wait_for_pending(2, 10ms));
}

TEST(SystemTime, CallsBackAfterTheDeadlineUnlessCancelled) {
  auto time = system_time();
  // A cancel that returns after its callback's deadline may have found the callback already run: on a
  // slow machine such an attempt shows nothing, and is made again.
  for (int attempt = 0; attempt < 50; ++attempt) {
    std::mutex m;
    std::condition_variable cv;
    bool fired = false;
    std::atomic<bool> cancelled_fired{false};
    const Instant deadline = time->now() + 20ms;
    uint64_t id = time->call_at(deadline, [&] { cancelled_fired = true; });
    time->cancel(id);
    if (time->now() >= deadline) continue;
    const Instant set = time->now();
    // This deadline lies at least 10 ms after the cancelled one (30 ms from a later start against
    // 20 ms), so once it fires the cancelled callback has had its chance to run by mistake.
    time->call_at(set + 30ms, [&] {
      std::lock_guard lock(m);
      fired = true;
      // Notified under the lock, so the test cannot wake, return and destroy cv while the callback
      // still uses it.
      cv.notify_all();
    });
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired; }));
    EXPECT_GE(time->now() - set, 30ms);
    EXPECT_FALSE(cancelled_fired);
    return;
  }
  FAIL() << "no cancel returned before its deadline in 50 attempts";
}

TEST(Sleep, EndsAtItsDeadline) {
  ManualRuntime m;
  auto sleeper = m.runtime->spawn([] {
    Instant start = Runtime::current().time().now();
    sleep(5s);
    return Runtime::current().time().now() - start;
  });
  ASSERT_TRUE(m.time->wait_for_pending(1));
  m.time->advance(4s);
  EXPECT_FALSE(sleeper.is_finished());
  m.time->advance(1s);
  EXPECT_EQ(sleeper.join().value(), Duration(5s));
}

TEST(Interval, MissedTicksBurstOrAreSkippedWithoutShiftingTheSchedule) {
  struct Case {
    MissedTicks missed;
    Duration period;
    Duration stall;
    // due instants (from the start) of the ticks that complete at once after the stall
    std::vector<Duration> caught_up;
    Duration next;  // the first tick that waits again
  };
  // With a 1 s period and a 2.5 s stall, Burst delivers the ticks due at 1 s and 2 s at once; Skip
  // delivers the one at 1 s and drops the one at 2 s. Both wait for 3 s next: the schedule stays
  // on multiples of the period and does not restart from the stall's end, which would give 3.5 s.
  const Case cases[] = {
      {MissedTicks::Burst, 1s, 2500ms, {1s, 2s}, 3s},
      {MissedTicks::Burst, 1s, 500ms, {}, 1s},
      {MissedTicks::Burst, 1s, 1s, {1s}, 2s},
      {MissedTicks::Burst, 2s, 5s, {2s, 4s}, 6s},
      // One of the missed ticks completes (the first), the others are dropped.
      {MissedTicks::Skip, 1s, 2500ms, {1s}, 3s},
      {MissedTicks::Skip, 1s, 500ms, {}, 1s},
      {MissedTicks::Skip, 1s, 1s, {1s}, 2s},
      {MissedTicks::Skip, 2s, 5s, {2s}, 6s},
      {MissedTicks::Skip, 1s, 3s, {1s}, 4s},  // a tick due just as the stall ends is among the dropped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.missed)) + " " + std::to_string(c.stall.count()));
    ManualRuntime m;
    struct Tick {
      Duration due;
      Duration at;
      bool operator==(const Tick&) const = default;
    };
    auto ticker = m.runtime->spawn([&] {
      Interval interval(c.period, c.missed);
      TimeSource& time = Runtime::current().time();
      const Instant start = time.now();
      std::vector<Tick> ticks;
      auto take = [&] {
        // tick() returns the instant the tick was due, which after a stall lies before the time at
        // which it completes; the two are recorded separately.
        Instant due = interval.tick();
        ticks.push_back({due - start, time.now() - start});
      };
      take();
      sleep(c.stall);
      // One round more than caught_up holds: the last take() is the tick that waits again.
      for (size_t i = 0; i <= c.caught_up.size(); ++i)
        take();
      return ticks;
    });
    ASSERT_TRUE(m.time->wait_for_pending(1));  // the stall
    m.time->advance(c.stall);
    // The caught-up ticks must have read the clock by now, or they would record a later time than
    // the stall's end.
    ASSERT_TRUE(m.time->wait_for_pending(1));  // caught up, waiting for the next tick
    m.time->advance(c.next - c.stall);
    std::vector<Tick> expected{{0s, 0s}};
    for (Duration due : c.caught_up)
      expected.push_back({due, c.stall});
    expected.push_back({c.next, c.next});
    EXPECT_EQ(ticker.join().value(), expected);
  }
}

TEST(Interval, AFirstTickAheadIsWaitedFor) {
  ManualRuntime m;
  auto ticker = m.runtime->spawn([&] {
    TimeSource& time = Runtime::current().time();
    const Instant start = time.now();
    Interval interval(start + 3s, 2s, MissedTicks::Skip);
    std::vector<Duration> at;
    for (int i = 0; i < 2; ++i) {
      interval.tick();
      at.push_back(time.now() - start);
    }
    return at;
  });
  ASSERT_TRUE(m.time->wait_for_pending(1));
  m.time->advance(2s);
  EXPECT_FALSE(ticker.is_finished());
  m.time->advance(1s);
  // The second timer shows that the first tick's time has been read; moving on earlier could
  // record 5 s instead of 3 s.
  ASSERT_TRUE(m.time->wait_for_pending(1));
  m.time->advance(2s);
  EXPECT_EQ(ticker.join().value(), (std::vector<Duration>{3s, 5s}));
}

TEST(Timeout, EndsABlockedWaitAtTheDeadline) {
  struct Case {
    const char* name;
    std::function<Result<std::string>(Receiver<int>&)> body;
    Duration advance;
    std::optional<std::string> value;
    std::string error;
  };
  const Case cases[] = {
      {"ends in time", [](Receiver<int>&) { return timeout(5s, [] { return std::string("done"); }); }, 0s,
       "done", ""},
      {"blocked wait",
       [](Receiver<int>& rx) { return timeout(5s, [&] { return std::to_string(*rx.recv()); }); }, 5s,
       std::nullopt, "deadline has elapsed"},
      {"the body's own error passes",
       [](Receiver<int>&) {
         return timeout(5s, []() -> Result<std::string> { return fail(ErrorKind::Io, "io"); });
       },
       0s, std::nullopt, "io"},
      {"inner deadline first: the outer body goes on",
       [](Receiver<int>& rx) {
         return timeout(5s, [&]() -> std::string {
           // The inner timeout turns its own expiry into a result, and the outer body, with 4 s
           // left, carries on.
           auto inner = timeout(1s, [&] { return rx.recv(); });
           return "inner: " + inner.error().message();
         });
       },
       1s, "inner: deadline has elapsed", ""},
      {"outer deadline first: the rest of the outer body is skipped",
       [](Receiver<int>& rx) {
         return timeout(1s, [&]() -> std::string {
           // The outer expiry passes through the inner timeout without becoming its result: the
           // stack unwinds to the outer call, which reports it.
           auto inner = timeout(5s, [&] { return rx.recv(); });
           return "not reached";
         });
       },
       1s, std::nullopt, "deadline has elapsed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualRuntime m;
    // tx stays in scope although nothing is sent; without a sender the channel would close and
    // recv() would return at once.
    auto [tx, rx] = channel<int>(1);
    auto task = m.runtime->spawn([&, &rx = rx] { return c.body(rx); });
    if (c.advance > 0s) {
      ASSERT_TRUE(m.time->wait_for_pending(1));
      m.time->advance(c.advance);
    }
    auto result = task.join().value();
    if (c.value) {
      EXPECT_EQ(result.value(), *c.value);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.error);
      if (c.error == "deadline has elapsed") {
        EXPECT_THAT(result, tolvane::test::IsErrorOfKind(ErrorKind::TimedOut));
      }
    }
    // Holds for an expired and for an early end alike: no timeout may leave its timer behind.
    EXPECT_EQ(m.time->pending(), 0u);
  }
}

}  // namespace
}  // namespace tolvane::rt::testing

namespace tolvane::rt::testing {
namespace {

TEST(Timeout, WorksOnThreadsOutsideTasksWithTheSystemClock) {
  auto [tx, rx] = channel<int>(1);
  const Instant start = std::chrono::steady_clock::now();
  auto result = timeout(20ms, [&rx = rx] { return rx.recv(); });
  EXPECT_THAT(result, tolvane::test::IsErrorOfKind(ErrorKind::TimedOut));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
  ASSERT_TRUE(tx.try_send(1));
  EXPECT_EQ(timeout(20ms, [&rx = rx] { return rx.recv(); }).value(), 1)
      << "the deadline is gone with its scope";
}

// On the system clock a wait blocks until its deadlines by itself: each timed wait ends at its own
// deadline, the earliest of several wins, and a later one does not hold up an earlier one.
TEST(SystemClock, TimedWaitsEndAtTheirEarliestDeadline) {
  struct Case {
    const char* name;
    std::function<bool()> wait;  // false: the wait ended the wrong way
  };
  const Case cases[] = {
      {"sleep",
       [] {
         sleep(30ms);
         return true;
       }},
      {"the second tick of an interval",
       [] {
         Interval interval(30ms);
         interval.tick();
         interval.tick();
         return true;
       }},
      {"a tick beside a token nobody cancels",
       [] {
         CancellationToken token;
         Interval interval(30ms);
         interval.tick();
         // The first tick has been taken, so this one is due 30 ms later; nobody cancels the
         // token, which leaves branch 1.
         return select(on_cancel(token), on_tick(interval)) == 1;
       }},
      {"a timeout around a longer sleep", [] { return !timeout(30ms, [] { sleep(kLong); }); }},
      {"a sleep inside a longer timeout", [] { return timeout(kLong, [] { sleep(30ms); }).has_value(); }},
  };
  auto runtime = Runtime::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs as a task so that join_for() can put a limit on a wait that never ends.
    auto task = runtime->spawn([&c] {
      const Instant start = std::chrono::steady_clock::now();
      const bool right = c.wait();
      return std::make_pair(right, std::chrono::steady_clock::now() - start);
    });
    auto outcome = task.join_for(60s);  // generous: a loaded machine
    ASSERT_TRUE(outcome) << "the wait did not end";
    EXPECT_TRUE(outcome->first);
    EXPECT_GE(outcome->second, 30ms);
  }
}

}  // namespace
}  // namespace tolvane::rt::testing
