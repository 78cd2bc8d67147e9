// dismiss_notification against the fake agent (grpc++) over a real Unix socket: the user the request
// carries for each way the name lookups can fail, and what the page is told.

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake-agent/fake_agent.h"
#include "fake_desktop.h"
#include "src/commands.h"
#include "src/connection/conn.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "tracing/tracing.h"
#include "windows/platform_root.h"

namespace tolvane::lib {
namespace {

using fake_agent::FakeAgent;
using fake_agent::Method;
using fake_agent::Script;
using test::IsOkAndHolds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// One name serves both sides: the client reads it from the environment, and the agent listens on
// the path that win::pipe_path makes of it.
constexpr const char* kPipe = "\\\\.\\pipe\\Velmora\\acceptance-itest";

// Runs the real dismiss command through a real ConnectionManager to a fake agent, with only the
// desktop and the user lookup replaced. Members are destroyed in reverse order, so the desktop and
// the manager go before the agent, the environment and the root they were used with.
class AcceptanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The demo switch is cleared so that a value in the caller's environment cannot change what
    // the tests see.
    env_.set("TOLVANE_UI_PIPE", kPipe).unset("TOLVANE_DEMO_MODE_ENABLED");
    ASSERT_TRUE(agent_.start(win::pipe_path(kPipe)));
  }
  void TearDown() override { agent_.stop(); }

  // By default both names can be read; a test passes its own user to make one or both lookups
  // fail.
  Result<Json> dismiss(std::string id, connection::SessionUser user = {"alice", "Alice Liddell"}) {
    CommandDeps deps;
    deps.accept.session_user = [user] { return user; };
    deps.accept.connection = [this] { return manager_.connection(); };
    return run_command(*desktop_, commands::DismissNotification{std::move(id)}, deps);
  }

  // The request the agent received last.
  std::optional<agent::v1::AcceptNotificationRequest> last_request() {
    // Gives nothing when no request arrived or the last one carried no message. A wrong path or
    // undecodable bytes are recorded as failures here, and the caller's ASSERT_TRUE then stops on
    // an empty result.
    auto requests = agent_.requests();
    if (requests.empty() || !requests.back().message) return std::nullopt;
    EXPECT_EQ(requests.back().path, "/agent.v1.TolvaneUIService/AcceptNotification");
    auto decoded = agent::v1::decode<agent::v1::AcceptNotificationRequest>(*requests.back().message);
    EXPECT_TRUE(decoded);
    return decoded ? std::optional(*decoded) : std::nullopt;
  }

  test::PlatformRoot root_;
  test::ScopedEnv env_;
  FakeAgent agent_;
  connection::ConnectionManager manager_{&connection::pipe_connector};
  std::shared_ptr<test::FakeDesktop> desktop_ = test::FakeDesktop::make();
};

// In every case the dismissal succeeds and returns the id: a failed name lookup changes only the
// user field and the log line.
TEST_F(AcceptanceTest, TheUserByWhichNamesCouldBeRead) {
  const Error missing(ErrorKind::NotFound, "Missing record");
  const Error invalid(ErrorKind::InvalidData, "Not valid unicode");
  // An empty `sent` means that the request has no user at all, which differs from a user with
  // empty names.
  struct Case {
    const char* name;
    connection::SessionUser user;
    std::optional<agent::v1::UserInfo> sent;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"both names", {"alice", "Alice Liddell"}, agent::v1::UserInfo{"Alice Liddell", "alice"}, {}},
      {"no display name",
       {"alice", fail(missing)},
       agent::v1::UserInfo{std::nullopt, "alice"},
       {"WARN tolvane_ui_lib::connection::agent: Failed to get real name for user alice: Missing record"}},
      {"no logon name: the display name is not sent alone",
       {fail(invalid), "Alice Liddell"},
       std::nullopt,
       {"WARN tolvane_ui_lib::connection::agent: Failed to get username for Alice Liddell: Not valid "
        "unicode"}},
      {"neither",
       {fail(invalid), fail(missing)},
       std::nullopt,
       {"ERROR tolvane_ui_lib::connection::agent: Failed to get username and real name: Not valid unicode, "
        "Missing record"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case, so the lines compared below belong to that case alone.
    test::LogCapture sink;
    EXPECT_THAT(dismiss("n-1", c.user), IsOkAndHolds(Json("n-1")));
    auto request = last_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->notification_id, "n-1");
    EXPECT_EQ(request->user, c.sent);
    auto lines = sink.lines("tolvane_ui_lib::connection::agent");
    // Compares the whole list, so an extra line fails the case as much as a missing one.
    EXPECT_EQ(lines, c.log);
  }
}

TEST_F(AcceptanceTest, WhatThePageIsTold) {
  {
    SCOPED_TRACE("an empty id is sent as such and comes back");
    EXPECT_THAT(dismiss(""), IsOkAndHolds(Json("")));
    auto request = last_request();
    ASSERT_TRUE(request);
    EXPECT_EQ(request->notification_id, "");
    // 0x12 is the key of field 2 with wire type 2: (2 << 3) | 2 = 18. Had the empty id been
    // written, the message would begin with 0x0a, the key of field 1.
    EXPECT_EQ(agent_.requests().back().message->substr(0, 1), "\x12") << "field 1 is left out";
  }
  {
    SCOPED_TRACE("a refusal reaches the page as the status text");
    // Queued before the call, because the script decides how the agent answers it.
    agent_.enqueue(Method::AcceptNotification, Script::refuse(::grpc::StatusCode::UNAVAILABLE, "agent busy"));
    auto answer = dismiss("n-2");
    ASSERT_FALSE(answer);
    EXPECT_THAT(answer.error().message(), StartsWith("status: UNAVAILABLE, message: \"agent busy\""));
  }
  {
    SCOPED_TRACE("the agent's answer is not read: the id the page sent comes back");
    // Five bytes that read as field 1, length 3, text "xyz". The answer must still be "n-3", which
    // shows that it comes from the request.
    agent_.enqueue(Method::AcceptNotification, Script::reply(std::string("\x0a\x03xyz", 5)));
    EXPECT_THAT(dismiss("n-3"), IsOkAndHolds(Json("n-3")));
  }
}

TEST_F(AcceptanceTest, NoAgentGivesTheTransportError) {
  // TearDown stops the agent again, so stop() has to bear a second call.
  agent_.stop();
  test::LogCapture sink;
  auto answer = dismiss("n-1");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "transport error");
  auto records = sink.records("tolvane_ui_lib");
  // Levels grow with verbosity, so this drops what is more verbose than WARN and leaves warnings
  // and errors. Exactly one may remain, so a failed connection is reported once.
  std::erase_if(records, [](const tracing::Record& r) { return r.level > tracing::Level::Warn; });
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "tolvane_ui_lib::connection::conn");
  EXPECT_THAT(records[0].message, StartsWith("Failed to connect to tolvane-ui: "));
}

}  // namespace
}  // namespace tolvane::lib
