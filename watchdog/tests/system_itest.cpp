/*
 * Runs the process and session code against real processes. Session files below a temporary
 * platform root describe who is logged in; a probe program is launched through such a session and
 * writes a report of its arguments, environment, ids and descriptors, which the tests compare with
 * what was asked for. Other tests find, age and kill processes, reuse a process id on purpose, and
 * check refused launches and paths. The tests built on the fixture need root, since they work with
 * a separate test user.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "internal/system/process.h"
#include "internal/system/user_session.h"
#include "slog/slog.h"
#include "test_support.h"
#include "testing/child.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "windows/platform_root.h"
#include "windows/process.h"

namespace watchdog {
namespace {

using namespace watchdog::testing;
using tolvane::test::LogCapture;

// The test user is made once and shared by the tests of the suite, while the log capture and the
// context belong to a single test.
class SystemTest : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TestUser> user;
  static void SetUpTestSuite() { user = std::make_unique<TestUser>("wd", true); }
  static void TearDownTestSuite() { user.reset(); }
  void SetUp() override {
    // The skip comes before the user is checked, as creating one cannot be expected to work
    // without root. Skipping or failing in SetUp also keeps the test body from running.
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    ASSERT_THAT(user->made(), tolvane::test::IsOk());
    log = std::make_unique<LogCapture>();
  }
  std::unique_ptr<LogCapture> log;
  ContextPtr ctx = Context::background();
};

TEST_F(SystemTest, LaunchAsTheSessionUser) {
  TempRoot root;
  // The session's display attachment: its display and the user's runtime folder with a bus socket.
  fs::path runtime = root.path() / "run-user";
  fs::create_directories(runtime);
  ASSERT_EQ(chown(runtime.c_str(), user->uid(), user->gid()), 0);
  // The socket is bound but nobody listens on it: its presence in the runtime folder is enough for
  // the bus address to be passed on.
  int bus = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // snprintf keeps the path within sun_path and ends it with a zero; a longer path would be cut
  // and the socket bound under another name.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (runtime / "bus").c_str());
  ASSERT_EQ(bind(bus, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  root.session(5, user->uid(), "active", "user", "DISPLAY=:77\nRUNTIME=" + runtime.string() + "\n");
  root.session(6, user->uid(), "active", "user", "");  // no display: no desktop session
  fs::path probe = install_probe(root.path() / "bin", "probe.exe");

  auto sessions = system::FindActiveSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  auto& session = sessions->front();
  auto started = session->CreateUserProcess(ctx, probe.string(), {"a", "b c"},
                                            {{"SystemRoot", "C:\\Windows"}, {"SystemDrive", "C:"}});
  ASSERT_TRUE(started) << started.error().message();
  std::uint32_t pid = (*started)->PID();
  // The report is named after the process id and written to the user's home, which is also the
  // working folder expected below.
  auto report = wait_for_report(user->home(), pid);
  ASSERT_TRUE(report);

  // The argument "b c" arrives as two, because the command line is split at blanks again.
  EXPECT_EQ(report->all("arg"), (std::vector<std::string>{probe.string(), "a", "b", "c"}));
  auto env = report->all("env");
  // The order of the environment is not part of the contract; the expected list is written in
  // sorted order.
  std::sort(env.begin(), env.end());
  // The whole environment is compared, so a variable leaking in from the test process, which runs
  // as root, would fail here. Besides the two variables handed over, the process gets those of the
  // user and the session and the platform root.
  EXPECT_EQ(env, (std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string(),
                                           "DISPLAY=:77", "HOME=" + user->home().string(),
                                           "SystemDrive=C:", "SystemRoot=C:\\Windows",
                                           "TOLVANE_PLATFORM_ROOT=" + root.path().string(),
                                           "XAUTHORITY=" + (user->home() / ".Xauthority").string(),
                                           "XDG_RUNTIME_DIR=" + runtime.string()}));
  close(bus);
  EXPECT_EQ(report->one("cwd"), user->home().string());
  EXPECT_EQ(report->one("uid"), std::to_string(user->uid()));
  EXPECT_EQ(report->one("euid"), std::to_string(user->uid()));
  EXPECT_EQ(report->one("gid"), std::to_string(user->gid()));
  EXPECT_EQ(report->one("egid"), std::to_string(user->gid()));
  // A set, because neither the order of the groups nor a repeated primary group matters.
  std::set<std::string> groups;
  for (const auto& g : report->all("group"))
    groups.insert(g);
  EXPECT_EQ(groups, (std::set<std::string>{std::to_string(user->gid()), std::to_string(user->extra_gid())}));
  // The bus socket is still held by the test at the time of the launch or shortly before, so an
  // exact list shows that descriptors other than the standard three are not passed on.
  EXPECT_EQ(report->all("fd"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(report->one("sid"), std::to_string(pid));  // leads a session of its own
  EXPECT_NE(report->one("sid"), std::to_string(getsid(0)));

  std::string sid = tolvane::win::sid_for_uid(user->uid());
  EXPECT_EQ(*session->UserID(), sid);
  auto attrs = (*started)->LogAttributes();
  // A launched process carries its user's SID as the second attribute without UserID having been
  // called on it.
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(std::get<std::string>(attrs[1].value), sid);
  EXPECT_TRUE((*started)->Kill(ctx));
  // Asking whether it has ended reaps it: no zombie stays behind.
  EXPECT_TRUE(eventually([&] { return (*started)->IsDead(ctx); }));
  // The result -1 with ECHILD means the child was already collected; 0 would mean that it still
  // runs, and its id that it was waiting as a zombie.
  EXPECT_EQ(waitpid(pid_t(pid), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  session->Close(ctx);
}

TEST_F(SystemTest, FindsAgesAndKillsRealProcesses) {
  TempRoot root;
  root.session(7, user->uid());
  // The id of the test process in the name keeps other programs, and a parallel run of this test,
  // out of the search results.
  std::string exe = "wd-find-" + std::to_string(getpid()) + ".exe";
  fs::path probe = install_probe(root.path() / "bin", exe);
  auto sessions = system::FindActiveSessions();
  ASSERT_TRUE(sessions && sessions->size() == 1);
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < 2; ++i) {
    auto p = sessions->front()->CreateUserProcess(ctx, probe.string(), {}, {{"SystemRoot", "x"}});
    ASSERT_TRUE(p);
    pids.push_back((*p)->PID());
    // The report proves that the probe itself is running; until then the new process might not yet
    // be known under the name searched for.
    ASSERT_TRUE(wait_for_report(user->home(), pids.back()));
  }
  // The ids are sorted because the search results are compared with them by position, and the
  // second process may have the lower id.
  std::sort(pids.begin(), pids.end());

  // Near misses: the name without ".exe", with its first two letters in capitals, and as a full
  // path. A match needs the exact file name, case included.
  for (const std::string& other :
       {exe.substr(0, exe.size() - 4), "WD" + exe.substr(2), (root.path() / "bin" / exe).string()}) {
    auto none = system::FindProcessesByName(ctx, other);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty()) << other;
  }
  auto found = system::FindProcessesByName(ctx, exe);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    auto& p = (*found)[i];
    EXPECT_EQ(p->PID(), pids[i]);  // in process-list order
    EXPECT_EQ(p->LogAttributes().size(), 1u);
    EXPECT_FALSE(p->IsDead(ctx));
    // Reading the user stores the SID in the record, which raises the attribute count from one to
    // two.
    EXPECT_EQ(*p->UserID(ctx), tolvane::win::sid_for_uid(user->uid()));
    EXPECT_EQ(p->LogAttributes().size(), 2u);
  }
  log->clear();
  ASSERT_TRUE((*found)[0]->Kill(ctx));
  EXPECT_EQ(log->entries(),
            std::vector<std::string>{"INFO killed stale process processID=" + std::to_string(pids[0])});
  EXPECT_TRUE(eventually([&] { return (*found)[0]->IsDead(ctx); }));
  // Both processes share a name, so this shows that the kill went to the one process and not to
  // the name.
  EXPECT_FALSE((*found)[1]->IsDead(ctx));
  ASSERT_TRUE((*found)[1]->Kill(ctx));
  EXPECT_TRUE(eventually([&] { return system::FindProcessesByName(ctx, exe)->empty(); }));

  // Gone for good (reaped): the record still knows that it ended, it cannot be killed, and its user
  // cannot be read; a record made from the id alone cannot open it at all.
  ASSERT_TRUE(eventually([&] { return !tolvane::win::Process::open(pids[0]); }, std::chrono::seconds(20)));
  EXPECT_TRUE((*found)[0]->IsDead(ctx));
  // Cleared so that the comparison below sees just the message from the record made out of the id.
  log->clear();
  EXPECT_TRUE(system::existingProcess(pids[0], "").IsDead(ctx));
  EXPECT_EQ(log->entries(), std::vector<std::string>{
                                "INFO GetProcessExitCode failed to open process, assuming dead processID=" +
                                std::to_string(pids[0]) + " reason=No such process"});
  auto kill = (*found)[0]->Kill(ctx);
  ASSERT_FALSE(kill);
  // rfind with position 0 tests for a prefix; what follows it is the system's own reason and is
  // left open.
  EXPECT_EQ(kill.error().message().rfind("failed to open process: ", 0), 0u) << kill.error().message();
  auto uid = (*found)[0]->UserID(ctx);
  ASSERT_FALSE(uid);
  EXPECT_EQ(uid.error().message().rfind("getProcessToken failed to open process: ", 0), 0u);
  EXPECT_EQ((*found)[0]->LogAttributes().size(), 2u);  // the SID read earlier stays
  sessions->front()->Close(ctx);
}

// A record keeps the process it was made for: once that has ended, a new process that receives the same
// id is neither signalled nor taken for it.
TEST_F(SystemTest, ARecordNeverReachesANewProcessWithItsId) {
  // Children that wait to be killed; every one is killed and reaped on the way out, whatever happens.
  tolvane::test::Child first_child, second_child;
  ASSERT_THAT(first_child.start({"sleep", "300"}), tolvane::test::IsOk());
  const pid_t first = first_child.pid();
  // Made while the first child still runs, so the record is tied to that process and not just to
  // the number.
  system::existingProcess record(std::uint32_t(first), "");
  EXPECT_FALSE(record.IsDead(ctx));
  // The id becomes free for reuse once the child has been both killed and reaped.
  first_child.stop(SIGKILL);
  // ns_last_pid hands the id to the next child, unless another process on the machine takes it first.
  pid_t second = -1;
  // Each round first ends the child that got a wrong id. The start value -1 matches no real
  // process, so at least one round runs.
  for (int attempt = 0; attempt < 200 && second != first; ++attempt) {
    second_child.stop(SIGKILL);
    // The kernel gives out the number after the one written: for a first id of 4711 this writes
    // 4710. The temporary stream closes at the end of the statement, so the value is in place
    // before the child starts.
    std::ofstream("/proc/sys/kernel/ns_last_pid") << first - 1;
    ASSERT_THAT(second_child.start({"sleep", "300"}), tolvane::test::IsOk());
    second = second_child.pid();
  }
  // Losing the race for the id says nothing about the record, so the test is skipped and not
  // failed.
  if (second != first) GTEST_SKIP() << "another process keeps taking the id";
  EXPECT_TRUE(record.IsDead(ctx));
  auto killed = record.Kill(ctx);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().message().rfind("failed to open process: ", 0), 0u) << killed.error().message();
  EXPECT_FALSE(record.UserID(ctx));
  // With WNOHANG, 0 means that the child exists and has not ended, so the refused kill did not
  // reach it.
  EXPECT_EQ(waitpid(second, nullptr, WNOHANG), 0) << "the new holder of the id still runs";
}

TEST(ProcessExitCode, RunningEndedAndRefused) {
  ContextPtr ctx = Context::background();
  // Ended and running children; neither is reaped before the end of the test.
  tolvane::test::Child running_child, ended_child;
  ASSERT_THAT(running_child.start({"sleep", "300"}), tolvane::test::IsOk());
  ASSERT_THAT(ended_child.start({"sh", "-c", "exit 3"}), tolvane::test::IsOk());
  const pid_t running = running_child.pid(), ended = ended_child.pid();
  // Waits for the end of the child without collecting it: WNOWAIT leaves the zombie in place, and
  // with it the exit code 3 that is read below.
  ASSERT_TRUE(eventually([&] {
    siginfo_t info{};
    return waitid(P_PID, ended, &info, WEXITED | WNOWAIT) == 0;  // a zombie until reaped below
  }));
  // 259 is STILL_ACTIVE, the exit code by which Windows reports a process that has not ended.
  EXPECT_EQ(*system::GetProcessExitCode(ctx, running), 259u);
  EXPECT_EQ(*system::GetProcessExitCode(ctx, ended), 3u);
  EXPECT_TRUE(system::existingProcess(ended, "").IsDead(ctx));
  EXPECT_FALSE(system::existingProcess(running, "").IsDead(ctx));
  // Ids that would reach process groups are never signalled.
  for (std::uint32_t refused : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    auto k = system::existingProcess(refused, "").Kill(ctx);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().message().rfind("failed to open process: ", 0), 0u);
  }
}

TEST_F(SystemTest, SessionsAndLaunchFailures) {
  TempRoot root;
  // Session 3 is left out for its state and session 4 for its class. Sessions 2 and 9 remain, in
  // the order of their ids although 9 is written first.
  root.session(3, user->uid(), "online");
  root.session(4, user->uid(), "active", "greeter");
  root.session(9, user->uid());
  root.session(2, 0);
  auto sessions = system::FindActiveSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  auto attrs = (*sessions)[0]->LogAttributes();
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(attrs[0].value), 2);
  // uid 0 is shown as S-1-5-18, the well-known SID of the local system account.
  EXPECT_EQ(*(*sessions)[0]->UserID(), "S-1-5-18");
  EXPECT_EQ((*sessions)[0]->LogAttributes().size(), 2u);
  EXPECT_EQ(*(*sessions)[1]->UserID(), tolvane::win::sid_for_uid(user->uid()));

  auto& s = (*sessions)[1];
  struct Case {
    std::string cmd;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
  // The first four commands break the path rules, the next two carry a zero byte in an argument or
  // a variable, and the last passes the checks and fails on creation. Strings with a zero byte
  // need an explicit length, or they would end there: the message with "A:b" has 58 characters,
  // zero included.
  const Case cases[] = {
      {"", {}, {}, "command string is not a valid path: "},
      {"//bin/true", {}, {}, "command string is not a valid path: //bin/true"},
      {"/bin/../true", {}, {}, "command string is not a valid path: /bin/../true"},
      {"/bin/", {}, {}, "command string is not a valid path: /bin/"},
      {"/bin/true", {std::string("a\0b", 3)}, {}, "failed to convert cmd to UTF16: invalid argument"},
      {"/bin/true",
       {},
       {{"A", std::string("b\0", 2)}},
       std::string("failed to convert envVars(A:b\0) to UTF16: invalid argument", 58)},
      // A refused creation is the system's error, as it stands.
      {"/nonexistent/tolvane-ui.exe", {}, {}, "No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = s->CreateUserProcess(Context::background(), c.cmd, c.args, c.env);
    ASSERT_FALSE(r) << c.cmd;
    EXPECT_EQ(r.error().message(), c.error);
  }

  fs::remove(root.path() / "sessions" / "9");
  // The object can be made for a session that does not exist; the lookup fails when its user is
  // asked for.
  system::userSession gone(9);
  auto uid = gone.UserID();
  ASSERT_FALSE(uid);
  EXPECT_EQ(uid.error().message(),
            "failed to get user token for session 9: The specified session does not exist.");
  auto sys = system::CurrentSystemSession();
  ASSERT_EQ(sys->size(), 1u);
  EXPECT_EQ(*sys->front()->UserID(), "S-1-5-18");
  // Stays at one attribute even after UserID, unlike session 2 above, which then has two.
  EXPECT_EQ(sys->front()->LogAttributes().size(), 1u);
}

// One leading slash is allowed. After it the path must be made of non-empty parts other than "."
// and "..", without a slash at the end, in valid UTF-8; a lone "." is the exception. Backslashes
// are ordinary characters, so "C:\Program Files\x.exe" is a single part.
TEST(CommandPath, LeadingSlashAcceptedOtherRulesKept) {
  struct Case {
    std::string path;
    bool ok;
  };
  const Case cases[] = {{".", true},
                        {"/opt/x/tolvane-ui.exe", true},
                        {"C:\\Program Files\\x.exe", true},
                        {"a/b", true},
                        {"", false},
                        {"/", false},
                        {"a//b", false},
                        {"a/./b", false},
                        {"a/", false},
                        {"..", false},
                        {"bad\xff", false}};
  for (const auto& c : cases)
    EXPECT_EQ(system::valid_command_path(c.path), c.ok) << c.path;
}

}  // namespace
}  // namespace watchdog
