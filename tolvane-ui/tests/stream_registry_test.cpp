/*
 * Drives a StreamRegistry through starting, cancelling, waiting and restarting, with scripted
 * streams in place of the agent and a manual clock in place of real time. A start needs the
 * previous token cancelled and the previous tasks finished; wait_for_streams_complete collects
 * those tasks and aborts what exceeds its limit. Calls that start or wait run as tasks on the
 * fixture's runtime. The test thread polls with eventually for progress and moves the clock by
 * hand once the expected timers are pending.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/tests/helpers.h"
#include "src/connection/grpc/streams/registry.h"
#include "testing/log_capture.h"
#include "tests/stream_fakes.h"
#include "tracing/tracing.h"

namespace tolvane::connection::testing {
namespace {

using rt::testing::ManualRuntime;
using streams::NotificationBatch;
using streams::StreamKind;
using streams::StreamRegistry;

constexpr char kAlreadyRunning[] =
    "Streams are already running. Cancel the token to stop them, then wait using wait_for_streams_complete.";
constexpr char kStillRunning[] =
    "Stream handles are still running. Use wait_for_streams_complete to wait for them to finish.";

// A pending wake-up on the registry's notify handle, taken without waiting.
bool take_wake_up(rt::Notify& notify) {
  // With a zero limit, notified() succeeds if a wake-up is already stored, and then uses it up.
  return rt::timeout(rt::Duration::zero(), [&] { notify.notified(); }).has_value();
}

// The registry is declared last and so destroyed first, while the scripted streams its openers
// point to and the runtime still exist.
struct Fixture {
  ManualRuntime m;
  ScriptedStreams agent;
  StreamRegistry registry{agent.openers()};

  // No task of this fixture outlives it.
  ~Fixture() {
    // Cancelling ends the tasks that heed the token. The zero limit then aborts the rest without
    // the manual clock having to move, and the last step waits until the runtime has let go of
    // them.
    registry.token().cancel();
    (void)m.runtime->spawn([&] { return registry.wait_for_streams_complete(rt::Duration::zero()); }).join();
    eventually([&] { return m.runtime->live_tasks() == 0; });
  }

  template <class F>
  auto on_runtime(F&& fn) {
    // Blocks the test thread until the task is done, then returns its result.
    return m.runtime->spawn(std::forward<F>(fn)).join().value();
  }
};

TEST(StreamRegistry, ANewRegistryWaitsForNothingAndStartsAtOnce) {
  Fixture f;
  // A cancelled token is the idle state: start_streams refuses while the token is live, so a new
  // registry has to begin with a cancelled one.
  EXPECT_TRUE(f.registry.token().is_cancelled());
  EXPECT_TRUE(f.on_runtime([&] { return f.registry.wait_for_streams_complete(1s); }));
  auto token = f.on_runtime([&] { return f.registry.start_streams(); });
  ASSERT_TRUE(token);
  EXPECT_FALSE(token->is_cancelled());
  EXPECT_TRUE(
      eventually([&] { return f.agent.notifications.opened() == 1 && f.agent.commands.opened() == 1; }));
  EXPECT_TRUE(f.registry.has_task(StreamKind::Notification));
  EXPECT_TRUE(f.registry.has_task(StreamKind::Command));
  // Every task and exit action of one start shares the returned token.
  token->cancel();
  EXPECT_TRUE(f.registry.token().is_cancelled());
  EXPECT_TRUE(f.on_runtime([&] { return f.registry.wait_for_streams_complete(1s); }));
  // The wait has taken the finished tasks out of the registry, not merely watched them end.
  EXPECT_FALSE(f.registry.has_task(StreamKind::Notification));
  EXPECT_FALSE(f.registry.has_task(StreamKind::Command));
}

TEST(StreamRegistry, RefusesToStartWhileRunningOrWhileATaskIsUnfinished) {
  Fixture f;
  // The command opener will sleep for 24 hours of manual time without looking at the token, which
  // leaves one unfinished task after the cancel.
  f.agent.commands.hang_on_open(true);
  auto first = f.on_runtime([&] { return f.registry.start_streams(); });
  ASSERT_TRUE(first);
  ASSERT_TRUE(
      eventually([&] { return f.agent.notifications.opened() == 1 && f.agent.commands.opened() == 1; }));

  auto again = f.on_runtime([&] { return f.registry.start_streams(); });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), kAlreadyRunning);

  first->cancel();  // the notification task ends; the command task ignores the token
  // The token no longer stands in the way, but the command task does. The outcome does not depend
  // on whether the notification task has ended yet.
  auto still = f.on_runtime([&] { return f.registry.start_streams(); });
  ASSERT_FALSE(still);
  EXPECT_EQ(still.error().message(), kStillRunning);
  EXPECT_EQ(f.agent.notifications.opened(), 1) << "a refusal spawns nothing";
  EXPECT_EQ(f.agent.commands.opened(), 1);
  EXPECT_TRUE(f.registry.token().is_cancelled()) << "a refusal changes nothing";
}

TEST(StreamRegistry, AbortsTasksThatOutliveTheLimitAndReportsThem) {
  struct Case {
    bool notification_stuck, command_stuck;
    std::set<std::string> lines;
  };
  const Case cases[] = {
      {false, true, {"  Command: Stream did not exit within timeout"}},
      {true,
       true,
       {"  Command: Stream did not exit within timeout",
        "  Notification: Stream did not exit within timeout"}},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.agent.notifications.hang_on_open(c.notification_stuck);
    f.agent.commands.hang_on_open(c.command_stuck);
    auto token = f.on_runtime([&] { return f.registry.start_streams(); }).value();
    ASSERT_TRUE(
        eventually([&] { return f.agent.notifications.opened() == 1 && f.agent.commands.opened() == 1; }));
    token.cancel();
    // 1 in the first case, 2 in the second. Waiting for that count makes sure that tasks able to
    // leave have left before time moves.
    const size_t stuck = (c.notification_stuck ? 1 : 0) + (c.command_stuck ? 1 : 0);
    ASSERT_TRUE(eventually([&] { return f.m.runtime->live_tasks() == stuck; }));
    const rt::Instant start = f.m.time->now();
    auto waiter = f.m.runtime->spawn([&] {
      auto waited = f.registry.wait_for_streams_complete(1s);
      return std::make_pair(waited, f.m.time->now() - start);
    });
    // The stuck openers' sleeps and the one deadline of the wait.
    ASSERT_TRUE(f.m.time->wait_for_pending(stuck + 1));
    // The deadline has to be registered before this jump: a wait begun after it would count its
    // second from the new time and not end.
    f.m.time->advance(1s);
    auto [waited, took] = waiter.join().value();
    ASSERT_FALSE(waited);
    // Waiting for one task after the other would take 2 s in the second case.
    EXPECT_EQ(took, 1s) << "the waits run side by side";
    const std::string text = waited.error().message();
    ASSERT_EQ(text.rfind("Stream errors occurred:\n", 0), 0u) << text;
    // A set, so the order of the lines is not tested here; the StreamError test fixes it.
    std::set<std::string> lines;
    size_t pos = std::string("Stream errors occurred:\n").size();
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      ASSERT_NE(nl, std::string::npos) << "every line ends with a line feed";
      lines.insert(text.substr(pos, nl - pos));
      pos = nl + 1;
    }
    EXPECT_EQ(lines, c.lines);
    EXPECT_FALSE(f.registry.has_task(StreamKind::Command));
    // Aborted tasks release their exit action without running it; the graceful one ran its own.
    EXPECT_EQ(f.on_runtime([&] { return take_wake_up(*f.registry.notify()); }), !c.notification_stuck);
    EXPECT_TRUE(eventually([&] { return f.m.runtime->live_tasks() == 0; })) << "aborted tasks end";
    // With every task gone the streams start again.
    EXPECT_TRUE(f.on_runtime([&] { return f.registry.start_streams(); }));
    // The stuck openers still hang after this restart; the fixture's destructor aborts them.
    f.registry.token().cancel();
  }
}

TEST(StreamRegistry, AStreamThatEndsStopsTheOtherAndWakesTheBridge) {
  test::LogCapture log;
  Fixture f;
  auto token = f.on_runtime([&] { return f.registry.start_streams(); }).value();
  // The command task should be reading its stream when the token fires, as the last check expects
  // it to log a graceful exit.
  ASSERT_TRUE(eventually([&] { return f.agent.commands.opened() == 1; }));
  // A clean end from the server still counts as an error of that stream. The command task, stopped
  // through the shared token, adds no line to the report.
  f.agent.notifications.end();
  ASSERT_TRUE(f.m.runtime->spawn([&] { f.registry.notify()->notified(); }).join());
  EXPECT_TRUE(token.is_cancelled());
  auto waited = f.on_runtime([&] { return f.registry.wait_for_streams_complete(1s); });
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(), "Stream errors occurred:\n  Notification: Stream closed by server\n");
  EXPECT_TRUE(log.contains(tracing::Level::Info, "command received shutdown signal, exiting gracefully"));
}

TEST(StreamRegistry, SubscribeChecksKindAndMessageType) {
  Fixture f;
  // Subscribing needs no running streams, since the channels belong to the registry and not to its
  // tasks.
  EXPECT_TRUE(f.registry.subscribe<NotificationBatch>(StreamKind::Notification));
  EXPECT_TRUE(f.registry.subscribe<agent::v1::Command>(StreamKind::Command));
  auto wrong = f.registry.subscribe<NotificationBatch>(StreamKind::Command);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(),
            "Stream Command receiver type mismatch - cannot downcast to requested type");
  auto wrong2 = f.registry.subscribe<agent::v1::Command>(StreamKind::Notification);
  ASSERT_FALSE(wrong2);
  EXPECT_EQ(wrong2.error().message(),
            "Stream Notification receiver type mismatch - cannot downcast to requested type");
}

std::vector<std::string> ids(const NotificationBatch& batch) {
  std::vector<std::string> out;
  for (const auto& n : batch)
    out.push_back(n.id);
  return out;
}

TEST(StreamRegistry, QueuedBatchesSurviveARestartAndArriveInOrder) {
  Fixture f;
  auto token = f.on_runtime([&] { return f.registry.start_streams(); }).value();
  f.agent.notifications.push(batch_of({agent_notification("a1"), agent_notification("a2")}));
  f.agent.notifications.push(batch_of({agent_notification("b")}));
  auto receiver = f.registry.subscribe<NotificationBatch>(StreamKind::Notification).value();
  // Both batches have to be in the registry's channel before the cancel. Otherwise they might
  // still sit in the scripted queue and be read after the restart, and the test would pass without
  // showing that queued batches survive.
  ASSERT_TRUE(eventually([&] { return receiver.len() == 2; }));
  token.cancel();
  ASSERT_TRUE(f.on_runtime([&] { return f.registry.wait_for_streams_complete(1s); }));
  // The first token stays cancelled, so the new start hands out another one; the receiver from
  // before the restart keeps working.
  token = f.on_runtime([&] { return f.registry.start_streams(); }).value();
  f.agent.notifications.push(batch_of({agent_notification("c")}));
  ASSERT_TRUE(eventually([&] { return receiver.len() == 3; }));
  std::vector<std::vector<std::string>> got;
  for (int i = 0; i < 3; ++i)
    got.push_back(ids(*receiver.try_recv()));
  EXPECT_EQ(got, (std::vector<std::vector<std::string>>{{"a1", "a2"}, {"b"}, {"c"}}));
  token.cancel();
}

TEST(StreamRegistry, CompetingReceiversShareTheMessagesWithoutCopies) {
  Fixture f;
  auto token = f.on_runtime([&] { return f.registry.start_streams(); }).value();
  auto first = f.registry.subscribe<agent::v1::Command>(StreamKind::Command).value();
  auto second = f.registry.subscribe<agent::v1::Command>(StreamKind::Command).value();
  constexpr int kCount = 200;
  std::atomic<int> taken{0};
  std::vector<std::string> a, b;
  auto drain = [&](rt::Receiver<agent::v1::Command>& rx, std::vector<std::string>& out) {
    return f.m.runtime->spawn([&] {
      // The count is shared, so both tasks stop once 200 messages are out between them, however
      // they are split. An empty try_recv is just a moment without work, not the end.
      while (taken.load() < kCount) {
        auto c = rx.try_recv();
        if (!c) {
          std::this_thread::yield();
          continue;
        }
        out.push_back(std::get<agent::v1::CommandSetTrayTooltip>(c->command).tooltip_text);
        taken.fetch_add(1);
      }
    });
  };
  auto ta = drain(first, a);
  auto tb = drain(second, b);
  for (int i = 0; i < kCount; ++i)
    f.agent.commands.push(tooltip(std::to_string(i)));
  ASSERT_TRUE(ta.join());
  ASSERT_TRUE(tb.join());
  std::set<std::string> all(a.begin(), a.end());
  all.insert(b.begin(), b.end());
  // A total of 200 could also come from one message taken twice and another missing; the count of
  // distinct texts below rules that out.
  EXPECT_EQ(a.size() + b.size(), size_t(kCount)) << "no message delivered twice";
  EXPECT_EQ(all.size(), size_t(kCount)) << "no message lost";
  token.cancel();
}

TEST(StreamRegistry, AFullChannelHoldsTheSenderWhichIsAbortedAfterTheLimit) {
  test::LogCapture log;
  Fixture f;
  auto token = f.on_runtime([&] { return f.registry.start_streams(); }).value();
  // The <= pushes one command more than the channel holds, 1001 for a capacity of 1000; the
  // scripted queue has room for 4096.
  for (size_t i = 0; i <= streams::kChannelCapacity; ++i)
    f.agent.commands.push(tooltip(std::to_string(i)));
  auto receiver = f.registry.subscribe<agent::v1::Command>(StreamKind::Command).value();
  // One task receives and sends in turn, so the last receipt is logged after the command before it
  // was sent: 1001 received, 1000 sent.
  ASSERT_TRUE(
      eventually([&] { return log.count("command received command") == streams::kChannelCapacity + 1; }));
  EXPECT_EQ(receiver.len(), streams::kChannelCapacity) << "the 1001st command waits in its send";
  EXPECT_EQ(log.count("Successfully sent command"), streams::kChannelCapacity);
  token.cancel();
  // Left running: the command task, in its send (it reads its stream itself: no other task).
  ASSERT_TRUE(eventually([&] { return f.m.runtime->live_tasks() == 1; }));
  auto waiter = f.m.runtime->spawn([&] { return f.registry.wait_for_streams_complete(1s); });
  // The single timer is the wait's deadline. The blocked send has none and does not react to the
  // token, so the abort is what ends it.
  ASSERT_TRUE(f.m.time->wait_for_pending(1));
  f.m.time->advance(1s);
  auto waited = waiter.join().value();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error().message(),
            "Stream errors occurred:\n  Command: Stream did not exit within timeout\n");
  EXPECT_FALSE(log.contains("command received shutdown signal, exiting gracefully"));
  EXPECT_EQ(receiver.len(), streams::kChannelCapacity) << "nothing queued is dropped";
  EXPECT_EQ(std::get<agent::v1::CommandSetTrayTooltip>(receiver.try_recv()->command).tooltip_text, "0");
}

TEST(StreamError, DisplayListsEachStreamOnItsOwnLineAndDebugNamesTheField) {
  streams::StreamError report;
  report.insert(StreamKind::Command, Error("first"));
  report.insert(StreamKind::Notification, Error("Stream closed by server"));
  // A second error for the same stream replaces the first one: "first" is gone from the text
  // below.
  report.insert(StreamKind::Command, Error("Stream did not exit within timeout"));
  EXPECT_EQ(report.display(),
            "Stream errors occurred:\n  Command: Stream did not exit within timeout\n  Notification: Stream "
            "closed by "
            "server\n");
  EXPECT_EQ(report.into_error().message(), report.display());
  EXPECT_NE(report.debug().find("StreamError { errors: {"), std::string::npos);
}

}  // namespace
}  // namespace tolvane::connection::testing
