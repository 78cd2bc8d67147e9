/*
 * Checks how a task ends, by a value, an error, an exception or an abort, and what its joiner then
 * sees. Tests that need a blocked task run on a manual clock and wait until the expected number of
 * timers is pending before they abort the task or advance the time. An abort takes effect where
 * the task waits or calls check_abort(); it unwinds the task's stack, and join() then reports
 * Cancelled. Waits supplies the objects the blocking cases wait on and has to outlive the tasks
 * that use it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

#include "runtime/tests/helpers.h"
#include "testing/matchers.h"

namespace tolvane::rt::testing {
namespace {

// Things a task can wait on, none of which becomes ready by itself.
struct Waits {
  // The members keep the sending ends alive: a channel whose last sender is gone closes, and
  // recv() would return an error instead of blocking.
  Waits() {
    auto [s, r] = channel<int>(1);
    tx = s;
    rx = r;
    auto [os, orx] = oneshot<int>();
    once_tx = std::move(os);
    once_rx = std::move(orx);
  }
  Sender<int> tx;
  Receiver<int> rx;
  OneshotSender<int> once_tx;
  OneshotReceiver<int> once_rx;
  CancellationToken token;
  Notify notify;
  Mutex<int> mutex;
  CancellationToken never;
  JoinHandle<void> other;
};

TEST(Abort, StopsTheTaskAtItsWaitAndSkipsTheCodeAfterIt) {
  struct Case {
    const char* wait;
    std::function<void(Waits&)> run;
    size_t timers;  // pending timers once blocked: the timeout's, plus the wait's own
  };
  const Case cases[] = {
      {"sleep", [](Waits&) { sleep(kLong * 2); }, 2},
      {"recv on an empty channel", [](Waits& w) { (void)w.rx.recv(); }, 1},
      {"send on a full channel",
       [](Waits& w) {
         (void)w.tx.send(1);
         (void)w.tx.send(2);
       },
       1},
      {"token", [](Waits& w) { w.token.cancelled(); }, 1},
      {"notify", [](Waits& w) { w.notify.notified(); }, 1},
      {"held mutex",
       [](Waits& w) {
         // The second lock() waits for the guard the same task holds, so nothing in the case
         // itself can free it.
         auto held = w.mutex.lock();
         auto again = w.mutex.lock();
       },
       1},
      {"oneshot", [](Waits& w) { (void)w.once_rx.recv(); }, 1},
      {"second interval tick",
       [](Waits&) {
         Interval interval(kLong * 2);
         // The first tick is due at once and leaves no timer pending; the second one blocks and
         // adds its timer to the timeout's, which makes 2.
         interval.tick();
         interval.tick();
       },
       2},
      {"select",
       [](Waits& w) {
         std::optional<Result<int>> out;
         select(on_cancel(w.token), on_notify(w.notify), on_recv(w.rx, out));
       },
       1},
      {"join of a task that does not end",
       [](Waits& w) {
         // The helper waits on a token without a timeout, so it adds no timer to the expected
         // count.
         w.other = Runtime::current().spawn([&w] { w.never.cancelled(); });
         (void)w.other.join();
       },
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait);
    ManualRuntime m;
    Waits waits;
    std::atomic<bool> after{false};
    std::atomic<bool> unwound{false};
    // The destructor runs on a normal return as well as on unwinding, so unwound proves an orderly
    // abort only together with after staying false.
    struct Unwind {
      std::atomic<bool>* flag;
      ~Unwind() { flag->store(true); }
    };
    auto task = m.runtime->spawn([&] {
      Unwind unwind{&unwound};
      (void)long_timeout([&] { c.run(waits); });
      after = true;
    });
    ASSERT_TRUE(m.time->wait_for_pending(c.timers));
    EXPECT_FALSE(task.is_finished());
    task.abort();
    auto result = task.join();
    ASSERT_THAT(result, tolvane::test::IsErrorOfKind(ErrorKind::Cancelled));
    EXPECT_EQ(result.error().message(), "task " + std::to_string(task.id()) + " was cancelled");
    EXPECT_FALSE(after);
    EXPECT_TRUE(unwound);
    EXPECT_TRUE(task.is_finished());
    EXPECT_EQ(m.time->pending(), 0u) << "the waits' timers are cancelled when the task unwinds";
    waits.never.cancel();  // ends the other task of the join case
    // Only the join case has set this handle. Its task refers to waits, so it must end before
    // waits is destroyed.
    if (waits.other.valid()) {
      EXPECT_TRUE(waits.other.join());
    }
  }
}

TEST(Abort, HasNoEffectOnAFinishedTask) {
  auto runtime = Runtime::create();
  auto task = runtime->spawn([] { return 5; });
  // Polls instead of joining, so that abort() falls between the task's end and its first join().
  while (!task.is_finished()) {
    std::this_thread::sleep_for(1ms);
  }
  task.abort();
  EXPECT_EQ(task.join(), 5);
}

TEST(Join, ReportsHowTheTaskEnded) {
  struct Case {
    const char* name;
    std::function<Result<int>()> body;
    std::optional<int> value;
    ErrorKind kind;
    std::string message;  // "{id}" stands for the task's id
  };
  const Case cases[] = {
      {"value", [] { return Result<int>(3); }, 3, {}, ""},
      {"the task's own error passes through", [] { return Result<int>(fail(ErrorKind::Io, "broken")); },
       std::nullopt, ErrorKind::Io, "broken"},
      {"exception", []() -> Result<int> { throw std::runtime_error("boom"); }, std::nullopt,
       ErrorKind::Internal, "task {id} panicked with message \"boom\""},
      {"exception of no standard type", []() -> Result<int> { throw 42; }, std::nullopt, ErrorKind::Internal,
       "task {id} panicked with message \"unknown exception\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto runtime = Runtime::create();
    auto task = runtime->spawn(c.body);
    auto joined = task.join();
    // join() fails only for a cancelled or panicked task; the task's own error is its value.
    Result<int> result = joined ? *joined : Result<int>(tl::unexpect, joined.error());
    if (c.value) {
      ASSERT_TRUE(result);
      EXPECT_EQ(*result, *c.value);
      continue;
    }
    ASSERT_FALSE(result);
    // The outer result fails for a panic alone. The table can use Internal as the mark of a panic
    // because no body returns that kind itself.
    EXPECT_EQ(bool(joined), c.kind != ErrorKind::Internal);
    std::string expected = c.message;
    // The id is known only after the spawn: for a task with id 7 the text becomes: task 7 panicked
    // with message "boom".
    if (auto at = expected.find("{id}"); at != std::string::npos) {
      expected.replace(at, 4, std::to_string(task.id()));
    }
    EXPECT_THAT(result, tolvane::test::IsErrorOfKind(c.kind));
    EXPECT_EQ(result.error().message(), expected);
  }
}

TEST(JoinFor, GivesUpOnATaskThatDoesNotEndInTimeAndLeavesItToAbort) {
  struct Case {
    Duration task_takes;
    Duration limit;
    bool in_time;
  };
  const Case cases[] = {
      {1s, 2s, true},
      {5s, 1s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.task_takes.count()) + "/" + std::to_string(c.limit.count()));
    ManualRuntime m;
    auto target = m.runtime->spawn([&] {
      sleep(c.task_takes);
      return 7;
    });
    ASSERT_TRUE(m.time->wait_for_pending(1));
    auto waiter = m.runtime->spawn([&] { return target.join_for(c.limit); });
    ASSERT_TRUE(m.time->wait_for_pending(2));
    // Moves to whichever comes first. With 1 s of work and a 2 s limit the task ends in time; with
    // 5 s and 1 s the limit expires while 4 s of sleep remain.
    m.time->advance(std::min(c.task_takes, c.limit));
    auto waited = waiter.join();
    ASSERT_TRUE(waited);
    if (c.in_time) {
      EXPECT_EQ(*waited, 7);
      continue;
    }
    EXPECT_THAT(*waited, tolvane::test::IsErrorOfKind(ErrorKind::TimedOut));
    EXPECT_FALSE(target.is_finished()) << "join_for leaves the task running";
    target.abort();
    auto ended = target.join();
    EXPECT_THAT(ended, tolvane::test::IsErrorOfKind(ErrorKind::Cancelled));
  }
}

// on_join completes with the task's end, whichever other branch the wait also holds, and leaves the
// result for join().
TEST(OnJoin, CompletesWhenTheTaskEndsAndLeavesItsResult) {
  ManualRuntime m;
  Notify other;
  auto target = m.runtime->spawn([] {
    sleep(3s);
    return 7;
  });
  ASSERT_TRUE(m.time->wait_for_pending(1));
  auto waiter = m.runtime->spawn(
      [&] { return long_timeout([&] { return select(on_notify(other), on_join(target)); }); });
  ASSERT_TRUE(m.time->wait_for_pending(2));
  EXPECT_FALSE(waiter.is_finished());
  m.time->advance(3s);
  // select() returns the position of the branch that completed: 1 for on_join as the second
  // argument here, 0 below where it stands alone.
  EXPECT_EQ(waiter.join().value().value(), 1u);
  EXPECT_EQ(target.join().value(), 7);
  // An ended task's branch is ready at once.
  EXPECT_EQ(select(on_join(target)), 0u);
}

TEST(Runtime, TasksRunOnTheirRuntimeAndAreCounted) {
  auto runtime = Runtime::create({"named", nullptr, nullptr});
  EXPECT_EQ(Runtime::current().name(), "default") << "outside tasks";
  CancellationToken release;
  auto task = runtime->spawn([&] {
    // A task spawned from a task lands on the same runtime.
    auto inner = Runtime::current().spawn([] { return Runtime::current().name(); });
    std::string inner_name = inner.join().value();
    release.cancelled();
    return Runtime::current().name() + "/" + inner_name;
  });
  // The task counts while it waits for `release`; the inner task has ended by then or is about to.
  EXPECT_GE(runtime->live_tasks(), 1u);
  release.cancel();
  EXPECT_EQ(task.join().value(), "named/named");
  // Requires a task to leave the count before its join() returns; the inner one was already joined
  // by the outer.
  EXPECT_EQ(runtime->live_tasks(), 0u);
}

TEST(Runtime, ATaskReleasesWhatItCapturedWhenItEnds) {
  auto [tx, rx] = channel<int>(1);
  auto runtime = Runtime::create();
  // The move leaves the closure with the only sender. The closure has to be destroyed by the time
  // join() returns, or the second recv() below would block on a channel still open.
  auto task = runtime->spawn([tx = std::move(tx)]() mutable { return tx.send(1); });
  EXPECT_TRUE(task.join().value());
  // The task held the last sender: once it ended, the channel closed behind the queued message.
  EXPECT_EQ(rx.recv().value(), 1);
  auto closed = rx.recv();
  ASSERT_THAT(closed, tolvane::test::IsErrorOfKind(ErrorKind::Cancelled));
  EXPECT_EQ(closed.error().message(), "channel closed");
}

TEST(Abort, StopsALongComputationAtItsNextCheck) {
  auto runtime = Runtime::create();
  // Serves as a one-time signal that the body is running, so the abort meets the loop and not a
  // task that has yet to start.
  CancellationToken started;
  auto task = runtime->spawn([&] {
    started.cancel();
    for (;;) {
      // The loop contains no wait, so this call is the one place where the abort can take hold;
      // without it join() would block forever.
      check_abort();
      std::this_thread::yield();
    }
  });
  started.cancelled();
  task.abort();
  EXPECT_THAT(task.join(), tolvane::test::IsErrorOfKind(ErrorKind::Cancelled));
  check_abort();  // outside any task: nothing to stop
}

}  // namespace
}  // namespace tolvane::rt::testing
