/*
 * Exercises channels and oneshots across real task threads: blocking on a full queue, order,
 * sharing among receivers, and what either side sees once the other is gone. Where a test needs a
 * task to be blocked first, it runs on manual time and waits for the timer of long_timeout to show
 * up before it acts. Nobody advances that clock, so the timeouts can't expire and a result comes
 * from the channel itself. Handles are often reset or overwritten on purpose, since one forgotten
 * copy would keep its side open.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <set>
#include <string>

#include "runtime/tests/helpers.h"
#include "testing/matchers.h"

namespace tolvane::rt::testing {
namespace {

// With capacity 3, messages 0, 1 and 2 fill the queue, 99 is refused, and the send of 3 blocks.
// Taking 0 makes room, the 3 goes in, and the queue then holds 1, 2, 3. Capacity 1 runs the same
// steps with a single slot.
TEST(Channel, AFullChannelHoldsItsSenderUntilAReceiverTakesAMessage) {
  for (size_t capacity : {1u, 3u}) {
    SCOPED_TRACE(capacity);
    ManualRuntime m;
    auto [tx, rx] = channel<size_t>(capacity);
    EXPECT_EQ(tx.capacity(), capacity);
    for (size_t i = 0; i < capacity; ++i)
      ASSERT_TRUE(tx.try_send(i));
    auto full = tx.try_send(99);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), TrySendError::Full);

    auto sender =
        m.runtime->spawn([&tx = tx, capacity] { return long_timeout([&] { return tx.send(capacity); }); });
    ASSERT_TRUE(m.time->wait_for_pending(1)) << "the send blocks";
    EXPECT_FALSE(sender.is_finished());
    // The message of the blocked sender isn't counted until it has a slot.
    EXPECT_EQ(rx.len(), capacity);

    EXPECT_EQ(rx.recv().value(), 0u);
    EXPECT_TRUE(sender.join().value());
    EXPECT_EQ(rx.len(), capacity) << "the held message went in behind the others";
    for (size_t i = 1; i <= capacity; ++i)
      EXPECT_EQ(rx.try_recv(), i);
    EXPECT_EQ(rx.try_recv(), std::nullopt);
  }
}

TEST(Channel, CompetingReceiversEachGetDistinctMessages) {
  constexpr int kMessages = 2000;
  constexpr int kReceivers = 4;
  auto runtime = Runtime::create();
  // Eight slots for 2000 messages, so the sender can finish only if the receivers keep draining.
  auto [tx, rx] = channel<int>(8);
  std::vector<JoinHandle<std::vector<int>>> receivers;
  for (int i = 0; i < kReceivers; ++i) {
    receivers.push_back(runtime->spawn([rx = rx] {
      // The lambda isn't mutable, which makes its captured rx const; this copy isn't.
      Receiver<int> mine = rx;
      std::vector<int> got;
      // The loop ends on the error that recv returns once the queue is empty and the last sender
      // is gone.
      while (auto message = mine.recv())
        got.push_back(*message);
      return got;
    }));
  }
  rx = Receiver<int>();  // only the receivers' clones remain
  // The task's body takes over the test's sender, and the body is dropped when the task ends. That
  // closes the channel; a sender left in the test would keep the receivers waiting and their joins
  // would hang.
  auto sender = runtime->spawn([tx = std::move(tx)]() mutable {
    for (int i = 0; i < kMessages; ++i) {
      if (!tx.send(i)) return false;
    }
    return true;
  });
  EXPECT_TRUE(sender.join().value());
  std::vector<int> all;
  for (auto& r : receivers) {
    auto got = r.join().value();
    // The split among receivers is left open: one may get 0, 3, 4 and another 1, 2, 5, but each
    // list must rise.
    EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "each receiver sees the queue's order";
    all.insert(all.end(), got.begin(), got.end());
  }
  std::sort(all.begin(), all.end());
  // Comparing with 0 to 1999 in full catches a lost message as well as one delivered twice.
  std::vector<int> expected(kMessages);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(all, expected) << "every message taken exactly once";
}

// Each case closes the channel in its own way while message 1 is queued. Sends of 2 and 3 must
// then fail, and a remaining receiver must still get the 1 before it is told of the end.
TEST(Channel, ClosesWhenOneSideIsGoneOrClosed) {
  struct Case {
    const char* name;
    std::function<void(std::optional<Sender<int>>&, std::optional<Receiver<int>>&)> close;
    bool receiver_left;
  };
  const Case cases[] = {
      {"every sender dropped", [](auto& tx, auto&) { tx.reset(); }, true},
      {"sender closes", [](auto& tx, auto&) { tx->close(); }, true},
      {"receiver closes", [](auto&, auto& rx) { rx->close(); }, true},
      {"every receiver dropped", [](auto&, auto& rx) { rx.reset(); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [s, r] = channel<int>(4);
    std::optional<Sender<int>> tx(s);
    std::optional<Receiver<int>> rx(r);
    // The optionals hold copies, so the originals are emptied; otherwise resetting tx or rx would
    // not drop the last handle of its side.
    s = Sender<int>();
    r = Receiver<int>();
    ASSERT_TRUE(tx->send(1));
    c.close(tx, rx);
    // Empty when the case dropped the sender itself, which leaves only the receiving side to
    // check.
    if (tx) {
      EXPECT_TRUE(tx->is_closed());
      auto sent = tx->send(2);
      ASSERT_THAT(sent, tolvane::test::IsErrorOfKind(ErrorKind::Cancelled));
      EXPECT_EQ(sent.error().message(), "sending into a closed channel");
      EXPECT_EQ(tx->try_send(3).error(), TrySendError::Closed);
    }
    if (c.receiver_left) {
      EXPECT_EQ(rx->recv().value(), 1) << "queued messages are still delivered";
      auto end = rx->recv();
      ASSERT_THAT(end, tolvane::test::IsErrorOfKind(ErrorKind::Cancelled));
      EXPECT_EQ(end.error().message(), "channel closed");
    }
  }
}

TEST(Channel, ABlockedReceiverLearnsOfTheClose) {
  ManualRuntime m;
  auto [tx, rx] = channel<int>(1);
  auto receiver = m.runtime->spawn([&rx = rx] { return long_timeout([&] { return rx.recv(); }); });
  ASSERT_TRUE(m.time->wait_for_pending(1));
  // Drops the only sender while the receiver is blocked, so the close has to wake it; no message
  // arrives to do so.
  tx = Sender<int>();
  auto got = receiver.join().value();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "channel closed");
}

// Covers both orders of send and receive, and the loss of either side.
TEST(Oneshot, DeliversOneValueOrReportsTheDroppedSide) {
  struct Case {
    const char* name;
    bool send;
    bool drop_receiver_first;
    bool receiver_waits_first;
  };
  const Case cases[] = {
      {"value", true, false, false},
      {"value to a waiting receiver", true, false, true},
      {"sender dropped without sending", false, false, false},
      {"sender dropped while the receiver waits", false, false, true},
      {"receiver gone", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualRuntime m;
    auto [s, r] = oneshot<std::string>();
    std::optional<OneshotSender<std::string>> tx(std::move(s));
    std::optional<OneshotReceiver<std::string>> rx(std::move(r));
    if (c.drop_receiver_first) {
      rx.reset();
      // With the receiver gone, send reports failure by returning false, and there is no receiving
      // task to start.
      EXPECT_FALSE(tx->send("lost"));
      continue;
    }
    auto receiver = m.runtime->spawn([&] { return long_timeout([&] { return rx->recv(); }); });
    // In the other cases the receiver may run before or after the send or drop below, and the
    // result must be the same.
    if (c.receiver_waits_first) {
      ASSERT_TRUE(m.time->wait_for_pending(1));
    }
    if (c.send) {
      EXPECT_TRUE(tx->send("hello"));
    } else {
      tx.reset();
    }
    auto got = receiver.join().value();
    if (c.send) {
      EXPECT_EQ(got.value(), "hello");
    } else {
      EXPECT_THAT(got, tolvane::test::IsErrorOfKind(ErrorKind::Cancelled));
    }
  }
}

}  // namespace
}  // namespace tolvane::rt::testing
