/*
 * Runs the bridge's health-check loop on a manual clock, with a fake monitor that decides how a
 * check ends and scripted streams that open, hang or end on demand. A test sets the monitor's
 * answer, starts the loop as a task and then alternates two steps: settle() waits in real time
 * until the loop is parked on its timer, and advance() moves the clock to the next tick. That
 * order matters, since the tests compare exact probe counts, times and log lines. The last test
 * puts a bridge into the application state and runs grpc_manager() around it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "runtime/tests/helpers.h"
#include "src/connection/grpc/bridge.h"
#include "src/grpc_manager.h"
#include "src/state.h"
#include "testing/log_capture.h"
#include "tests/stream_fakes.h"
#include "tracing/tracing.h"

namespace tolvane::connection::testing {
namespace {

using rt::testing::ManualRuntime;

constexpr char kBridge[] = "tolvane_ui_lib::connection::grpc::bridge";
constexpr char kLoop[] = "tolvane_ui_lib::connection::grpc::bridge::run_handlers";
constexpr char kSuccess[] = "Health check success. Restarting streams.";

// The bridge on manual time with a scripted agent, its loop running as a task.
struct Fixture {
  ManualRuntime m;
  ScriptedStreams agent;
  std::shared_ptr<FakeMonitor> monitor = std::make_shared<FakeMonitor>();
  std::shared_ptr<GrpcBridge> bridge;
  rt::CancellationToken shutdown;
  rt::JoinHandle<Status> loop;
  test::LogCapture log;

  // A test may bring its own registry, for example one whose streams still count as running;
  // without one, the streams come from agent.
  explicit Fixture(std::optional<streams::StreamRegistry> registry = std::nullopt) {
    bridge = std::make_shared<GrpcBridge>(
        monitor, registry ? std::move(*registry) : streams::StreamRegistry(agent.openers()));
  }
  // Ends the loop and waits for the stream tasks before the members are destroyed, since those
  // tasks may still use agent and monitor.
  ~Fixture() {
    shutdown.cancel();
    if (loop.valid()) (void)loop.join();
    eventually([&] { return m.runtime->live_tasks() == 0; });
  }
  void start() {
    loop = m.runtime->spawn([b = bridge, s = shutdown] { return b->run_handlers(s); });
  }
  // Waits (real time) until the loop has taken `n` probes in all and waits for its next tick.
  void settle(int probes) {
    // The count is a lower limit over the life of the fixture, not a number of new probes. A
    // failed ASSERT here leaves settle() and not the calling test.
    ASSERT_TRUE(eventually([&] { return monitor->finished() >= probes; })) << monitor->finished();
    ASSERT_TRUE(m.time->wait_for_pending(1));
  }
  // Asking for kBridge also returns records of targets below it, so the lines of run_handlers and
  // those of the bridge itself come out in one sequence.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const auto& r : log.records(kBridge)) {
      out.push_back(std::string(tracing::to_string(r.level)) + " " + r.target + ": " + r.message);
    }
    return out;
  }
  bool streams_opened(int times) {
    return eventually(
        [&] { return agent.notifications.opened() == times && agent.commands.opened() == times; });
  }
};

TEST(Bridge, AReachableAgentStartsBothStreamsOnTheFirstTick) {
  Fixture f;
  f.monitor->set_answer([](int) {
    // An agent that calls itself unhealthy is still reachable.
    return Result<agent::v1::HealthCheckResponse>(agent::v1::HealthCheckResponse{"", false});
  });
  f.start();
  ASSERT_TRUE(f.log.wait_for(kSuccess));
  EXPECT_TRUE(f.streams_opened(1));
  f.settle(1);
  EXPECT_TRUE(f.monitor->is_healthy());
  // The first tick comes at once, without an advance; ticks 2 to 4 need one second each.
  for (int tick = 2; tick <= 4; ++tick) {
    f.m.time->advance(1s);
    f.settle(tick);
  }
  EXPECT_EQ(f.lines(), std::vector<std::string>{std::string("INFO ") + kLoop + ": " + kSuccess});
  EXPECT_EQ(f.agent.notifications.opened(), 1) << "good checks while up change nothing";
  // Shutdown: the streams' token is cancelled, the flag cleared, the loop returns success.
  f.shutdown.cancel();
  EXPECT_TRUE(f.loop.join().value());
  EXPECT_FALSE(f.monitor->is_healthy());
  EXPECT_TRUE(f.log.wait_for("notification received shutdown signal, exiting gracefully"));
  EXPECT_TRUE(f.log.wait_for("command received shutdown signal, exiting gracefully"));
}

TEST(Bridge, AnUnreachableAgentIsCheckedEverySecondAndNothingIsLogged) {
  Fixture f;
  f.monitor->answer_error();
  f.start();
  f.settle(1);
  for (int tick = 2; tick <= 5; ++tick) {
    f.m.time->advance(1s);
    f.settle(tick);
  }
  EXPECT_EQ(f.monitor->probes(), 5);
  EXPECT_TRUE(f.lines().empty());
  EXPECT_EQ(f.agent.notifications.opened(), 0);
  EXPECT_EQ(f.agent.commands.opened(), 0);
  EXPECT_EQ(f.m.runtime->live_tasks(), 1u) << "only the loop runs";
}

TEST(Bridge, AStreamClosedByTheAgentIsCollectedAndBothRestartAtTheNextGoodCheck) {
  Fixture f;
  f.monitor->answer_ok();
  f.start();
  ASSERT_TRUE(f.streams_opened(1));
  f.settle(1);
  f.agent.notifications.end();
  ASSERT_TRUE(
      f.log.wait_for("Errors while waiting for streams to complete: Stream errors occurred:\n"
                     "  Notification: Stream closed by server\n"));
  EXPECT_FALSE(f.monitor->is_healthy());
  // No new probe is expected: the count is 1 already, and the call serves to wait until the loop
  // has set its timer again before the clock moves.
  f.settle(1);
  f.m.time->advance(1s);
  ASSERT_TRUE(f.streams_opened(2));
  f.settle(2);
  EXPECT_EQ(f.lines(), (std::vector<std::string>{
                           std::string("INFO ") + kLoop + ": " + kSuccess,
                           std::string("INFO ") + kLoop +
                               ": Stream quit detected but healthy state is true. Entering unhealthy state.",
                           std::string("ERROR ") + kLoop +
                               ": Errors while waiting for streams to complete: Stream errors occurred:\n"
                               "  Notification: Stream closed by server\n",
                           std::string("INFO ") + kLoop + ": " + kSuccess,
                       }));
  EXPECT_TRUE(f.monitor->is_healthy());
}

TEST(Bridge, AFailedCheckStopsTheStreamsWithinASecondAbortingOneThatIgnoresItsToken) {
  Fixture f;
  f.monitor->answer_ok();
  f.agent.commands.hang_on_open(true);  // still connecting: it never looks at its token
  f.start();
  ASSERT_TRUE(f.streams_opened(1));
  f.settle(1);
  f.monitor->answer_error();
  // One second ahead of the clock, because the failing check runs after the next advance.
  const rt::Instant failed_at = f.m.time->now() + 1s;
  f.m.time->advance(1s);
  ASSERT_TRUE(f.log.wait_for("Health check failed. Stopping streams"));
  ASSERT_TRUE(f.log.wait_for("notification received shutdown signal, exiting gracefully"));
  // Left: the loop and the stuck command task (its sleep and the wait's deadline are pending).
  ASSERT_TRUE(eventually([&] { return f.m.runtime->live_tasks() == 2; }));
  ASSERT_TRUE(f.m.time->wait_for_pending(2));
  // The wait for the streams has a limit of one second. This advance reaches it, and the command
  // task, which hangs in its open call, is given up and aborted.
  f.m.time->advance(1s);
  ASSERT_TRUE(
      f.log.wait_for("Error while stopping streams: Stream errors occurred:\n"
                     "  Command: Stream did not exit within timeout\n"));
  EXPECT_EQ(f.m.time->now() - failed_at, 1s);
  EXPECT_TRUE(eventually([&] { return f.m.runtime->live_tasks() == 1; })) << "the stuck task was aborted";
  EXPECT_TRUE(eventually([&] { return !f.monitor->is_healthy(); }));
  auto lines = f.lines();
  // The success at the start, the failed check, and the stop that timed out. The last one has the
  // target kBridge instead of kLoop.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1], std::string("INFO ") + kLoop + ": Health check failed. Stopping streams");
  EXPECT_EQ(lines[2],
            std::string("ERROR ") + kBridge +
                ": Error while stopping streams: Stream errors occurred:\n  Command: Stream did not exit "
                "within timeout\n");
  // Further failed checks do nothing; the next good one restarts both streams.
  f.settle(2);
  f.m.time->advance(1s);
  f.settle(3);
  // Failed checks while the streams are already down add no line.
  EXPECT_EQ(f.lines().size(), 3u);
  f.agent.commands.hang_on_open(false);
  f.monitor->answer_ok();
  f.m.time->advance(1s);
  EXPECT_TRUE(f.streams_opened(2));
}

TEST(Bridge, TicksMissedDuringASlowPassCompleteBackToBack) {
  Fixture f;
  const rt::Instant start = f.m.time->now();
  // Probes count from 0, so probe 1 is the second one. It starts at 1s and ends at 3.5s; the ticks
  // due at 2s and 3s then run at once, both at 3.5s, and the next is back on schedule at 4s.
  f.monitor->set_answer([](int probe) -> Result<agent::v1::HealthCheckResponse> {
    if (probe == 1) rt::sleep(2500ms);
    return agent::v1::HealthCheckResponse{"1", true};
  });
  f.start();
  f.settle(1);
  f.m.time->advance(1s);
  ASSERT_TRUE(f.m.time->wait_for_pending(1));  // the slow probe's sleep
  f.m.time->advance(2500ms);
  f.settle(4);
  f.m.time->advance(500ms);
  f.settle(5);
  std::vector<rt::Duration> at;
  for (auto t : f.monitor->times())
    at.push_back(t - start);
  EXPECT_EQ(at, (std::vector<rt::Duration>{0s, 1s, 3500ms, 3500ms, 4s}));
}

TEST(Bridge, AHungProbeCountsAsAFailedCheckAfterFiveSeconds) {
  Fixture f;
  f.monitor->answer_ok();
  f.start();
  ASSERT_TRUE(f.streams_opened(1));
  f.settle(1);
  f.monitor->set_answer([](int) -> Result<agent::v1::HealthCheckResponse> {
    rt::CancellationToken never;
    never.cancelled();  // an agent that takes the call and never answers
    return agent::v1::HealthCheckResponse{};
  });
  f.m.time->advance(1s);
  // probes() already counts a check that has begun, while settle() waits for finished ones. The
  // second check hangs, so settle(2) would wait in vain here.
  ASSERT_TRUE(eventually([&] { return f.monitor->probes() == 2; }));
  ASSERT_TRUE(f.m.time->wait_for_pending(1));  // the probe's deadline
  f.monitor->answer_error();                   // the checks after this one fail at once
  // Stops one millisecond short of the 5 second limit. The short real pause gives a log line that
  // came too early time to show up.
  f.m.time->advance(4999ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(f.log.contains("Health check failed. Stopping streams"));
  f.m.time->advance(1ms);
  ASSERT_TRUE(f.log.wait_for("Health check failed. Stopping streams"));
  EXPECT_TRUE(eventually([&] { return !f.monitor->is_healthy(); }));
}

TEST(Bridge, ARefusedStartIsLoggedAndTriedAgainAtTheNextTick) {
  ScriptedStreams other;
  other.notifications.hang_on_open(true);
  other.commands.hang_on_open(true);
  streams::StreamRegistry registry(other.openers());
  // Tasks gone but the token live, under a token the bridge does not know: its stop cannot cancel it.
  auto runtime = rt::Runtime::create();
  auto token = runtime->spawn([&] { return registry.start_streams(); }).join().value();
  ASSERT_TRUE(token);
  ASSERT_TRUE(eventually([&] { return other.notifications.opened() == 1 && other.commands.opened() == 1; }));
  // A wait of zero length gives up at once and reports failure, which leaves the registry with its
  // tasks gone and its token uncancelled.
  EXPECT_FALSE(runtime->spawn([&] { return registry.wait_for_streams_complete(rt::Duration::zero()); })
                   .join()
                   .value());
  // The registry moves into the bridge but its openers still lead to other, which is declared
  // first and so outlives the fixture.
  Fixture f(std::move(registry));
  f.monitor->answer_ok();
  f.start();
  f.settle(1);
  f.m.time->advance(1s);
  f.settle(2);
  const std::string refused =
      std::string("ERROR ") + kLoop +
      ": Could not restart streams after health check succeeded: Streams are already running. "
      "Cancel the token to stop them, then wait using wait_for_streams_complete.";
  // A refused start leaves the healthy flag unset, so the next good check counts as a recovery
  // again: two ticks, two pairs of lines.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{std::string("INFO ") + kLoop + ": " + kSuccess, refused,
                                                 std::string("INFO ") + kLoop + ": " + kSuccess, refused}));
  EXPECT_FALSE(f.monitor->is_healthy());
  token->cancel();
}

TEST(GrpcManager, StoresItsTokenAndLogsHowTheLoopEnded) {
  test::LogCapture log;
  ManualRuntime m;
  ScriptedStreams agent;
  auto monitor = std::make_shared<FakeMonitor>();
  lib::AppState state(std::make_shared<GrpcBridge>(monitor, streams::StreamRegistry(agent.openers())));
  auto manager = m.runtime->spawn([&] { lib::grpc_manager(state); });
  std::optional<rt::CancellationToken> token;
  // The manager stores its token at some point after it is spawned, so the test asks repeatedly
  // and takes a copy. The lock is taken inside a task of the runtime.
  ASSERT_TRUE(eventually([&] {
    token = m.runtime->spawn([&] { return *state.manager_token.lock(); }).join().value();
    return token.has_value();
  }));
  // Checked before the cancel: the line must come from the end of the loop and not from its start.
  EXPECT_FALSE(log.contains("gRPC manager completed successfully"));
  token->cancel();
  ASSERT_TRUE(manager.join());
  auto records = log.records();
  auto it = std::find_if(records.begin(), records.end(), [](const tracing::Record& r) {
    return r.message == "gRPC manager completed successfully";
  });
  ASSERT_NE(it, records.end());
  EXPECT_EQ(it->target, "tolvane_ui_lib");
  EXPECT_EQ(it->level, tracing::Level::Info);
}

}  // namespace
}  // namespace tolvane::connection::testing
