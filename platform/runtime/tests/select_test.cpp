/*
 * Tests select over four kinds of branch at once, with the random source scripted so that the
 * outcome is known. The random number gives the branch a pass starts from, and the first ready one
 * from there on, wrapping round, is taken. The tests check that only the taken branch loses its
 * readiness, that a blocked select wakes for whichever branch becomes ready, and that choices
 * spread out when several are. The tasks run on manual time, so ticks come due only when a test
 * advances the clock.
 */
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "runtime/tests/helpers.h"

namespace tolvane::rt::testing {
namespace {

// Four branches in the bridge's style: 0 token, 1 tick, 2 notify, 3 message.
struct Branches {
  // The local handles die with the constructor, which leaves tx as the only sender; emptying it
  // later closes the channel.
  Branches() {
    auto [s, r] = channel<int>(4);
    tx = s;
    rx = r;
  }
  // The returned index is the position in this argument list, and the tests' expected numbers
  // depend on that order.
  size_t select_once(std::optional<Result<int>>& out) {
    return select(on_cancel(token), on_tick(*interval), on_notify(notify), on_recv(rx, out));
  }
  CancellationToken token;
  std::optional<Interval> interval;
  Notify notify;
  Sender<int> tx;
  Receiver<int> rx;
};

// With starts 1, 1, 1, 1 the first select takes the tick. The tick is then spent, so the next goes
// on to the notify, the third to the message, and the fourth wraps round to the token. A cancelled
// token isn't used up, so it is still ready at the end of every case.
TEST(Select, TakesOneReadyBranchAndTheOthersKeepTheirReadiness) {
  struct Case {
    std::vector<uint32_t> starts;     // the random start of each pass
    std::vector<size_t> taken;        // the branch each select takes
    std::array<bool, 4> still_ready;  // afterwards: token, tick, permit, message
  };
  const Case cases[] = {
      {{3, 2, 1, 0}, {3, 2, 1, 0}, {true, false, false, false}},
      {{0, 0, 0}, {0, 0, 0}, {true, true, true, true}},
      {{1, 1, 1, 1}, {1, 2, 3, 0}, {true, false, false, false}},
      {{2, 2}, {2, 3}, {true, true, false, false}},
      {{3, 3}, {3, 0}, {true, true, true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.starts));
    ManualRuntime m(std::make_shared<ScriptedRandom>(c.starts));
    auto task = m.runtime->spawn([&] {
      Branches b;
      b.interval.emplace(1s);  // its first tick is due at once
      b.token.cancel();
      b.notify.notify_one();
      EXPECT_TRUE(b.tx.try_send(7));
      std::vector<size_t> taken;
      for (size_t i = 0; i < c.taken.size(); ++i) {
        std::optional<Result<int>> out;
        taken.push_back(b.select_once(out));
        // The message slot is filled when branch 3 is taken and left empty by the others.
        EXPECT_EQ(out.has_value(), taken.back() == 3);
        if (out) {
          EXPECT_EQ(out->value(), 7);
        }
      }
      // Readiness left: zero-length timeouts succeed only for what is ready now.
      std::array<bool, 4> ready{
          b.token.is_cancelled(),
          bool(timeout(0s, [&] { b.interval->tick(); })),
          bool(timeout(0s, [&] { b.notify.notified(); })),
          b.rx.len() == 1,
      };
      return std::make_pair(taken, ready);
    });
    auto [taken, ready] = task.join().value();
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(ready, c.still_ready);
  }
}

// Nothing is ready when select starts, so it has to block, and the trigger then makes a single
// branch ready. Closing the channel counts as readiness of the message branch, with an error in
// out.
TEST(Select, WakesForTheBranchThatBecomesReady) {
  struct Case {
    const char* name;
    size_t branch;
    std::function<void(Branches&, ManualTime&)> trigger;
  };
  const Case cases[] = {
      {"token", 0, [](Branches& b, ManualTime&) { b.token.cancel(); }},
      {"tick", 1, [](Branches&, ManualTime& time) { time.advance(1s); }},
      {"notify", 2, [](Branches& b, ManualTime&) { b.notify.notify_one(); }},
      {"message", 3, [](Branches& b, ManualTime&) { ASSERT_TRUE(b.tx.try_send(9)); }},
      {"channel closed", 3, [](Branches& b, ManualTime&) { b.tx = Sender<int>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualRuntime m;
    Branches b;
    auto task = m.runtime->spawn([&] {
      b.interval.emplace(1s);
      // Uses up the tick that is due at once, so that the next one lies a second ahead.
      b.interval->tick();
      std::optional<Result<int>> out;
      auto taken = long_timeout([&] { return b.select_once(out); });
      return std::make_pair(taken, out);
    });
    ASSERT_TRUE(m.time->wait_for_pending(2));  // the next tick and the timeout
    c.trigger(b, *m.time);
    auto [taken, out] = task.join().value();
    EXPECT_EQ(taken.value(), c.branch);
    if (c.branch == 3) {
      ASSERT_TRUE(out);
      if (*out) {
        EXPECT_EQ(**out, 9);
      } else {
        EXPECT_EQ(out->error().message(), "channel closed");
      }
    }
    EXPECT_EQ(m.time->pending(), 0u) << "the timers of the branches not taken are cancelled";
  }
}

// Cancelled tokens stay ready, so all three branches are ready in every pass and the index taken
// is simply the random start.
TEST(Select, SpreadsItsChoicesWhenSeveralAreReady) {
  constexpr int kPasses = 3000;
  std::array<CancellationToken, 3> tokens;
  for (auto& t : tokens)
    t.cancel();
  auto count = [&] {
    std::array<int, 3> counts{};
    for (int i = 0; i < kPasses; ++i) {
      ++counts[select(on_cancel(tokens[0]), on_cancel(tokens[1]), on_cancel(tokens[2]))];
    }
    return counts;
  };
  {
    SCOPED_TRACE("scripted random");
    // The script repeats after four draws, so 3000 passes are 750 rounds: 0 and 1 come up 750
    // times each, and 2 twice as often. This holds only if each select draws once.
    ManualRuntime m(std::make_shared<ScriptedRandom>(std::vector<uint32_t>{0, 1, 2, 2}));
    auto counts = m.runtime->spawn(count).join().value();
    EXPECT_EQ(counts, (std::array<int, 3>{750, 750, 1500}));
  }
  {
    SCOPED_TRACE("system random");
    // Called on the test's own thread, which has no task runtime, so the draws come from the
    // system's random source. Each count must exceed 1000 - 300 = 700.
    auto counts = count();  // the default runtime
    for (int n : counts)
      EXPECT_GT(n, kPasses / 3 - 300) << "far off 1000 each (about 11 standard deviations)";
  }
}

}  // namespace
}  // namespace tolvane::rt::testing
