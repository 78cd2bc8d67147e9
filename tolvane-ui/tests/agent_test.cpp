/*
 * Tests the forwarders that carry notifications, commands and health results to the page as
 * events, with no agent or socket involved. A test feeds a stream handler's channel or supplies a
 * fake health call, and a RecordingSink plays the page. The forwarders run as runtime tasks and
 * share an AppState, in which a notification batch is stored after its emit succeeds but a health
 * result before its emit. Tests therefore poll for a result before checking it, and the timed
 * health tests move a manual clock only once a sleep is pending. The last test reads the
 * process-wide AppState and needs it untouched by others.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "runtime/tests/helpers.h"
#include "src/connection/agent.h"
#include "src/event/filters.h"
#include "src/state.h"
#include "testing/log_capture.h"
#include "tests/stream_fakes.h"
#include "tracing/tracing.h"

namespace tolvane::connection::testing {
namespace {

using rt::testing::ManualRuntime;
using streams::NotificationBatch;

// The log target of the forwarders, used to pick their messages out of the capture.
constexpr char kAgent[] = "tolvane_ui_lib::connection::agent";

// Records every event; an event name listed in `fail_on` fails instead. `before_emit` runs first.
class RecordingSink final : public EventSink {
 public:
  // The hook runs before the lock is taken, so it may read other shared state or the sink itself.
  // A failing event returns before it is recorded, so size() counts successful emits only. The
  // payload is kept as text in its original key order, which lets tests compare whole strings.
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (before_emit) before_emit(event);
    std::lock_guard lock(m_);
    if (fail_on == event) return fail("the page is gone");
    events_.emplace_back(std::string(event), payload.dump());
    return {};
  }
  // Returns a copy, so a caller can index the events while a forwarder goes on adding to them.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(m_);
    return events_;
  }
  // Takes no lock of its own: events() locks the mutex, which is not recursive.
  size_t size() const { return events().size(); }
  std::string fail_on;
  std::function<void(std::string_view)> before_emit;

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// AppState over handlers whose channels the test feeds directly.
struct Fixture {
  // The timed tests replace this with their manual runtime, so that the destructor and the two
  // readers below use the one their task runs on.
  std::shared_ptr<rt::Runtime> runtime = rt::Runtime::create({"framework", nullptr, nullptr});
  // These two pointers do not own anything. The handlers belong to the registry inside state and
  // are valid only as long as it is.
  streams::NotificationStreamHandler* notifications = nullptr;
  streams::CommandStreamHandler* commands = nullptr;
  std::unique_ptr<lib::AppState> state;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  test::LogCapture log;

  Fixture() {
    auto n = std::make_unique<streams::NotificationStreamHandler>(nullptr);
    auto c = std::make_unique<streams::CommandStreamHandler>(nullptr);
    // The addresses must be taken before the moves below empty n and c; the handlers themselves
    // stay where they are on the heap.
    notifications = n.get();
    commands = c.get();
    state = std::make_unique<lib::AppState>(std::make_shared<GrpcBridge>(
        std::make_shared<FakeMonitor>(), streams::StreamRegistry(std::move(n), std::move(c))));
  }
  ~Fixture() {
    // The forwarder tasks hold references to the state and to objects of the test, so the fixture
    // waits for them before its members go. A test has to end its tasks first, by abort or by a
    // failing emit, or this wait cannot succeed.
    eventually([&] { return runtime->live_tasks() == 0; });
  }
  // Locks inside a runtime task and returns a copy, so no lock is held once the caller has the
  // value.
  std::vector<event::Notification> latest() {
    return runtime->spawn([&] { return *state->latest_notifications.lock(); }).join().value();
  }
  event::AgentHealth health() {
    return runtime->spawn([&] { return *state->latest_health.lock(); }).join().value();
  }
};

// Only the id, deadline and packages vary, so differences in an emitted order come from these.
event::Notification page_notification(std::string id, int64_t deadline, std::vector<std::string> packages) {
  event::Notification n;
  n.id = std::move(id);
  n.title = event::NotificationTitle::RestartRequired;
  n.status = event::NotificationStatus::Pending;
  n.deadline_at = deadline;
  for (auto& p : packages)
    n.packages.push_back({p, "1", false});
  return n;
}

// Runs the real filter with focus mode reported as off and the time fixed at 1000 seconds after
// the epoch, so results depend on neither the machine's settings nor its clock.
FocusFilter focus_off() {
  return [](std::vector<event::Notification> batch) {
    return event::apply_focus_filter(
        std::move(batch), [] { return Result<bool>(false); },
        [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1000)); });
  };
}

TEST(ForwardNotifications, EmitsTheOrderedBatchAndStoresItAsReceived) {
  Fixture f;
  auto task = f.runtime->spawn([&] { return forward_notifications(f.sink, *f.state, focus_off()); });
  // Deliberately out of order: the later deadline comes first, and neither package list is sorted.
  // The event must have 5000 before 9000 and Alpha before zeta, while the stored batch must equal
  // this one.
  NotificationBatch wire{page_notification("late", 9000, {"zeta", "Alpha"}),
                         page_notification("early", 5000, {"b", "a"})};
  ASSERT_TRUE(f.notifications->channel->sender.send(wire));
  ASSERT_TRUE(eventually([&] { return f.sink->size() == 1; }));
  auto [name, payload] = f.sink->events()[0];
  EXPECT_EQ(name, "notification");
  auto json = nlohmann::ordered_json::parse(payload);
  EXPECT_EQ(json["notifications"][0]["id"], "early");
  EXPECT_EQ(json["notifications"][1]["id"], "late");
  EXPECT_EQ(json["notifications"][1]["packages"][0]["name"], "Alpha");
  EXPECT_EQ(json["should_display_reminder"], true);
  // The batch is stored after the emit, so seeing the event does not yet mean that the state is up
  // to date.
  ASSERT_TRUE(eventually([&] { return f.latest() == wire; }))
      << "stored in the agent's order, packages unsorted";
  EXPECT_TRUE(
      f.log.contains(tracing::Level::Info, "forward_notifications received 2 notifications from channel"));
  auto records = f.log.records();
  auto start = std::find_if(records.begin(), records.end(),
                            [](auto& r) { return r.message == "forward_notifications task starting"; });
  ASSERT_NE(start, records.end());
  // The starting line is logged under the parent target, so it is looked up among all records
  // rather than through kAgent.
  EXPECT_EQ(start->target, "tolvane_ui_lib");
  EXPECT_EQ(f.log.messages(kAgent).front(), "Forwarding notifications");

  // An empty batch is still an event, and replaces what was stored.
  ASSERT_TRUE(f.notifications->channel->sender.send({}));
  ASSERT_TRUE(eventually([&] { return f.sink->size() == 2; }));
  EXPECT_EQ(f.sink->events()[1].second, R"({"notifications":[],"should_display_reminder":true})");
  EXPECT_TRUE(f.log.contains(
      tracing::Level::Info,
      "Emitting notifications: EmitNotifications { notifications: [], should_display_reminder: "
      "true }"));
  ASSERT_TRUE(eventually([&] { return f.latest().empty(); }));
  // The forwarder would otherwise go on waiting for batches, and the fixture's destructor waits
  // for it to end.
  task.abort();
}

TEST(ForwardNotifications, AFailedEmitEndsOnlyThatForwarderAndKeepsThePreviousBatch) {
  Fixture f;
  auto notifications = f.runtime->spawn([&] { return forward_notifications(f.sink, *f.state, focus_off()); });
  auto commands = f.runtime->spawn([&] { return forward_commands(f.sink, *f.state); });
  NotificationBatch first{page_notification("a", 100, {})};
  ASSERT_TRUE(f.notifications->channel->sender.send(first));
  // Waits for the stored batch, not just the event: once it is there, the first round is over and
  // the failure set next can only hit the second batch.
  ASSERT_TRUE(eventually([&] { return f.latest() == first; }));
  f.sink->fail_on = "notification";
  ASSERT_TRUE(f.notifications->channel->sender.send({page_notification("b", 100, {})}));
  // join gives the forwarder's own result, here the sink's error that ended it.
  auto ended = notifications.join().value();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "the page is gone");
  // The batch "b" was never emitted, so it must not replace "a" in the state.
  EXPECT_EQ(f.latest(), first);
  // The command forwarder goes on.
  ASSERT_TRUE(f.commands->channel->sender.send(*tooltip("still here").command));
  // The failed emit recorded nothing, so the two events are the first batch and this tooltip.
  ASSERT_TRUE(eventually([&] { return f.sink->size() == 2; }));
  EXPECT_EQ(f.sink->events()[1], (std::pair<std::string, std::string>{"set-tray-tooltip", "\"still here\""}));
  commands.abort();
}

TEST(ForwardCommands, EmitsOneEventPerCommandAndSkipsOneWithoutACase) {
  Fixture f;
  auto task = f.runtime->spawn([&] { return forward_commands(f.sink, *f.state); });
  using agent::v1::Command;
  // Five commands, of which the second has no case, so four events are expected. The empty tooltip
  // does count: an empty text is a value, unlike a missing case.
  for (const Command& c :
       {Command{agent::v1::CommandSetBrandingMessage{"Managed by IT"}}, Command{},
        Command{agent::v1::CommandSetTrayTooltip{""}}, Command{agent::v1::CommandSetTitlebarTitle{"T1"}},
        Command{agent::v1::CommandSetTitlebarTitle{"T2"}}}) {
    ASSERT_TRUE(f.commands->channel->sender.send(c));
  }
  ASSERT_TRUE(eventually([&] { return f.sink->size() == 4; }));
  // Each payload is a bare JSON string, hence the inner quotes, and the empty tooltip becomes a
  // pair of quotes.
  EXPECT_EQ(f.sink->events(), (std::vector<std::pair<std::string, std::string>>{
                                  {"set-branding-message", "\"Managed by IT\""},
                                  {"set-tray-tooltip", "\"\""},
                                  {"set-titlebar-title", "\"T1\""},
                                  {"set-titlebar-title", "\"T2\""},
                              }));
  // Six messages: the starting line and one for each of the five commands. The command without a
  // case is logged in its turn and does not stop the ones after it.
  EXPECT_EQ(f.log.messages(kAgent),
            (std::vector<std::string>{"Forwarding commands", "Emitting branding command: Managed by IT",
                                      "Received empty command from commands stream. (Error converting type)",
                                      "Emitting tooltip command: ", "Emitting titlebar title command: T1",
                                      "Emitting titlebar title command: T2"}));
  EXPECT_TRUE(f.log.contains(tracing::Level::Error,
                             "Received empty command from commands stream. (Error converting type)"));
  f.sink->fail_on = "set-tray-tooltip";
  ASSERT_TRUE(f.commands->channel->sender.send(*tooltip("x").command));
  auto ended = task.join().value();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "the page is gone");
}

TEST(EventName, NamesTheEventOfEachCommandKind) {
  EXPECT_EQ(event_name(CommandKind::BrandingMessage), "set-branding-message");
  EXPECT_EQ(event_name(CommandKind::TrayTooltip), "set-tray-tooltip");
  EXPECT_EQ(event_name(CommandKind::TitlebarTitle), "set-titlebar-title");
}

TEST(ForwardHealth, ChecksTwiceAtOnceThenEveryFiveSecondsStoringBeforeEmitting) {
  ManualRuntime m;
  Fixture f;
  // The fixture must use the manual runtime too; otherwise its destructor would watch a runtime
  // with no tasks and not wait for this one.
  f.runtime = m.runtime;
  std::atomic<int> calls{0};
  std::vector<rt::Duration> at;
  const rt::Instant start = m.time->now();
  // The outer function makes the connection, and the function it returns performs one check and
  // notes the manual time at which it started.
  HealthConnect connect = [&]() -> Result<HealthCall> {
    return HealthCall([&]() -> Result<agent::v1::HealthCheckResponse> {
      at.push_back(rt::Runtime::current().time().now() - start);
      // fetch_add returns the old count, so the third check fails, the one at 5 s.
      if (calls.fetch_add(1) == 2) return fail("status: UNAVAILABLE, message: \"gone\"");
      return agent::v1::HealthCheckResponse{"2.0", false};
    });
  };
  std::vector<event::AgentHealth> stored_at_emit;
  // Copies the stored health just before each emit, which shows that storing comes first. The hook
  // also runs for an emit that is going to fail.
  f.sink->before_emit = [&](std::string_view) { stored_at_emit.push_back(*f.state->latest_health.lock()); };
  auto task = m.runtime->spawn([&] { return forward_health(f.sink, *f.state, connect); });
  ASSERT_TRUE(eventually([&] { return f.sink->size() == 2; }));
  // The forwarder must already be sleeping on its next tick before the clock moves, or the advance
  // would not wake it at the expected time.
  ASSERT_TRUE(m.time->wait_for_pending(1));
  m.time->advance(5s);
  ASSERT_TRUE(eventually([&] { return f.sink->size() == 3; }));
  ASSERT_TRUE(m.time->wait_for_pending(1));
  // Set while the forwarder sleeps, so the first emit it can hit is the one at 10 s.
  f.sink->fail_on = "health";
  m.time->advance(5s);
  auto ended = task.join().value();
  ASSERT_FALSE(ended);
  // One check at the start and one from the first tick, both at 0 s, then one every 5 s. The
  // failed check at 5 s does not end the loop; the failed emit at 10 s does.
  EXPECT_EQ(at, (std::vector<rt::Duration>{0s, 0s, 5s, 10s}));
  // An answer of "not healthy" is still a successful check: the version is kept and the error is
  // null. A failed check gives the version "Unknown" and the error text.
  const std::string good = R"({"healthy":false,"version":"2.0","error":null})";
  const std::string bad =
      R"({"healthy":false,"version":"Unknown","error":"status: UNAVAILABLE, message: \"gone\""})";
  EXPECT_EQ(f.sink->events(), (std::vector<std::pair<std::string, std::string>>{
                                  {"health", good}, {"health", good}, {"health", bad}}));
  // Four stores against three recorded events: the last emit was refused after its result had been
  // stored.
  ASSERT_EQ(stored_at_emit.size(), 4u);
  EXPECT_EQ(stored_at_emit[2].error, std::optional<std::string>("status: UNAVAILABLE, message: \"gone\""));
  EXPECT_EQ(stored_at_emit[3], (event::AgentHealth{false, "2.0", std::nullopt}))
      << "stored even when the emit fails";
  EXPECT_TRUE(
      f.log.contains(tracing::Level::Error, "Failed to get health: status: UNAVAILABLE, message: \"gone\""));
}

TEST(ForwardHealth, ChecksMissedDuringASlowCheckRunAtOnceThenTheScheduleHolds) {
  ManualRuntime m;
  Fixture f;
  f.runtime = m.runtime;
  std::vector<rt::Duration> at;
  const rt::Instant start = m.time->now();
  HealthConnect connect = [&]() -> Result<HealthCall> {
    return HealthCall([&]() -> Result<agent::v1::HealthCheckResponse> {
      at.push_back(rt::Runtime::current().time().now() - start);
      // The size includes the check just noted, so the second check is the slow one. It lasts from
      // 0 to 12 s and so runs past the ticks at 5 and 10 s.
      if (at.size() == 2) rt::sleep(12s);  // the check started by the first tick
      return agent::v1::HealthCheckResponse{"1", true};
    });
  };
  auto task = m.runtime->spawn([&] { return forward_health(f.sink, *f.state, connect); });
  ASSERT_TRUE(m.time->wait_for_pending(1));  // the slow check
  m.time->advance(12s);
  // The four events are the check at the start, the slow one when it finishes at 12 s, and the two
  // missed ticks made up at once.
  ASSERT_TRUE(eventually([&] { return f.sink->size() == 4; }));
  ASSERT_TRUE(m.time->wait_for_pending(1));  // waiting for the tick at 15 s
  f.sink->fail_on = "health";
  m.time->advance(3s);
  ASSERT_FALSE(task.join().value());
  // These are start times, so the slow check appears as 0 s. After the two late checks at 12 s the
  // next one is at 15 s, not 17 s: the schedule still counts from the start.
  EXPECT_EQ(at, (std::vector<rt::Duration>{0s, 0s, 12s, 12s, 15s}));
}

// A failure to connect ends the forwarder with that same error, unlike a failed check, which is
// reported to the page and followed by the next one.
TEST(ForwardHealth, AnAgentUnreachableAtTheStartEndsItWithoutAnEvent) {
  Fixture f;
  HealthConnect connect = []() -> Result<HealthCall> {
    return fail("Demo mode is enabled, not setting pipe name");
  };
  auto ended = f.runtime->spawn([&] { return forward_health(f.sink, *f.state, connect); }).join().value();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message(), "Demo mode is enabled, not setting pipe name");
  EXPECT_EQ(f.sink->size(), 0u);
  // The stored health still has its default value, so the connect error is neither stored nor
  // emitted.
  EXPECT_EQ(f.health(), event::AgentHealth{});
  EXPECT_EQ(f.log.messages(kAgent), std::vector<std::string>{"Forwarding health"});
}

TEST(AppState, ConcurrentFirstCallersGetOneStateWithItsInitialValues) {
  std::vector<std::thread> threads;
  // Each thread writes the address it got into its own slot, and the slots are compared only after
  // the joins.
  std::vector<lib::AppState*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i)
    threads.emplace_back([&, i] { seen[i] = &lib::app_state(); });
  for (auto& t : threads)
    t.join();
  for (auto* s : seen)
    EXPECT_EQ(s, seen[0]);
  // The values checked below are the initial ones, so a test in the same process that used
  // app_state() before this one would break them.
  lib::AppState& state = lib::app_state();
  EXPECT_EQ(&state, seen[0]);
  ASSERT_NE(state.grpc_bridge, nullptr);
  EXPECT_FALSE(state.grpc_bridge->health_monitor->is_healthy());
  // Needed only to run the lock checks below inside a task, as the fixture's readers do.
  auto runtime = rt::Runtime::create({"state", nullptr, nullptr});
  auto checked =
      runtime
          ->spawn([&] {
            EXPECT_TRUE(state.latest_notifications.lock()->empty());
            EXPECT_EQ(*state.latest_health.lock(), (event::AgentHealth{false, "Unknown", std::nullopt}));
            EXPECT_FALSE(state.manager_token.lock()->has_value());
            // Before anything is started the registry's token reads as cancelled, so a cancelled
            // token does not imply that streams once ran.
            EXPECT_TRUE(state.grpc_bridge->stream_registry.lock()->token().is_cancelled())
                << "nothing started";
          })
          .join();
  EXPECT_TRUE(checked);
  // This one is an ordinary mutex next to its data, so it is locked directly on the test's thread.
  std::lock_guard lock(state.taskbar_watcher->mutex);
  EXPECT_FALSE(state.taskbar_watcher->token.has_value());
}

}  // namespace
}  // namespace tolvane::connection::testing
