/*
 * Runs the notification and command stream tasks against scripted agent streams and checks what
 * reaches the channel, what is logged and how the task ends. A test pushes responses into the
 * agent, receives from the channel pair, then joins the task. The task works on its own runtime,
 * so tests wait for an opened stream or a log line before they act or compare. A task that is
 * still reading has to be stopped through its token before the join, since nothing else ends it.
 */
#include <gtest/gtest.h>

#include <string>

#include "src/connection/grpc/streams/command.h"
#include "src/connection/grpc/streams/notification.h"
#include "testing/log_capture.h"
#include "tests/stream_fakes.h"
#include "tracing/tracing.h"

namespace tolvane::connection::testing {
namespace {

using streams::ChannelPair;
using streams::NotificationBatch;
using streams::OnStreamExit;

constexpr char kNotification[] = "tolvane_ui_lib::connection::grpc::streams::notification";
constexpr char kCommand[] = "tolvane_ui_lib::connection::grpc::streams::command";

// One run of a stream task on its own runtime, with its exit action observable through the notify.
template <class M, class T>
struct Run {
  // Members are destroyed in reverse order, so the runtime goes last, after the task handle and
  // everything the task refers to.
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({"streams", nullptr, nullptr});
  ScriptedStream<M> agent;
  std::shared_ptr<ChannelPair<T>> pair = streams::make_channel_pair<T>();
  rt::CancellationToken token;
  std::shared_ptr<rt::Notify> notify = std::make_shared<rt::Notify>();
  rt::JoinHandle<Status> task;

  // The task reads pair and token through this, so the Run must stay where it is until the task
  // has ended. The lambda is mutable because the exit action is moved out of its capture into the
  // body.
  template <class Body>
  void start(Body body) {
    task = runtime->spawn([this, body, exit = OnStreamExit(token, notify), open = agent.opener()]() mutable {
      return body(pair, token, std::move(exit), open);
    });
  }
  // A zero timeout turns the wait into a poll that yields a value only if the notify was already
  // signalled. Call it after joining the stream task, or the answer depends on timing. The poll is
  // spawned so that it runs on the runtime.
  bool exit_action_ran() {
    return runtime
        ->spawn([&] { return rt::timeout(rt::Duration::zero(), [&] { notify->notified(); }).has_value(); })
        .join()
        .value();
  }
};

using NotificationRun = Run<agent::v1::WatchNotificationsResponse, NotificationBatch>;
using CommandRun = Run<agent::v1::WatchCommandsResponse, agent::v1::Command>;

std::vector<std::string> ids(const NotificationBatch& batch) {
  std::vector<std::string> out;
  for (const auto& n : batch)
    out.push_back(n.id);
  return out;
}

TEST(NotificationStream, ConvertsEachResponseIntoOneBatchAndDropsWhatFailsConversion) {
  struct Case {
    const char* name;
    std::vector<agent::v1::Notification> items;
    std::vector<std::string> sent;
    std::vector<std::string> log;
  };
  // In the second case three items come in and type 7 is refused, so the log counts 3 received and
  // 2 sent, with the survivors in their original order. The id with a quote shows that ids are
  // escaped in the log. An empty or wholly refused response still produces a batch, with no items
  // in it.
  const Case cases[] = {
      {"empty",
       {},
       {},
       {"DEBUG: Received notification message with 0 notifications",
        "DEBUG: Sending 0 notifications to subscribers", "DEBUG: Successfully sent notifications"}},
      {"one of three has an unknown type",
       {agent_notification("a"), agent_notification("b", 7), agent_notification("c\"q", 2)},
       {"a", "c\"q"},
       {"DEBUG: Received notification message with 3 notifications", "DEBUG: Converted notification: \"a\"",
        "ERROR: Failed to convert gRPC notification, error: Unknown notification type: 7",
        "DEBUG: Converted notification: \"c\\\"q\"", "DEBUG: Sending 2 notifications to subscribers",
        "DEBUG: Successfully sent notifications"}},
      {"all fail",
       {agent_notification("x", 9)},
       {},
       {"DEBUG: Received notification message with 1 notifications",
        "ERROR: Failed to convert gRPC notification, error: Unknown notification type: 9",
        "DEBUG: Sending 0 notifications to subscribers", "DEBUG: Successfully sent notifications"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture log;
    NotificationRun run;
    run.start(streams::run_notification_stream);
    // Clearing before the stream is open would let the opening lines slip into the exact
    // comparison below.
    ASSERT_TRUE(log.wait_for("Watch stream opened successfully"));
    log.clear();
    run.agent.push(batch_of(c.items));
    auto batch = run.pair->receiver.recv();
    ASSERT_TRUE(batch);
    EXPECT_EQ(ids(*batch), c.sent);
    // The success line is written after the send, so having the batch in hand does not yet mean
    // the log is complete.
    ASSERT_TRUE(log.wait_for("Successfully sent notifications"));
    std::vector<std::string> lines;
    for (const auto& r : log.records(kNotification))
      lines.push_back(std::string(tracing::to_string(r.level)) + ": " + r.message);
    EXPECT_EQ(lines, c.log);
    run.token.cancel();
    EXPECT_TRUE(run.task.join().value());
  }
}

// How a stream task ends, for both tasks: its result, its log line and whether the exit action ran.
TEST(StreamTasks, EndsAndExitAction) {
  enum class End { Cancel, ServerClosed, StreamFailed, OpenFailed };
  struct Case {
    End end;
    // No value means the task must end with a success status.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {End::Cancel, std::nullopt},
      {End::ServerClosed, "Stream closed by server"},
      {End::StreamFailed, "status: INTERNAL"},
      {End::OpenFailed, "Service was not ready: gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.end));
    test::LogCapture log;
    NotificationRun n;
    CommandRun k;
    // The refusal has to be in place before start, because the task opens the stream as soon as it
    // runs.
    if (c.end == End::OpenFailed) {
      n.agent.refuse_open(Error(*c.error));
      k.agent.refuse_open(Error(*c.error));
    }
    n.start(streams::run_notification_stream);
    k.start(streams::run_command_stream);
    // A refused open never counts as opened, so waiting for it would fail that case.
    if (c.end != End::OpenFailed) {
      ASSERT_TRUE(eventually([&] { return n.agent.opened() == 1 && k.agent.opened() == 1; }));
    }
    switch (c.end) {
      case End::Cancel:
        n.token.cancel();
        k.token.cancel();
        break;
      case End::ServerClosed:
        n.agent.end();
        k.agent.end();
        break;
      case End::StreamFailed:
        n.agent.fail_with(*c.error);
        k.agent.fail_with(*c.error);
        break;
      case End::OpenFailed:
        break;
    }
    for (auto* task : {&n.task, &k.task}) {
      Status outcome = task->join().value();
      if (c.error) {
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().message(), *c.error);
      } else {
        EXPECT_TRUE(outcome);
      }
    }
    // Both tasks are joined by now, so the zero-timeout poll gives a settled answer.
    EXPECT_TRUE(n.exit_action_ran());
    EXPECT_TRUE(k.exit_action_ran());
    // In every case but Cancel the test itself never cancels the token, so a cancelled token here
    // is the task's own doing.
    EXPECT_TRUE(n.token.is_cancelled()) << "the exit action cancels the shared token";
    // Comparing with the case also proves the line is absent when the stream ends for another
    // reason.
    EXPECT_EQ(log.contains(tracing::Level::Info, "notification received shutdown signal, exiting gracefully"),
              c.end == End::Cancel);
    EXPECT_EQ(log.contains(tracing::Level::Info, "command received shutdown signal, exiting gracefully"),
              c.end == End::Cancel);
    EXPECT_TRUE(log.contains(tracing::Level::Debug, "Starting notification handler"));
    EXPECT_TRUE(log.contains(tracing::Level::Info, "Starting command handler"));
  }
}

TEST(CommandStream, ForwardsCommandsUnchangedAndSkipsResponsesWithoutOne) {
  test::LogCapture log;
  CommandRun run;
  run.start(streams::run_command_stream);
  ASSERT_TRUE(eventually([&] { return run.agent.opened() == 1; }));
  agent::v1::WatchCommandsResponse empty_response;  // no `command`
  agent::v1::WatchCommandsResponse unset;           // a Command with no case set
  // A present command with no case set is still forwarded; only a response lacking the field is
  // skipped. Five responses therefore give four commands.
  unset.command = agent::v1::Command{};
  agent::v1::WatchCommandsResponse branding;
  branding.command = agent::v1::Command{agent::v1::CommandSetBrandingMessage{"Managed"}};
  agent::v1::WatchCommandsResponse title;
  title.command = agent::v1::Command{agent::v1::CommandSetTitlebarTitle{"Updates"}};
  for (auto& r : {empty_response, unset, branding, tooltip("tip"), title})
    run.agent.push(r);
  std::vector<agent::v1::Command> got;
  for (int i = 0; i < 4; ++i)
    got.push_back(run.pair->receiver.recv().value());
  EXPECT_EQ(got, (std::vector<agent::v1::Command>{*unset.command, *branding.command, *tooltip("tip").command,
                                                  *title.command}));
  // The last log line may come after the last receive, so the count is awaited before the records
  // are read.
  ASSERT_TRUE(eventually([&] { return log.count("Successfully sent command") == 4; }));
  std::vector<std::string> lines;
  for (const auto& r : log.records(kCommand))
    lines.push_back(std::string(tracing::to_string(r.level)) + ": " + r.message);
  // The response without a command is pushed first and leaves one line, then each of the four
  // forwarded commands leaves a pair.
  std::vector<std::string> expected{"INFO: Starting command handler",
                                    "DEBUG: command received empty command"};
  for (int i = 0; i < 4; ++i) {
    expected.push_back("DEBUG: command received command");
    expected.push_back("DEBUG: Successfully sent command");
  }
  EXPECT_EQ(lines, expected);
  run.token.cancel();
  EXPECT_TRUE(run.task.join().value());
}

TEST(StreamTasks, AFailedSendIsLoggedAndReadingGoesOn) {
  test::LogCapture log;
  NotificationRun n;
  CommandRun k;
  // Closing the receivers before the start makes the first send fail already.
  n.pair->receiver.close();
  k.pair->receiver.close();
  n.start(streams::run_notification_stream);
  k.start(streams::run_command_stream);
  ASSERT_TRUE(eventually([&] { return n.agent.opened() == 1 && k.agent.opened() == 1; }));
  n.agent.push(batch_of({agent_notification("a")}));
  k.agent.push(tooltip("t"));
  ASSERT_TRUE(log.wait_for("Failed to send notifications: sending into a closed channel"));
  ASSERT_TRUE(log.wait_for("Failed to send command: sending into a closed channel"));
  // A second failure can only be logged if the task read on after the first. An empty batch is
  // enough, since it is sent like any other.
  n.agent.push(batch_of({}));
  ASSERT_TRUE(eventually(
      [&] { return log.count("Failed to send notifications: sending into a closed channel") == 2; }));
  EXPECT_FALSE(n.task.is_finished());
  n.token.cancel();
  k.token.cancel();
  EXPECT_TRUE(n.task.join().value());
  EXPECT_TRUE(k.task.join().value());
}

}  // namespace
}  // namespace tolvane::connection::testing
