/*
 * Follows a connection from the pipe connector, through the manager that caches the first channel
 * to connect, to the health checker built on that manager. The fixture gives each test its own
 * root directory and environment. A listening Unix socket plays the server, and the number of
 * connections waiting in its backlog shows how often the code really connected. Where no server is
 * needed, a lambda takes the connector's place, counts attempts and fails on demand. Several tests
 * compare whole captured log lines, so changing a message or the order of messages breaks them.
 */
#include "src/connection/conn.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "src/connection/grpc/health.h"
#include "testing/log_capture.h"
#include "testing/test_env.h"
#include "tracing/tracing.h"

namespace tolvane::connection {
namespace {

namespace fs = std::filesystem;
using tracing::Level;

class ConnTest : public ::testing::Test {
 protected:
  // Both variables steer the connector, so values inherited from the shell that runs the tests are
  // removed first.
  ConnTest() { env_.unset("TOLVANE_DEMO_MODE_ENABLED").unset("TOLVANE_UI_PIPE"); }

  // Sets (or, for nullptr, unsets) a variable until the end of the test.
  void set_env(const char* name, const char* value) {
    if (value == nullptr) {
      env_.unset(name);
    } else {
      env_.set(name, value);
    }
  }

  // A listening socket at `path`; connections wait in its backlog.
  UniqueFd listen_at(const fs::path& path) {
    // bind() creates the socket file but not its directories, so these have to exist first.
    fs::create_directories(path.parent_path());
    // The listener is non-blocking so that pending_accepts can drain it and stop; a blocking
    // accept would hang once the queue was empty.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A client's connect completes as soon as it is queued here, with no accept needed. Tests can
    // therefore let the code finish and count the connections afterwards.
    EXPECT_EQ(::listen(fd.get(), 16), 0);
    return fd;
  }

  // Counts by draining: each accepted descriptor is closed at the end of the loop condition, and
  // the loop ends when accept returns -1. A second call counts just the connections made since the
  // first.
  static int pending_accepts(int listener) {
    int n = 0;
    while (UniqueFd(::accept(listener, nullptr, nullptr)))
      ++n;
    return n;
  }

  test::PlatformRoot platform_root_;
  // A reference into platform_root_, so it has to stay declared after it.
  const fs::path& root_ = platform_root_.path();
  test::ScopedEnv env_;
};

// A connector whose streams go nowhere (one end of a socketpair that nobody reads): enough for the
// HTTP/2 set-up, which only writes.
Result<UniqueFd> sink_connector(const std::string&) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(Error::from_errno(errno));
  // The far ends are kept until the process exits. If they were closed, the near end would see a
  // hang-up and the HTTP/2 set-up could fail on its writes. The mutex is there because connectors
  // may run on several threads at once.
  static std::vector<UniqueFd> far_ends;
  static std::mutex mu;
  std::lock_guard lock(mu);
  far_ends.emplace_back(fds[1]);
  return UniqueFd(fds[0]);
}

// The last row shows that a value which is not valid UTF-8 reads as off, just like an unset
// variable.
TEST_F(ConnTest, DemoModeIsOnOnlyForExactlyTrue) {
  const std::pair<const char*, bool> cases[] = {
      {"true", true},   {"TRUE", false}, {"True", false},  {"1", false},    {" true", false},
      {"true ", false}, {"", false},     {nullptr, false}, {"\xff", false},
  };
  for (const auto& [value, demo] : cases) {
    set_env("TOLVANE_DEMO_MODE_ENABLED", value);
    EXPECT_EQ(demo_mode_enabled(), demo) << (value ? value : "(unset)");
  }
}

TEST_F(ConnTest, TheConnectorRefusesDemoModeAndOtherwiseOpensThePipe) {
  // The file that stands for \\.\pipe\Velmora\tolvane-ui under the test root. A connector that
  // uses the default name, or is given that name in the variable, ends up at this listener.
  auto default_path = root_ / "pipe" / "Velmora" / "tolvane-ui";
  auto listener = listen_at(default_path);
  struct Case {
    const char* demo;
    const char* pipe;
    std::vector<std::string> lines;
    std::optional<int> os_error;  // nullopt: the pipe opened
  };
  // Needs a name of its own because the table keeps a pointer to its characters.
  const std::string absent = (root_ / "absent").string();
  // The demo check comes before the pipe name is looked at, so the first row logs no name. An
  // empty TOLVANE_UI_PIPE counts as set: the connector tries the empty name and gets ENOENT
  // instead of falling back to the default.
  const Case cases[] = {
      {"true",
       nullptr,
       {"DEBUG tolvane_ui_lib::connection::conn: Demo mode is enabled, not setting pipe name"},
       std::nullopt},
      {"TRUE",
       nullptr,
       {"TRACE tolvane_ui_lib::connection::conn: TOLVANE_UI_PIPE env variable not detected. Using default "
        "value "
        "\\\\.\\pipe\\Velmora\\tolvane-ui",
        "DEBUG tolvane_ui_lib::connection::conn: Connecting to tolvane-ui named pipe: "
        "\\\\.\\pipe\\Velmora\\tolvane-ui"},
       std::nullopt},
      {nullptr,
       absent.c_str(),
       {"DEBUG tolvane_ui_lib::connection::conn: Connecting to tolvane-ui named pipe: " + absent},
       ENOENT},
      {nullptr,
       "",
       {"DEBUG tolvane_ui_lib::connection::conn: Connecting to tolvane-ui named pipe: "},
       ENOENT},
      {nullptr,
       "\\\\.\\pipe\\Velmora\\tolvane-ui",
       {"DEBUG tolvane_ui_lib::connection::conn: Connecting to tolvane-ui named pipe: "
        "\\\\.\\pipe\\Velmora\\tolvane-ui"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    set_env("TOLVANE_DEMO_MODE_ENABLED", c.demo);
    set_env("TOLVANE_UI_PIPE", c.pipe);
    test::LogCapture sink;
    auto fd = pipe_connector("http://[::]:50051");
    EXPECT_EQ(sink.lines(), c.lines) << (c.demo ? c.demo : "") << "/" << (c.pipe ? c.pipe : "(unset)");
    // The demo row has no os_error either, so it must be picked out before the branches that read
    // that field.
    if (c.demo && std::string(c.demo) == "true") {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().message(), "Demo mode is enabled, not setting pipe name");
      EXPECT_EQ(fd.error().kind(), ErrorKind::Other);
      // The refusal is made before a system call is tried, so there is no OS code to report.
      EXPECT_FALSE(fd.error().os_code());
    } else if (c.os_error) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().os_code(), c.os_error);
    } else {
      EXPECT_TRUE(fd) << fd.error().debug();
    }
  }
  // Two of the five rows reach the listener: "TRUE", which is not demo mode and uses the default
  // name, and the last row, which spells that name out. The others are refused or end in ENOENT.
  EXPECT_EQ(pending_accepts(listener.get()), 2);
}

// A working listener sits at the default path, so a connector that skipped the demo check would
// succeed here. Seeing the same three lines in every round shows that the refusal is not
// remembered and each call tries again.
TEST_F(ConnTest, DemoModeRefusesEveryAttemptAndCachesNothing) {
  set_env("TOLVANE_DEMO_MODE_ENABLED", "true");
  auto listener = listen_at(root_ / "pipe" / "Velmora" / "tolvane-ui");
  ConnectionManager manager(&pipe_connector);
  for (int i = 0; i < 3; ++i) {
    test::LogCapture sink;
    auto channel = manager.connection();
    ASSERT_FALSE(channel);
    EXPECT_EQ(sink.lines(),
              (std::vector<std::string>{
                  "DEBUG tolvane_ui_lib::connection::conn: Attempting to establish connection",
                  "DEBUG tolvane_ui_lib::connection::conn: Demo mode is enabled, not setting pipe name",
                  "ERROR tolvane_ui_lib::connection::conn: Failed to connect to tolvane-ui: Error { kind: "
                  "Io, message: "
                  "\"transport error\", cause: Error { kind: Other, message: \"Demo mode is enabled, not "
                  "setting pipe "
                  "name\" } }",
              }));
  }
  EXPECT_EQ(pending_accepts(listener.get()), 0);
}

// Two refused attempts are followed by one that succeeds. A failure must leave the cache empty,
// and a success must fill it for good.
TEST_F(ConnTest, CachesTheFirstChannelThatConnects) {
  std::atomic<int> attempts = 0;
  std::atomic<bool> refuse = true;
  ConnectionManager manager([&](const std::string& uri) -> Result<UniqueFd> {
    ++attempts;
    EXPECT_EQ(uri, "http://[::]:50051");
    if (refuse) return fail(Error::from_errno(ENOENT));
    return sink_connector(uri);
  });

  for (int i = 1; i <= 2; ++i) {
    test::LogCapture sink;
    auto failed = manager.connection();
    ASSERT_FALSE(failed);
    EXPECT_EQ(attempts, i);
    auto records = sink.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].level, Level::Error);
    EXPECT_EQ(records[1].message,
              "Failed to connect to tolvane-ui: Error { kind: Io, message: \"transport error\", cause: Error "
              "{ kind: "
              "NotFound, message: \"No such file or directory\", os_code: 2 } }");
    // Each record must lie inside exactly one span, the one opened for the call.
    for (const auto& r : records) {
      ASSERT_EQ(r.spans.size(), 1u);
      EXPECT_EQ(r.spans[0].name, "ConnectionManager->connection()");
      EXPECT_EQ(r.spans[0].level, Level::Info);
      EXPECT_EQ(r.spans[0].target, "tolvane_ui_lib::connection::conn");
    }
  }

  refuse = false;
  test::LogCapture sink;
  auto first = manager.connection();
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{
                              "DEBUG tolvane_ui_lib::connection::conn: Attempting to establish connection",
                              "DEBUG tolvane_ui_lib::connection::conn: Connected to tolvane-ui",
                          }));
  sink.clear();
  refuse = true;  // a cached channel never connects again through the manager
  auto second = manager.connection();
  ASSERT_TRUE(second);
  // The connector would refuse again by now, so an equal channel can only have come from the
  // cache. The count stays at 3: two refusals and one success.
  EXPECT_TRUE(*first == *second);
  EXPECT_EQ(attempts, 3);
  EXPECT_TRUE(sink.lines().empty());
}

// Run once with a successful first attempt and once with a failing one. In the first case the
// waiting caller shares the channel, so one attempt is enough; in the second it must make its own
// attempt and not inherit the error, which gives two.
TEST_F(ConnTest, ConcurrentFirstCallersMakeOneAttemptAtATime) {
  for (bool first_fails : {false, true}) {
    std::atomic<int> attempts = 0;
    std::atomic<int> running = 0;
    std::atomic<int> most_running = 0;
    ConnectionManager manager([&](const std::string& uri) -> Result<UniqueFd> {
      // Raised on entry, before the sleep, because the main thread spins on it to learn that the
      // first attempt has begun.
      int now = ++running;
      most_running = std::max(most_running.load(), now);
      // Holds the attempt open long enough for the second caller to arrive while it runs.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      int n = ++attempts;
      --running;
      if (first_fails && n == 1) return fail(Error::from_errno(ECONNREFUSED));
      return sink_connector(uri);
    });
    std::optional<Result<Channel>> a, b;
    std::thread ta([&] { a = manager.connection(); });
    // The second caller comes while the first one's attempt runs.
    while (running.load() == 0)
      std::this_thread::yield();
    std::thread tb([&] { b = manager.connection(); });
    // Both threads are joined before the results are read; they write a and b without a lock.
    ta.join();
    tb.join();
    EXPECT_EQ(most_running, 1);
    if (first_fails) {
      EXPECT_EQ(attempts, 2);
      EXPECT_FALSE(*a);
      ASSERT_TRUE(*b);
    } else {
      EXPECT_EQ(attempts, 1);
      ASSERT_TRUE(*a);
      ASSERT_TRUE(*b);
      EXPECT_TRUE(**a == **b);
    }
  }
}

TEST_F(ConnTest, TheHealthFlagIsTheMonitorsOwnAndAProbeRunsOnlyWhenAwaited) {
  ConnectionManager manager(&pipe_connector);
  HealthChecker checker(manager);
  EXPECT_FALSE(checker.is_healthy());
  checker.set_healthy(true);
  EXPECT_TRUE(checker.is_healthy());
  checker.set_healthy(false);
  EXPECT_FALSE(checker.is_healthy());

  auto listener = listen_at(root_ / "pipe" / "Velmora" / "tolvane-ui");
  // check_health hands back a callable and connects to nothing by itself. The second one is never
  // called, so the backlog must still be empty.
  auto probe = checker.check_health();
  auto unused = checker.check_health();
  EXPECT_EQ(pending_accepts(listener.get()), 0);

  // The probe connects when run; a server that hangs up ends it with an error and leaves the flag alone.
  // The server goes away entirely: had it kept listening, a probe that saw the hang-up before its call
  // would reconnect into the backlog and wait there for an answer, as it should.
  checker.set_healthy(true);
  std::optional<HealthCheckOutcome> outcome;
  // The time limit turns a probe that never ends into a test failure instead of a hang.
  std::thread runner([&] { outcome = rt::timeout(std::chrono::seconds(60), [&] { return probe(); }); });
  pollfd incoming{listener.get(), POLLIN, 0};
  // The listener is non-blocking, so the test waits here for the connection before it accepts. The
  // result is stored and asserted after the join: an early return from ASSERT would destroy a
  // running std::thread, which terminates the process.
  const bool connected = ::poll(&incoming, 1, 60'000) == 1;
  UniqueFd server(::accept(listener.get(), nullptr, nullptr));
  // The listener has to close before the accepted socket does, so that nothing is left to
  // reconnect to by the time the probe can notice the hang-up.
  listener.reset();
  server.reset();
  runner.join();
  ASSERT_TRUE(connected);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(*outcome);
  EXPECT_EQ(outcome->error().kind(), ErrorKind::Unavailable) << outcome->error().chain();
  EXPECT_TRUE(checker.is_healthy());
}

}  // namespace
}  // namespace tolvane::connection
