// The bridge, the stream tasks and the forwarders' channels against the fake agent over a real socket:
// start-up, an unreachable agent, a stream the agent closes, a hung health check, and an agent killed and
// restarted while the streams run.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "fake-agent/fake_agent.h"
#include "proto/agent.h"
#include "src/connection/conn.h"
#include "src/connection/grpc/bridge.h"
#include "testing/child.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "tests/stream_fakes.h"
#include "tracing/tracing.h"
#include "windows/platform_root.h"

namespace tolvane::connection::testing {
namespace {

namespace fs = std::filesystem;
using fake_agent::FakeAgent;
using fake_agent::Method;
using fake_agent::Script;
using streams::NotificationBatch;
using streams::StreamKind;

constexpr const char* kPipe = "\\\\.\\pipe\\Velmora\\bridge-itest";
constexpr char kLoop[] = "tolvane_ui_lib::connection::grpc::bridge::run_handlers";
constexpr char kSuccess[] = "Health check success. Restarting streams.";

// Counts this process's threads on Linux, where /proc/self/task holds one directory per thread.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// The production bridge running on a runtime of its own, with a connection cache of its own.
struct Bridge {
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({"bridge", nullptr, nullptr});
  std::unique_ptr<ConnectionManager> connections = std::make_unique<ConnectionManager>(&pipe_connector);
  // create() gets a reference to the connection cache, so connections is declared before bridge
  // and is destroyed after it.
  std::shared_ptr<GrpcBridge> bridge = GrpcBridge::create(*connections);
  rt::CancellationToken shutdown;
  rt::JoinHandle<Status> loop;

  void start() {
    // The task holds its own copies of the bridge pointer and the token. The token copies share
    // one state, so cancelling the member in stop() reaches the loop.
    loop = runtime->spawn([b = bridge, s = shutdown] { return b->run_handlers(s); });
  }
  ~Bridge() { stop(); }
  void stop() {
    shutdown.cancel();
    if (loop.valid()) (void)loop.join();
    // Stream tasks may outlive the loop for a moment, and waiting here lets them finish before the
    // members go. The result is ignored, so a test that cares checks live_tasks() itself.
    eventually([&] { return runtime->live_tasks() == 0; }, std::chrono::seconds(15));
  }
  template <class T>
  rt::Receiver<T> subscribe(StreamKind kind) {
    // The registry is locked inside a task of the bridge's runtime, and the join keeps the
    // captured references valid for as long as the task runs. The first value() unwraps the task's
    // result, the second that of subscribe().
    return runtime->spawn([&] { return bridge->stream_registry.lock()->subscribe<T>(kind); })
        .join()
        .value()
        .value();
  }
};

class BridgeItest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TOLVANE_UI_PIPE", kPipe).unset("TOLVANE_DEMO_MODE_ENABLED");
    // The fake agent listens where this maps the pipe name, and the program gets the same name
    // through the environment, so both ends meet at one socket.
    socket_ = win::pipe_path(kPipe);
  }
  // A Bridge is a local of the test body and is gone by now, so the agent stops after its clients.
  void TearDown() override { agent_.stop(); }

  test::PlatformRoot root_;
  test::ScopedEnv env_;

  std::vector<std::string> loop_lines() const {
    std::vector<std::string> out;
    for (const auto& r : log_.records("tolvane_ui_lib::connection::grpc::bridge")) {
      out.push_back(std::string(tracing::to_string(r.level)) + " " + r.message);
    }
    return out;
  }
  bool streams_open(size_t n = 1) {
    return agent_.wait_for_open_streams(Method::WatchNotifications, n, std::chrono::seconds(10)) &&
           agent_.wait_for_open_streams(Method::WatchCommands, n, std::chrono::seconds(10));
  }

  fs::path socket_;
  FakeAgent agent_;
  test::LogCapture log_;
};

agent::v1::WatchNotificationsResponse wire_batch(std::vector<std::string> ids) {
  agent::v1::WatchNotificationsResponse r;
  for (auto& id : ids)
    r.notifications.push_back(agent_notification(id, 2, 1700000000));
  return r;
}

std::vector<std::string> ids(const NotificationBatch& batch) {
  std::vector<std::string> out;
  for (const auto& n : batch)
    out.push_back(n.id);
  return out;
}

TEST_F(BridgeItest, AReachableAgentGetsBothStreamsEvenWhenItCallsItselfUnhealthy) {
  agent_.set_default(Method::HealthCheck,
                     Script::reply(agent::v1::encode(agent::v1::HealthCheckResponse{"9", false})));
  ASSERT_TRUE(agent_.start(socket_));
  Bridge b;
  // Both subscriptions exist before the loop starts, so a message pushed as soon as the streams
  // are open has a receiver.
  auto notifications = b.subscribe<NotificationBatch>(StreamKind::Notification);
  auto commands = b.subscribe<agent::v1::Command>(StreamKind::Command);
  b.start();
  ASSERT_TRUE(log_.wait_for(kSuccess, std::chrono::seconds(5)));
  ASSERT_TRUE(streams_open());
  EXPECT_EQ(agent_.push(Method::WatchNotifications, agent::v1::encode(wire_batch({"a", "b"}))), 1u);
  EXPECT_EQ(agent_.push(Method::WatchCommands, agent::v1::encode(tooltip("tip"))), 1u);
  auto batch =
      b.runtime
          ->spawn([&] { return rt::timeout(std::chrono::seconds(10), [&] { return notifications.recv(); }); })
          .join()
          .value();
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(ids(*batch), (std::vector<std::string>{"a", "b"}));
  auto command =
      b.runtime->spawn([&] { return rt::timeout(std::chrono::seconds(10), [&] { return commands.recv(); }); })
          .join()
          .value();
  ASSERT_TRUE(command);
  EXPECT_EQ(*command, *tooltip("tip").command);
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));  // two more good checks change nothing
  EXPECT_EQ(loop_lines(), std::vector<std::string>{std::string("INFO ") + kSuccess});
}

TEST_F(BridgeItest, AnAgentNeverReachedLeavesNoLineAndStartsNoStream) {
  Bridge b;
  b.start();
  // With a check every second, 2.5 seconds cover about three ticks, at 0, 1 and 2 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_TRUE(loop_lines().empty());
  EXPECT_EQ(b.runtime->live_tasks(), 1u) << "only the loop";
  // The loop's silence proves little unless a connection was tried. The attempt may show up in
  // either of two places in the log, so their counts are added.
  EXPECT_GE(log_.count(std::string("Failed to connect to tolvane-ui: ")) +
                log_.records("tolvane_ui_lib::connection::conn").size(),
            1u)
      << "the connection tried";
  EXPECT_FALSE(log_.contains("Starting command handler"));
}

TEST_F(BridgeItest, AStreamTheAgentClosesIsReportedAndBothComeBackAtTheNextGoodCheck) {
  ASSERT_TRUE(agent_.start(socket_));
  Bridge b;
  b.start();
  ASSERT_TRUE(streams_open());
  EXPECT_EQ(agent_.close_streams(Method::WatchNotifications), 1u);
  const std::string report =
      "Errors while waiting for streams to complete: Stream errors occurred:\n  Notification: Stream closed "
      "by "
      "server\n";
  ASSERT_TRUE(log_.wait_for(report, std::chrono::seconds(5)));
  // Good checks while the streams run log nothing, so a count of exactly 2 means one start and one
  // restart.
  ASSERT_TRUE(eventually([&] { return log_.count(kSuccess) == 2; }));
  ASSERT_TRUE(streams_open());
  EXPECT_EQ(loop_lines(),
            (std::vector<std::string>{
                std::string("INFO ") + kSuccess,
                "INFO Stream quit detected but healthy state is true. Entering unhealthy state.",
                "ERROR " + report,
                std::string("INFO ") + kSuccess,
            }));
  // The agent closed the notification stream alone; the command stream was ended by the bridge,
  // which restarts the two together.
  EXPECT_TRUE(log_.contains(tracing::Level::Info, "command received shutdown signal, exiting gracefully"));
}

TEST_F(BridgeItest, AHungHealthCheckFailsAfterFiveSecondsAndStopsTheStreams) {
  ASSERT_TRUE(agent_.start(socket_));
  Bridge b;
  b.start();
  ASSERT_TRUE(streams_open());
  agent_.set_default(Method::HealthCheck, Script().hang());
  const auto hung_from = std::chrono::steady_clock::now();
  ASSERT_TRUE(log_.wait_for("Health check failed. Stopping streams", std::chrono::seconds(10)));
  const auto took = std::chrono::steady_clock::now() - hung_from;
  // The check gives up 5 seconds after it begins, and it begins at the next tick. If the script
  // changes 0.3 seconds after a tick, the failure comes at about 5.7 seconds; the bounds leave
  // room on both sides.
  EXPECT_GE(took, std::chrono::seconds(4));
  EXPECT_LE(took, std::chrono::milliseconds(7500));
  ASSERT_TRUE(eventually([&] { return agent_.open_streams(Method::WatchNotifications) == 0; }));
  // The agent answers again: the streams come back.
  agent_.set_default(Method::HealthCheck,
                     Script::reply(agent::v1::encode(agent::v1::HealthCheckResponse{"1", true})));
  ASSERT_TRUE(eventually([&] { return log_.count(kSuccess) == 2; }, std::chrono::seconds(10)));
  EXPECT_TRUE(streams_open());
}

// The fake agent as a process of its own, so that this process's threads are the tray program's only.
class AgentProcess {
 public:
  explicit AgentProcess(fs::path socket) : socket_(std::move(socket)) {}
  ~AgentProcess() { kill(); }
  void start() { EXPECT_THAT(process_.start({FAKE_AGENT_EXE, "--socket", socket_.string()}), test::IsOk()); }
  // SIGKILL gives the agent no chance to remove its socket file, and a leftover file would stand
  // in the way of the next bind. Removing a path that does not exist is no error, so the
  // destructor may call this again.
  void kill() {
    process_.stop(SIGKILL);
    fs::remove(socket_);
  }

 private:
  fs::path socket_;
  test::Child process_;
};

TEST_F(BridgeItest, KillingAndRestartingTheAgentTwentyTimesBringsTheStreamsBackWithoutLeaks) {
  AgentProcess agent(socket_);
  agent.start();
  Bridge b;
  b.start();
  // The log counts run over the whole test, so n is the number of starts in total: 1 before the
  // first kill, round + 1 after the restart in a round.
  auto started = [&](size_t n) {
    return eventually(
        [&] { return log_.count("Starting command handler") >= n && log_.count(kSuccess) >= n; },
        std::chrono::seconds(15));
  };
  ASSERT_TRUE(started(1));
  ASSERT_TRUE(log_.wait_for("Watch stream opened successfully", std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t threads_before = thread_count();
  for (size_t round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    // Read before the kill, because the comparison below has to see a stream opened in this round
    // and not an earlier one.
    const size_t opened = log_.count("Watch stream opened successfully");
    agent.kill();
    // The streams end on the broken connection and the bridge drops to unhealthy: through the stream's
    // exit, or, when a tick comes first (a loaded machine), through the failed health check.
    ASSERT_TRUE(eventually(
        [&] {
          return log_.count("Stream quit detected but healthy state is true. Entering unhealthy state.") +
                     log_.count("Health check failed. Stopping streams") >=
                 round;
        },
        std::chrono::seconds(10)));
    agent.start();
    ASSERT_TRUE(started(round + 1));
    ASSERT_TRUE(eventually([&] { return log_.count("Watch stream opened successfully") > opened; },
                           std::chrono::seconds(10)));
  }
  // One leaked thread per restart would leave 20 more than the baseline. The wait allows for
  // threads that are still ending.
  EXPECT_TRUE(eventually([&] { return thread_count() <= threads_before; }, std::chrono::seconds(10)))
      << "before " << threads_before << ", after " << thread_count();
  // Stopped by hand so that the task count can be read while the runtime still exists; the
  // destructor calls stop() a second time.
  b.stop();
  EXPECT_EQ(b.runtime->live_tasks(), 0u);
}

}  // namespace
}  // namespace tolvane::connection::testing
