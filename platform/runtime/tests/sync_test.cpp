/*
 * Checks how mutexes, cancellation tokens and notifications behave when tasks contend for them. A
 * typical test spawns tasks that block, reads from the number of pending timers on a manual clock
 * that they are waiting, then releases, cancels or notifies and joins the tasks to see who was
 * served. The wait for the timers has to come before the triggering step, or a task might not be
 * queued yet. completed_waits() measures what a Notify has stored by using it up.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "runtime/tests/helpers.h"
#include "testing/matchers.h"

namespace tolvane::rt::testing {
namespace {

TEST(Mutex, WaitersAreServedInArrivalOrder) {
  struct Case {
    int waiters;
    std::optional<int> aborted;  // a waiter that gives up its place
  };
  // The queue must close up around a waiter that leaves from its front, middle or end: with 5
  // waiters and number 2 aborted, the lock goes to 0, 1, 3, 4.
  const Case cases[] = {{5, std::nullopt}, {5, 0}, {5, 2}, {5, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.aborted ? *c.aborted : -1);
    ManualRuntime m;
    Mutex<std::vector<int>> order;
    auto held = order.lock();
    std::vector<JoinHandle<Status>> waiters;
    for (int i = 0; i < c.waiters; ++i) {
      waiters.push_back(m.runtime->spawn([&order, i] {
        // The timer of long_timeout() is what makes a blocked waiter countable: a bare lock() sets
        // none, and wait_for_pending() would not see it.
        return long_timeout([&] {
          auto guard = order.lock();
          guard->push_back(i);
        });
      }));
      // Each waiter is queued before the next one starts.
      ASSERT_TRUE(m.time->wait_for_pending(i + 1));
    }
    EXPECT_EQ(order.try_lock(), std::nullopt) << "no barging past the queue";
    std::vector<int> expected;
    for (int i = 0; i < c.waiters; ++i) {
      if (c.aborted != i) expected.push_back(i);
    }
    if (c.aborted) {
      waiters[*c.aborted].abort();
      // Joined while the lock is still held, so the aborted waiter has ended before the release
      // and cannot be handed the lock.
      EXPECT_THAT(waiters[*c.aborted].join(), tolvane::test::IsErrorOfKind(ErrorKind::Cancelled));
    }
    { auto released = std::move(held); }
    for (int i = 0; i < c.waiters; ++i) {
      if (c.aborted != i) {
        EXPECT_TRUE(waiters[i].join().value());
      }
    }
    auto guard = order.try_lock();
    ASSERT_TRUE(guard) << "free again once every waiter is done";
    EXPECT_EQ(**guard, expected);
  }
}

TEST(CancellationToken, ClonesSeeOneCancellation) {
  for (int canceller = 0; canceller < 3; ++canceller) {
    SCOPED_TRACE(canceller);
    ManualRuntime m;
    CancellationToken original;
    std::vector<CancellationToken> clones{original, original, original};
    std::vector<JoinHandle<Status>> waiters;
    for (int i = 0; i < 3; ++i) {
      // Each task owns a copy of its clone, so a wake-up has to travel through state the copies
      // share, whichever of them is cancelled.
      waiters.push_back(
          m.runtime->spawn([clone = clones[i]] { return long_timeout([&] { clone.cancelled(); }); }));
    }
    ASSERT_TRUE(m.time->wait_for_pending(3));
    EXPECT_FALSE(original.is_cancelled());
    clones[canceller].cancel();
    for (auto& w : waiters)
      EXPECT_TRUE(w.join().value());
    EXPECT_TRUE(original.is_cancelled());
    for (auto& clone : clones)
      EXPECT_TRUE(clone.is_cancelled());
    original.cancel();     // again: no effect
    original.cancelled();  // returns at once once cancelled
    CancellationToken unrelated;
    EXPECT_FALSE(unrelated.is_cancelled());
  }
}

TEST(CancellationToken, ChildTokensFollowTheirParentButNeverLead) {
  enum Who { Parent, Child, Sibling, Grandchild };
  struct Case {
    const char* name;
    Who cancelled;
    bool parent, child, sibling, grandchild;  // cancelled afterwards
  };
  const Case cases[] = {
      {"a parent's cancel reaches its whole tree", Parent, true, true, true, true},
      {"a child's cancel reaches only its own tree", Child, false, true, false, true},
      {"a sibling's cancel stays with the sibling", Sibling, false, false, true, false},
      {"a grandchild's cancel stays with it", Grandchild, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualRuntime m;
    CancellationToken parent;
    CancellationToken child = parent.child_token();
    CancellationToken sibling = parent.child_token();
    CancellationToken grandchild = child.child_token();
    // Indexed by Who, so the order here has to match the enumerators.
    const CancellationToken* tokens[] = {&parent, &child, &sibling, &grandchild};
    // A waiter on the deepest token is woken by a cancel from above.
    auto waiter = m.runtime->spawn([&] { return long_timeout([&] { grandchild.cancelled(); }); });
    ASSERT_TRUE(m.time->wait_for_pending(1));
    tokens[c.cancelled]->cancel();
    EXPECT_EQ(parent.is_cancelled(), c.parent);
    EXPECT_EQ(child.is_cancelled(), c.child);
    EXPECT_EQ(sibling.is_cancelled(), c.sibling);
    EXPECT_EQ(grandchild.is_cancelled(), c.grandchild);
    // In the sibling case nothing has woken the waiter yet; without this cancel its join() would
    // block, as nobody advances the manual clock.
    if (!c.grandchild) grandchild.cancel();
    EXPECT_TRUE(waiter.join().value());
  }
  CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_TRUE(cancelled.child_token().is_cancelled()) << "a child of a cancelled token starts cancelled";
}

TEST(CancellationToken, ChildrenThatAreGoneDoNotPileUp) {
  CancellationToken parent;
  // Outlives the loop's short-lived children, so the cancel at the end shows that clearing out
  // dead entries did not drop a live one.
  CancellationToken kept = parent.child_token();
  for (int i = 0; i < 100000; ++i)
    (void)parent.child_token();
  // What a parent remembers of its children is bounded by those alive, not by all it ever had.
  EXPECT_LE(detail::child_slots(parent), 16u);
  parent.cancel();
  EXPECT_TRUE(kept.is_cancelled());
}

// How many notified() calls of one task complete (each wait gives up after 1 s of manual time).
size_t completed_waits(ManualRuntime& m, Notify& notify, size_t tries) {
  // Stored wake-ups complete their waits at once, then the next wait blocks until the clock moves.
  // With one stored and 3 tries, the first wait completes, the second times out and the result is
  // 1. tries must exceed the number stored: otherwise no wait blocks and no timer stays pending
  // for wait_for_pending() below. Other timers must not be pending on this runtime, as they would
  // be counted too.
  auto counter = m.runtime->spawn([&] {
    size_t done = 0;
    for (size_t i = 0; i < tries; ++i) {
      if (!timeout(1s, [&] { notify.notified(); })) break;
      ++done;
    }
    return done;
  });
  EXPECT_TRUE(m.time->wait_for_pending(1));
  m.time->advance(1s);
  return counter.join().value();
}

TEST(Notify, StoresAtMostOneWakeUp) {
  struct Case {
    int notifies;
    size_t completed;
  };
  const Case cases[] = {{0, 0}, {1, 1}, {3, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notifies);
    ManualRuntime m;
    Notify notify;
    for (int i = 0; i < c.notifies; ++i)
      notify.notify_one();
    EXPECT_EQ(completed_waits(m, notify, 3), c.completed);
  }
}

TEST(Notify, WakesOneWaiterPerNotificationAndStoresNothingThen) {
  for (int notifies : {1, 2}) {
    SCOPED_TRACE(notifies);
    ManualRuntime m;
    Notify notify;
    std::vector<JoinHandle<Status>> waiters;
    for (int i = 0; i < 2; ++i) {
      waiters.push_back(m.runtime->spawn([&] { return timeout(10s, [&] { notify.notified(); }); }));
      ASSERT_TRUE(m.time->wait_for_pending(i + 1));
    }
    for (int i = 0; i < notifies; ++i)
      notify.notify_one();
    // The first in line is woken first; a second notification wakes the second waiter, it is not merged.
    EXPECT_TRUE(waiters[0].join().value());
    if (notifies == 2) {
      EXPECT_TRUE(waiters[1].join().value());
    } else {
      m.time->advance(10s);
      EXPECT_THAT(waiters[1].join().value(), tolvane::test::IsErrorOfKind(ErrorKind::TimedOut));
    }
    EXPECT_EQ(completed_waits(m, notify, 1), 0u) << "a wake-up given to a waiter is not also stored";
  }
}

}  // namespace
}  // namespace tolvane::rt::testing

namespace tolvane::rt::testing {
namespace {

// A waiter aborted just as it is handed the lock or the wake-up must pass it on, or the next waiter
// would wait forever. Whether the abort or the hand-over comes first varies from run to run; either way
// exactly one of the two waiters gets what was given.
TEST(Handover, AWaiterAbortedAsItIsServedPassesItOn) {
  for (int run = 0; run < 50; ++run) {
    SCOPED_TRACE(run);
    ManualRuntime m;
    {
      Mutex<int> mutex;
      auto held = mutex.lock();
      auto first = m.runtime->spawn([&] { return long_timeout([&] { *mutex.lock() += 1; }); });
      ASSERT_TRUE(m.time->wait_for_pending(1));
      auto second = m.runtime->spawn([&] { return long_timeout([&] { *mutex.lock() += 10; }); });
      ASSERT_TRUE(m.time->wait_for_pending(2));
      { auto released = std::move(held); }
      first.abort();
      bool first_ran = bool(first.join());
      // The limit turns a lost hand-over into a test failure instead of an endless join.
      EXPECT_TRUE(second.join_for(10s).value()) << "the lock was handed on";
      // The amounts tell the waiters apart: 11 is 1 + 10 when both got the lock, 10 means that
      // only the second did.
      EXPECT_EQ(**mutex.try_lock(), first_ran ? 11 : 10);
    }
    {
      Notify notify;
      auto first = m.runtime->spawn([&] { return long_timeout([&] { notify.notified(); }); });
      ASSERT_TRUE(m.time->wait_for_pending(1));
      notify.notify_one();
      first.abort();
      bool first_woken = bool(first.join());
      // A zero limit takes a stored wake-up if there is one and otherwise gives up without a real
      // wait.
      bool stored = bool(timeout(0s, [&] { notify.notified(); }));
      // Both true would mean one notification counted twice, both false that it was lost.
      EXPECT_NE(first_woken, stored);
    }
  }
}

}  // namespace
}  // namespace tolvane::rt::testing

namespace tolvane::rt::testing {
namespace {

TEST(Notify, AMoveTakesTheStoredWakeUpAlong) {
  ManualRuntime m;
  Notify first;
  first.notify_one();
  Notify second(std::move(first));
  EXPECT_EQ(completed_waits(m, second, 2), 1u);
  EXPECT_EQ(completed_waits(m, first, 1), 0u) << "the moved-from handle starts afresh";
  first.notify_one();
  EXPECT_EQ(completed_waits(m, first, 2), 1u);
}

TEST(Mutex, HoldsAValueBuiltInPlace) {
  // Declaring the copy constructor, even as deleted, also suppresses the implicit move, so Mutex
  // cannot be given a finished Pinned and has to construct it from the arguments.
  struct Pinned {
    explicit Pinned(int v) : value(v) {}
    Pinned(const Pinned&) = delete;
    Notify notify;
    int value;
  };
  Mutex<Pinned> mutex(std::in_place, 4);
  // The temporary guard lives until the end of the statement, so the lock is free again for the
  // next one.
  mutex.lock()->value += 1;
  EXPECT_EQ(mutex.lock()->value, 5);
}

}  // namespace
}  // namespace tolvane::rt::testing
