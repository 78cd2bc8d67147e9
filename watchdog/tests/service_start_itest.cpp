/*
 * Runs StartServiceProcess against the platform's service control manager through a recorder that
 * forwards each call and notes it. A test writes a service entry file with a command, state and
 * process id, makes the call, then compares the returned process, the error text, the log and the
 * exact order of manager calls. Hooks in the recorder change the service between two status
 * queries or alter what a query reports, so that races can be played out on demand. The tests need
 * root and are skipped without it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <set>

#include <sys/wait.h>
#include <unistd.h>

#include "internal/system/service_start.h"
#include "test_support.h"
#include "testing/child.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/process.h"

namespace watchdog::system {
namespace {

namespace fs = std::filesystem;
namespace win = tolvane::win;
using testing::eventually;
using tolvane::test::LogCapture;

// The platform's service control manager, with every call written down; a hook runs before the second
// status query, and closes can be made to report a failure (after closing).
struct Recorder : ServiceControl {
  std::shared_ptr<ServiceControl> real = SystemServiceControl();
  std::vector<std::string> calls;
  // Labels handles as they are opened, so that a close can be recorded as "service" or "manager"
  // instead of by a number that varies.
  std::map<Handle, std::string> names;
  std::function<void()> before_second_query;
  std::function<void(win::ServiceStatusProcess&)> alter_status;
  bool closes_fail = false;
  std::optional<uid_t> as_user;  // the manager is connected to as this user
  int queries = 0;

  tolvane::Result<Handle> OpenSCManager(std::uint32_t access) override {
    calls.push_back("OpenSCManager");
    if (as_user) {
      // Only the connection is made as the other user. Root comes back before returning, since the
      // rest of the test still needs it.
      EXPECT_EQ(::seteuid(*as_user), 0);
      auto h = real->OpenSCManager(access);
      EXPECT_EQ(::seteuid(0), 0);
      return h;
    }
    auto h = real->OpenSCManager(access);
    if (h) names[*h] = "manager";
    return h;
  }
  tolvane::Result<Handle> OpenService(Handle manager, const std::string& name,
                                      std::uint32_t access) override {
    calls.push_back("OpenService " + name);
    auto h = real->OpenService(manager, name, access);
    if (h) names[*h] = "service";
    return h;
  }
  tolvane::Result<win::ServiceStatusProcess> QueryServiceStatusEx(Handle service) override {
    // The hook runs before the query is passed on, so the query already sees what the hook
    // changed. The first query comes right after opening; the second follows a start attempt or a
    // pending stop.
    if (++queries == 2 && before_second_query) before_second_query();
    calls.push_back("QueryServiceStatusEx");
    auto status = real->QueryServiceStatusEx(service);
    if (status && alter_status) alter_status(*status);
    return status;
  }
  tolvane::Status StartService(Handle service, const std::vector<std::string>& args) override {
    std::string call = "StartService";
    for (const auto& a : args)
      call += " [" + a + "]";
    calls.push_back(call);
    return real->StartService(service, args);
  }
  tolvane::Status CloseServiceHandle(Handle handle) override {
    calls.push_back("CloseServiceHandle " + names[handle]);
    // The handle is really closed even when a failure is to be reported, so simulated failures
    // leave no handle open.
    auto st = real->CloseServiceHandle(handle);
    if (closes_fail) return tolvane::fail("The handle is invalid.");
    return st;
  }
};

// A child that waits to be ended.
tolvane::test::Child sleeper() {
  tolvane::test::Child child;
  EXPECT_THAT(child.start({"sleep", "300"}), tolvane::test::IsOk());
  return child;
}

class ServiceStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping here also keeps the test body from running, so `log_` is never used while it is
    // still null.
    if (geteuid() != 0) GTEST_SKIP() << "the service control manager needs administrative rights";
    fs::create_directories(root_.path() / "services");
    log_ = std::make_unique<LogCapture>();
  }
  void entry(const std::string& text) {
    std::ofstream(root_.path() / "services" / "tolvane.service") << text;
  }
  // A command that notes each start in "starts", then runs until it is ended (or exits at once).
  std::string command(bool stays) {
    // The last "sh" becomes $0, so the service's arguments start at $1 and "$*" joins them with
    // spaces. `exec` puts sleep in the shell's place, so the process id stays the same for as long
    // as the service runs.
    return "COMMAND=\"/bin/sh\" -c \"echo \\\"$*\\\" >> " + (work_ / "starts").string() +
           (stays ? "; exec sleep 30" : "") + "\" sh\n";
  }
  // The file does not exist until the command has run; the tests count on that reading as an empty
  // string.
  std::string starts() { return tolvane::test::read_file(work_ / "starts"); }
  // The process id the entry records.
  std::uint32_t entry_pid() {
    auto text = tolvane::test::read_file(root_.path() / "services" / "tolvane.service");
    // The leading newline ties the match to the start of a line, and 5 is the length of "\nPID=".
    // With "\nPID=42\n" the result is 42; without such a line it is 0.
    auto at = text.find("\nPID=");
    return at == std::string::npos ? 0 : std::uint32_t(std::stoul(text.substr(at + 5)));
  }

  tolvane::test::PlatformRoot root_;
  tolvane::test::TempDir work_;
  std::unique_ptr<LogCapture> log_;
  ContextPtr ctx_ = Context::background();
  Recorder scm_;
};

const std::vector<std::string> kOpened{"OpenSCManager", "OpenService tolvane", "QueryServiceStatusEx"};
// The reverse of the opening order: the service handle goes before the manager it came from.
const std::vector<std::string> kClosed{"CloseServiceHandle service", "CloseServiceHandle manager"};

std::vector<std::string> calls(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& p : parts)
    out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(ServiceStartTest, ARunningServiceIsNotStartedAgain) {
  tolvane::test::Child running = sleeper();
  entry(command(true) + "STATE=running\nPID=" + std::to_string(running.pid()) + "\n");
  auto p = StartServiceProcess(ctx_, scm_, "S-1-5-18", "tolvane", {"x"});
  ASSERT_THAT(p, tolvane::test::IsOk());
  EXPECT_EQ((*p)->PID(), std::uint32_t(running.pid()));
  EXPECT_FALSE((*p)->IsDead(ctx_));
  // Even a running service is queried twice, but there is no StartService between the queries.
  EXPECT_EQ(scm_.calls, calls({kOpened, {"QueryServiceStatusEx"}, kClosed}));
  EXPECT_EQ(starts(), "");
  EXPECT_TRUE(log_->entries().empty());
}

TEST_F(ServiceStartTest, AStoppedServiceIsStartedOnceWithItsArguments) {
  entry(command(true) + "STATE=stopped\n");
  auto p = StartServiceProcess(ctx_, scm_, "", "tolvane", {"a", "b c"});
  ASSERT_THAT(p, tolvane::test::IsOk());
  EXPECT_EQ(scm_.calls, calls({kOpened, {"StartService [a] [b c]", "QueryServiceStatusEx"}, kClosed}));
  EXPECT_FALSE((*p)->IsDead(ctx_));
  // The shell writes its line some time after the start call has returned, so the file is polled.
  ASSERT_TRUE(eventually([&] { return !starts().empty(); }));
  EXPECT_EQ(starts(), "a b c\n");
  // The system session's record: no user until asked.
  EXPECT_EQ((*p)->LogAttributes().size(), 1u);
  EXPECT_THAT((*p)->UserID(ctx_), tolvane::test::IsOkAndHolds(std::string("S-1-5-18")));
  EXPECT_TRUE((*p)->Kill(ctx_));
}

TEST_F(ServiceStartTest, FailuresAndTheirTexts) {
  // Declared outside the table because the last row's hook kills it, turning a pending stop into a
  // finished one between the two queries.
  tolvane::test::Child stopping = sleeper();
  struct Case {
    std::string name;
    std::string entry;  // empty: not installed
    std::optional<uid_t> as_user;
    std::string error;
    std::vector<std::string> calls;
    std::function<void()> before_second_query = nullptr;
  };
  // The expected calls show how far each attempt gets and that only opened handles are closed:
  // none without rights, just the manager when the service is not installed. A refused start is
  // not followed by a second query, and a service with a stop pending is not started at all.
  const Case cases[] = {
      {"disabled", command(true) + "START_TYPE=disabled\nSTATE=stopped\n", std::nullopt,
       "failed to start the tolvane service: The service cannot be started, either because it is disabled or "
       "because it has no enabled devices associated with it.",
       calls({kOpened, {"StartService"}, kClosed})},
      {"not installed",
       "",
       std::nullopt,
       "failed to open connection to the tolvane service: The specified service does not exist as an "
       "installed service.",
       {"OpenSCManager", "OpenService tolvane", "CloseServiceHandle manager"}},
      {"no rights",
       command(true),
       65534,
       "failed to connect to service manager: Access is denied.",
       {"OpenSCManager"}},
      {"stopped again", command(false) + "STATE=stopped\n", std::nullopt,
       "service tolvane still in stopped state following start attempt",
       calls({kOpened, {"StartService", "QueryServiceStatusEx"}, kClosed}),
       [&] {
         // The started command exits at once: the query comes after it has. The service manager may
         // already have reaped it, and then its id names no process at all.
         EXPECT_TRUE(eventually([&] {
           auto started = win::Process::open(entry_pid());
           // Only ESRCH counts as ended; after any other error the condition is false and polling
           // goes on.
           if (!started) return started.error().os_code() == ESRCH;
           return started->has_ended();
         }));
       }},
      {"stop pending, then stopped", "STATE=stop_pending\nPID=" + std::to_string(stopping.pid()) + "\n",
       std::nullopt, "service tolvane still in stopped state following start attempt",
       calls({kOpened, {"QueryServiceStatusEx"}, kClosed}), [&] { stopping.stop(SIGKILL); }},
  };
  for (const auto& c : cases) {
    // Removes the entry left by the row before; "not installed" depends on there being none.
    fs::remove(root_.path() / "services" / "tolvane.service");
    fs::remove(work_ / "starts");
    if (!c.entry.empty()) entry(c.entry);
    // A new recorder also sets the query count back to zero, so the hook fires on this row's own
    // second query.
    scm_ = Recorder();
    scm_.as_user = c.as_user;
    scm_.before_second_query = c.before_second_query;
    auto p = StartServiceProcess(ctx_, scm_, "", "tolvane", {});
    ASSERT_FALSE(p) << c.name;
    EXPECT_EQ(p.error().message(), c.error) << c.name;
    EXPECT_EQ(scm_.calls, c.calls) << c.name;
    // In these two cases every manager call succeeded and the error comes from the state found
    // afterwards, so there is no system error to attach.
    if (c.name != "stopped again" && c.name != "stop pending, then stopped") {
      EXPECT_NE(p.error().cause(), nullptr) << c.name << ": the system's error stays attached";
    } else {
      EXPECT_EQ(p.error().cause(), nullptr) << c.name;
    }
  }
}

TEST_F(ServiceStartTest, TheProcessReturnedIsTheOneTheQueryNamedNotANewHolderOfItsId) {
  tolvane::test::Child running = sleeper();
  entry("STATE=running\nPID=" + std::to_string(running.pid()) + "\n");
  // The query names the service's process by its id and start time; by the time it is opened, that
  // process has ended and its id belongs to `running`.
  scm_.alter_status = [](win::ServiceStatusProcess& status) { status.start_time += 1; };
  auto p = StartServiceProcess(ctx_, scm_, "", "tolvane", {});
  ASSERT_THAT(p, tolvane::test::IsOk());
  EXPECT_EQ((*p)->PID(), std::uint32_t(running.pid()));
  // The id belongs to a live process, but its start time differs from the reported one, so the
  // service's process counts as dead and Kill must refuse.
  EXPECT_TRUE((*p)->IsDead(ctx_));
  EXPECT_FALSE((*p)->Kill(ctx_));
  // With WNOHANG, waitpid returns 0 while the child is still running; it would return the child's
  // id if the child had been killed.
  EXPECT_EQ(waitpid(running.pid(), nullptr, WNOHANG), 0) << "the new holder of the id was not ended";
}

TEST_F(ServiceStartTest, AProcessIdOfZeroIsReturnedAsItIs) {
  entry("STATE=running\nPID=0\n");
  // A running state is enough for success: the caller gets a process object that reads as dead,
  // not an error.
  auto p = StartServiceProcess(ctx_, scm_, "", "tolvane", {});
  ASSERT_THAT(p, tolvane::test::IsOk());
  EXPECT_EQ((*p)->PID(), 0u);
  EXPECT_TRUE((*p)->IsDead(ctx_)) << "id 0 cannot be opened";
}

TEST_F(ServiceStartTest, FailedClosesAreWarningsAndChangeNothing) {
  tolvane::test::Child running = sleeper();
  entry("STATE=running\nPID=" + std::to_string(running.pid()) + "\n");
  scm_.closes_fail = true;
  auto p = StartServiceProcess(ctx_, scm_, "S-1-22-1-5", "tolvane", {});
  ASSERT_THAT(p, tolvane::test::IsOk());
  EXPECT_EQ((*p)->PID(), std::uint32_t(running.pid()));
  // Two warnings in this order show that a failed close of the service does not keep the manager
  // from being closed.
  EXPECT_EQ(log_->entries(), (std::vector<std::string>{"WARN failed to close service in service manager",
                                                       "WARN failed to disconnect from service manager"}));
  // The stopped-service test passes an empty SID and gets one attribute; the SID given here adds
  // the second.
  ASSERT_EQ((*p)->LogAttributes().size(), 2u) << "the session's SID is kept";
}

}  // namespace
}  // namespace watchdog::system
