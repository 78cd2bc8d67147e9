// The agent link's client side against the fake agent (grpc++) over a real Unix socket: typed calls,
// statuses, the receive limit, cancellation, the channel cache across an agent restart, demo mode and the
// pipe owner check.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "agent_v1_pb/agent.pb.h"
#include "fake-agent/fake_agent.h"
#include "src/connection/agent.h"
#include "src/connection/conn.h"
#include "src/connection/grpc/client.h"
#include "src/connection/grpc/health.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/test_env.h"
#include "tracing/tracing.h"
#include "windows/platform_root.h"

namespace tolvane::connection {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;
using fake_agent::FakeAgent;
using fake_agent::Method;
using fake_agent::Script;
using namespace std::chrono_literals;

// The client reads this name from the environment and the fake agent gets it through
// win::pipe_path, so both sides meet at one socket. The probe test below repeats the name inside
// an expected log line whose check is only an upper bound, so a rename here would leave that check
// passing without testing anything.
constexpr const char* kPipe = "\\\\.\\pipe\\Velmora\\itest";

// gtest builds a new fixture for each test, so each starts with its own manager and nothing cached
// in it. Members are destroyed in reverse order: the manager goes before the agent, and the
// environment overrides outlast both.
class AgentLinkTest : public ::testing::Test {
 protected:
  // Demo mode is unset because a value inherited from the developer's shell would make connection
  // attempts fail. A fatal failure here keeps the test body from running without an agent.
  void SetUp() override {
    env_.set("TOLVANE_UI_PIPE", kPipe).unset("TOLVANE_DEMO_MODE_ENABLED");
    ASSERT_TRUE(agent_.start(win::pipe_path(kPipe)));
  }
  void TearDown() override { agent_.stop(); }

  // Asks the manager rather than the connector, so repeated calls in one test share the cached
  // channel.
  Channel channel() {
    auto ch = manager_.connection();
    EXPECT_TRUE(ch) << ch.error().debug();
    return *ch;
  }

  test::PlatformRoot root_;
  test::ScopedEnv env_;
  FakeAgent agent_;
  ConnectionManager manager_{&pipe_connector};
};

TEST_F(AgentLinkTest, UnaryCallsReachTheAgentAndDecode) {
  TolvaneUIServiceClient client(channel());
  auto health = client.health_check();
  ASSERT_TRUE(health) << health.error().debug();
  // No script was queued, so this is the fake agent's default answer.
  EXPECT_EQ(*health, (v1::HealthCheckResponse{"0.0.0-fake", true}));

  // The real name is present but empty. The checks on has_real_name and real_name below make sure
  // the encoder does not drop it as if it were absent.
  v1::AcceptNotificationRequest accept{"n-1", v1::UserInfo{"", "alice"}};
  auto accepted = client.accept_notification(accept);
  ASSERT_TRUE(accepted) << accepted.error().debug();

  auto requests = agent_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/agent.v1.TolvaneUIService/HealthCheck");
  // The authority is just text in the request headers; the bytes travel over the Unix socket
  // whatever host and port it names.
  EXPECT_EQ(requests[0].authority, "[::]:50051");
  // A request without fields encodes to zero bytes, so the agent must see an empty message.
  EXPECT_EQ(requests[0].message, "");
  EXPECT_EQ(requests[1].path, "/agent.v1.TolvaneUIService/AcceptNotification");
  ASSERT_TRUE(requests[1].message);
  ::agent::v1::AcceptNotificationRequest seen;
  // Decoding with the generated protobuf class checks the client's encoding against the library
  // instead of against the client's own types.
  ASSERT_TRUE(seen.ParseFromString(*requests[1].message));
  EXPECT_EQ(seen.notification_id(), "n-1");
  EXPECT_TRUE(seen.user().has_real_name());
  EXPECT_EQ(seen.user().real_name(), "");
  EXPECT_EQ(seen.user().username(), "alice");
}

TEST_F(AgentLinkTest, ANotificationStreamDeliversBatchesUntilTheAgentEndsIt) {
  TolvaneUIServiceClient client(channel());
  auto stream = client.watch_notifications();
  ASSERT_TRUE(stream) << stream.error().debug();
  // push reports how many streams it reached, so the stream has to be open at the agent first or
  // the counts of 1 below would fail.
  ASSERT_TRUE(agent_.wait_for_open_streams(Method::WatchNotifications, 1, 10s));

  ::agent::v1::WatchNotificationsResponse batch;
  batch.set_action(static_cast<::agent::v1::NotificationAction>(3));
  auto* n = batch.add_notifications();
  n->set_id("n-7");
  n->set_type(static_cast<::agent::v1::NotificationType>(2));
  n->mutable_deadline_at()->set_seconds(1700000000);
  // The largest nanosecond value a protobuf timestamp allows; rounding or carrying into the
  // seconds on the way would show up in the comparison below.
  n->mutable_deadline_at()->set_nanos(999999999);
  n->add_packages()->set_name("Browser");
  EXPECT_EQ(agent_.push(Method::WatchNotifications, batch), 1u);
  // A batch with no fields set is zero bytes long and must still arrive as a batch, not be taken
  // for the end of the stream.
  EXPECT_EQ(agent_.push(Method::WatchNotifications, ::agent::v1::WatchNotificationsResponse()), 1u);

  auto first = stream->message();
  // message() has three outcomes: an error, a success holding a batch, and a success holding
  // nothing, which means the stream ended. Both levels are tested before the batch is read.
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error().debug());
  ASSERT_EQ((*first)->notifications.size(), 1u);
  EXPECT_EQ((*first)->notifications[0].id, "n-7");
  EXPECT_EQ((*first)->notifications[0].deadline_at, (v1::Timestamp{1700000000, 999999999}));
  EXPECT_EQ((*first)->notifications[0].packages.at(0).name, "Browser");
  auto second = stream->message();
  ASSERT_TRUE(second && *second);
  EXPECT_TRUE((*second)->notifications.empty());

  agent_.close_streams(Method::WatchNotifications, ::grpc::StatusCode::OK);
  auto end = stream->message();
  // An OK status is a normal end, so the result succeeds and only its content is missing.
  ASSERT_TRUE(end) << end.error().debug();
  EXPECT_FALSE(*end);
}

TEST_F(AgentLinkTest, StatusesReachTheCallerWithTheirCodeAndText) {
  struct Case {
    std::string name;
    Method method;
    Script script;
    grpc::Status want;
  };
  // The serialized message ends with the version's single character. Overwriting that byte with
  // 0xff, which never occurs in UTF-8, leaves the length prefix correct, so only the text check
  // can reject the message.
  std::string bad_utf8;
  {
    ::agent::v1::HealthCheckResponse r;
    r.set_version("x");
    bad_utf8 = r.SerializeAsString();
    bad_utf8.back() = '\xff';
  }
  // The cases differ in how the failure arrives: before or after headers, after a message, with no
  // message, in the decoder, or as a stream reset. The percent signs and the check mark matter
  // because gRPC percent-encodes status text on the wire. In the third case the empty message is a
  // valid response, yet the error status that follows it must win.
  const Case cases[] = {
      {"trailers-only refusal", Method::HealthCheck,
       Script::refuse(::grpc::StatusCode::UNAVAILABLE, "agent busy: 100% \xE2\x9C\x93"),
       grpc::Status(grpc::Code::Unavailable, "agent busy: 100% \xE2\x9C\x93")},
      {"refusal after headers", Method::AcceptNotification,
       Script::refuse(::grpc::StatusCode::PERMISSION_DENIED, "no", true),
       grpc::Status(grpc::Code::PermissionDenied, "no")},
      {"status after a message", Method::HealthCheck,
       std::move(Script().message("").finish(::grpc::StatusCode::INTERNAL, "bad: 100%")),
       grpc::Status(grpc::Code::Internal, "bad: 100%")},
      {"ended without a message", Method::HealthCheck, Script().finish(),
       grpc::Status(grpc::Code::Internal, "Missing response message.")},
      {"undecodable response", Method::HealthCheck, Script::reply(bad_utf8),
       grpc::Status(
           grpc::Code::Internal,
           "failed to decode Protobuf message: HealthCheckResponse.version: invalid string value: data is "
           "not UTF-8 encoded")},
      {"cancelled by the agent", Method::HealthCheck, Script().reset(),
       grpc::Status(grpc::Code::Cancelled, "Cancelled on the server side")},
  };
  TolvaneUIServiceClient client(channel());
  for (const auto& c : cases) {
    // One script is queued for one call, so a case that failed to use up its script would disturb
    // the next case for the same method.
    agent_.enqueue(c.method, c.script);
    // Both calls are mapped to bool only to give the two response types one result type; the value
    // is unused because each case must fail.
    grpc::CallResult<bool> outcome = c.method == Method::HealthCheck
                                         ? client.health_check().map([](auto&&) { return true; })
                                         : client.accept_notification({}).map([](auto&&) { return true; });
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.want) << c.name << ": " << outcome.error().debug();
  }

  // A stream refused at the start reports its status from the opening call, before there is a
  // stream to read from.
  agent_.enqueue(Method::WatchCommands, Script::refuse(::grpc::StatusCode::UNAUTHENTICATED, "who are you?"));
  auto commands = client.watch_commands();
  ASSERT_FALSE(commands);
  EXPECT_EQ(commands.error(), grpc::Status(grpc::Code::Unauthenticated, "who are you?"));
}

TEST_F(AgentLinkTest, MessagesAboveFourMebibytesAreRefused) {
  auto answer = [](size_t size) {
    ::agent::v1::HealthCheckResponse r;
    r.set_version(std::string(size, 'v'));
    return r;
  };
  // A version of n bytes needs a key byte and a four-byte length: the message is n + 5 bytes.
  const size_t limit = 4 * 1024 * 1024;
  // Scripts are answered in the order queued. The first message is 4194299 + 5 = 4194304 bytes,
  // exactly the limit; the second is 4194300 + 5 = 4194305, the size quoted in the expected error.
  agent_.enqueue(Method::HealthCheck, Script::reply(answer(limit - 5)));
  agent_.enqueue(Method::HealthCheck, Script::reply(answer(limit - 4)));
  TolvaneUIServiceClient client(channel());
  auto fits = client.health_check();
  ASSERT_TRUE(fits) << fits.error().debug();
  EXPECT_EQ(fits->version.size(), limit - 5);
  auto too_big = client.health_check();
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error(), grpc::Status(grpc::Code::ResourceExhausted,
                                          "Received message larger than max (4194305 vs. 4194304)"));
  EXPECT_TRUE(client.health_check());  // the connection is still good
}

TEST_F(AgentLinkTest, DroppingAStreamCancelsItAtTheAgent) {
  TolvaneUIServiceClient client(channel());
  {
    auto stream = client.watch_commands();
    ASSERT_TRUE(stream);
    // Without this wait the count could still be zero because the agent had not yet seen the
    // stream, and the check after the scope would prove nothing.
    ASSERT_TRUE(agent_.wait_for_open_streams(Method::WatchCommands, 1, 10s));
  }
  // The stream was destroyed at the end of the scope, but the cancellation still has to cross the
  // socket, so the agent's count is polled.
  EXPECT_TRUE(test::eventually([&] { return agent_.open_streams(Method::WatchCommands) == 0; }));
  EXPECT_EQ(agent_.open_streams(Method::WatchCommands), 0u);
}

TEST_F(AgentLinkTest, AfterAnAgentRestartTheCachedChannelReconnects) {
  // Kept so that the channels handed out after each restart can be compared with it.
  auto first = channel();
  TolvaneUIServiceClient client(first);
  ASSERT_TRUE(client.health_check());

  agent_.stop();
  // A call may still meet the closing connection; the next one tries to reconnect and finds no pipe.
  auto down = client.health_check();
  ASSERT_FALSE(down);
  // Only Unavailable is retried, as the sign of a call caught on the closing connection. By the
  // second call that connection is gone, so the failure has to come from the reconnect attempt.
  if (down.error().code() == grpc::Code::Unavailable) down = client.health_check();
  ASSERT_FALSE(down);
  // The stopped agent leaves no socket file, and the connector's system error text is carried
  // through into the status.
  EXPECT_EQ(down.error(), grpc::Status(grpc::Code::Unknown,
                                       "Service was not ready: transport error: No such file or directory"));
  ASSERT_TRUE(agent_.start(win::pipe_path(kPipe)));

  auto again = manager_.connection();
  ASSERT_TRUE(again);
  // The manager hands out the channel it already had; reconnecting is left to the channel itself.
  EXPECT_TRUE(*again == first);
  auto back = TolvaneUIServiceClient(*again).health_check();
  EXPECT_TRUE(back) << back.error().debug();

  // A restart while the channel is idle: the first call may fail, a later one succeeds.
  ASSERT_TRUE(agent_.restart());
  // One failure is allowed: the first raises the count to 1, which is below 2, and a second one
  // fails the test.
  int failures = 0;
  while (!client.health_check())
    ASSERT_LT(++failures, 2);
  EXPECT_TRUE(*manager_.connection() == first);
}

TEST_F(AgentLinkTest, ConcurrentFirstCallersOpenThePipeOneAtATime) {
  std::atomic<int> attempts = 0, running = 0, most = 0;
  // Wraps the real connector and counts the attempts, those in progress and the highest overlap
  // seen.
  ConnectionManager manager([&](const std::string& uri) {
    int now = ++running;
    most = std::max(most.load(), now);
    // Holds the attempt open long enough for the other threads to ask for a channel while it runs.
    std::this_thread::sleep_for(50ms);
    ++attempts;
    auto fd = pipe_connector(uri);
    --running;
    return fd;
  });
  std::vector<std::thread> callers;
  // Each thread fills only its own slot, and the slots are read after the joins, so they need no
  // lock.
  std::vector<std::optional<Result<Channel>>> got(4);
  for (size_t i = 0; i < got.size(); ++i)
    callers.emplace_back([&, i] { got[i] = manager.connection(); });
  for (auto& t : callers)
    t.join();
  // One attempt serves all four callers: those that waited get the channel it produced instead of
  // opening the pipe in turn.
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(most, 1);
  for (auto& g : got) {
    ASSERT_TRUE(*g);
    EXPECT_TRUE(**g == **got[0]);
  }
  EXPECT_TRUE(TolvaneUIServiceClient(**got[3]).health_check());
}

TEST_F(AgentLinkTest, DemoModeRefusesEveryAttemptWhileTheAgentRuns) {
  env_.set("TOLVANE_DEMO_MODE_ENABLED", "true");
  // The second round shows that a refusal leaves nothing cached and that the next attempt is
  // refused in the same way. A new capture per round keeps the first round's log line from
  // satisfying the second.
  for (int i = 0; i < 2; ++i) {
    test::LogCapture sink;
    auto ch = manager_.connection();
    ASSERT_FALSE(ch);
    EXPECT_TRUE(sink.contains(tracing::Level::Debug, "Demo mode is enabled, not setting pipe name"));
  }
  // The text "false" counts as off, and the same manager can connect after its earlier refusals,
  // so the setting is read again at each attempt.
  env_.set("TOLVANE_DEMO_MODE_ENABLED", "false");
  ASSERT_TRUE(manager_.connection());
  // Opening a channel sends no call by itself, so even the successful connection leaves the agent
  // without a request.
  EXPECT_TRUE(agent_.requests().empty());
}

TEST_F(AgentLinkTest, APipeServedByAnotherUserIsRefused) {
  // Only root can switch the child to another uid.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to serve the pipe as another user";
  const char* foreign = "\\\\.\\pipe\\Velmora\\foreign";
  auto path = win::pipe_path(foreign);
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // The child writes one byte here once it is listening, so the parent does not connect too early.
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd ready_read(ends[0]), ready_write(ends[1]);
  pid_t child = ::fork();
  if (child == 0) {
    // The socket's owner, as its clients see it, is whoever called listen().
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(sock.get(), 4) != 0) ::_exit(1);
    // Sent only after listen() succeeded. The child leaves through _exit so that it never runs
    // gtest's code or the destructors it inherited from the parent.
    char c = 'x';
    if (::write(ready_write.get(), &c, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  // With the parent's write end closed, a child that exits early makes the read return 0 and the
  // assertion fail; otherwise the read would block forever.
  ready_write.reset();
  char c;
  ASSERT_EQ(::read(ready_read.get(), &c, 1), 1);

  // Replaces the fixture's pipe name before the manager's first connection, so no cached channel
  // can hide the owner check.
  env_.set("TOLVANE_UI_PIPE", foreign);
  test::LogCapture sink;
  auto ch = manager_.connection();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The child is killed and reaped before the assertions, so a failing one cannot leave it behind.
  sock.reset();
  ASSERT_FALSE(ch);
  ASSERT_NE(ch.error().cause(), nullptr);
  // The outer error only reports the failed connection; the reason for the refusal is its cause.
  EXPECT_EQ(ch.error().cause()->kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(ch.error().cause()->message(),
            "refusing pipe " + path.string() +
                ": its server runs as uid 65534, which is neither root nor this "
                "user (uid 0)");
  EXPECT_EQ(sink.count("Failed to connect to tolvane-ui: " + ch.error().debug()), 1u);
}

TEST_F(AgentLinkTest, TheHealthProbeConnectsOnceTheAgentIsUpAndIgnoresItsVerdict) {
  HealthChecker checker(manager_);
  agent_.stop();
  for (int i = 0; i < 2; ++i) {
    test::LogCapture sink;
    // check_health() returns a callable, and the second pair of parentheses runs the check.
    auto outcome = checker.check_health()();
    EXPECT_FALSE(outcome);
    // One attempt each: "Attempting ...", "Connecting ... named pipe: ...", "Failed to connect ...".
    EXPECT_EQ(sink.records("tolvane_ui_lib::connection::conn").size(), 3u);
  }
  ASSERT_TRUE(agent_.start(win::pipe_path(kPipe)));
  agent_.enqueue(Method::HealthCheck, Script::reply(::agent::v1::HealthCheckResponse()));
  auto empty = checker.check_health()();
  ASSERT_TRUE(empty) << empty.error().chain();
  // An empty response decodes to an empty version and healthy false. The probe still succeeds,
  // because it reports whether the agent answered; the agent's verdict shows in is_healthy.
  EXPECT_EQ(*empty, (v1::HealthCheckResponse{"", false}));
  EXPECT_FALSE(checker.is_healthy());

  // Cached now: the agent stopping makes probes fail on the same channel, and none connects anew.
  agent_.stop();
  // Capturing starts only now, so the counts below leave out the earlier attempts.
  test::LogCapture sink;
  EXPECT_FALSE(checker.check_health()());
  EXPECT_EQ(sink.count("Attempting to establish connection"), 0u);
  // The channel's own reconnection runs the pipe connector (unless the call met the closing connection).
  EXPECT_LE(sink.count("Connecting to tolvane-ui named pipe: \\\\.\\pipe\\Velmora\\itest"), 1u);
  ASSERT_TRUE(agent_.start(win::pipe_path(kPipe)));
  EXPECT_TRUE(checker.check_health()());
}

// The text the page and the log get for a failed health check: the whole status, quotes and control
// characters escaped.
TEST_F(AgentLinkTest, AFailedHealthCheckReadsAsTheWholeStatusEscaped) {
  // The quote, newline and tab each need escaping in the expected text, where the raw string
  // literal holds them as a backslash and a letter or quote.
  agent_.enqueue(Method::HealthCheck,
                 Script::refuse(::grpc::StatusCode::UNAVAILABLE, "agent \"busy\"\nretry\tlater"));
  // The first call only connects and so succeeds; the refusal appears when the returned health
  // call runs.
  auto call = agent_health_connect(manager_)();
  ASSERT_TRUE(call) << call.error().debug();
  auto health = (*call)();
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().message(),
            R"(status: UNAVAILABLE, message: "agent \"busy\"\nretry\tlater", details: "", metadata: {})");
}

}  // namespace
}  // namespace tolvane::connection
