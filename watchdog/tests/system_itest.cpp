#include <gtest/gtest.h>

#include <csignal>
#include <set>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "internal/slog/slog.h"
#include "internal/system/process.h"
#include "internal/system/user_session.h"
#include "test_support.h"
#include "windows/platform_root.h"
#include "windows/process.h"

namespace watchdog {
namespace {

using namespace watchdog::testing;

struct Lines : slog::Handler {
  std::vector<std::string> lines;
  bool enabled(const ContextPtr&, slog::Level) const override { return true; }
  tolvane::Status handle(const ContextPtr&, const slog::Record& r) override {
    lines.push_back(std::string(slog::level_name(r.level)) + " " + r.message);
    return {};
  }
  slog::HandlerPtr with_attrs(std::vector<slog::Attr>) const override { return nullptr; }
  slog::HandlerPtr with_group(std::string) const override { return nullptr; }
};

class SystemTest : public ::testing::Test {
 protected:
  static inline TestUser* user = nullptr;
  static void SetUpTestSuite() { user = new TestUser(); }
  static void TearDownTestSuite() { delete user; }
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
    ASSERT_TRUE(user->ok) << "useradd failed";
    slog::set_default(std::make_shared<slog::Logger>(log));
  }
  std::shared_ptr<Lines> log = std::make_shared<Lines>();
  ContextPtr ctx = Context::background();
};

TEST_F(SystemTest, LaunchAsTheSessionUser) {
  TempRoot root;
  // The session's display attachment: its display and the user's runtime folder with a bus socket.
  fs::path runtime = root.path / "run-user";
  fs::create_directories(runtime);
  ASSERT_EQ(chown(runtime.c_str(), user->uid, user->gid), 0);
  int bus = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", (runtime / "bus").c_str());
  ASSERT_EQ(bind(bus, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  root.session(5, user->uid, "active", "user", "DISPLAY=:77\nRUNTIME=" + runtime.string() + "\n");
  root.session(6, user->uid, "active", "user", "");  // no display: no desktop session
  fs::path probe = install_probe(root.path / "bin", "probe.exe");

  auto sessions = system::FindActiveSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  auto& session = sessions->front();
  auto started = session->CreateUserProcess(ctx, probe.string(), {"a", "b c"},
                                            {{"SystemRoot", "C:\\Windows"}, {"SystemDrive", "C:"}});
  ASSERT_TRUE(started) << started.error().display();
  std::uint32_t pid = (*started)->PID();
  auto report = wait_for_report(user->home, pid);
  ASSERT_TRUE(report);

  EXPECT_EQ(report->all("arg"), (std::vector<std::string>{probe.string(), "a", "b", "c"}));
  auto env = report->all("env");
  std::sort(env.begin(), env.end());
  EXPECT_EQ(env, (std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (runtime / "bus").string(),
                                           "DISPLAY=:77", "SystemDrive=C:", "SystemRoot=C:\\Windows",
                                           "XDG_RUNTIME_DIR=" + runtime.string()}));
  close(bus);
  EXPECT_EQ(report->one("cwd"), user->home.string());
  EXPECT_EQ(report->one("uid"), std::to_string(user->uid));
  EXPECT_EQ(report->one("euid"), std::to_string(user->uid));
  EXPECT_EQ(report->one("gid"), std::to_string(user->gid));
  EXPECT_EQ(report->one("egid"), std::to_string(user->gid));
  std::set<std::string> groups;
  for (const auto& g : report->all("group"))
    groups.insert(g);
  EXPECT_EQ(groups, (std::set<std::string>{std::to_string(user->gid), std::to_string(user->extra_gid)}));
  EXPECT_EQ(report->all("fd"), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(report->one("sid"), std::to_string(pid));  // leads a session of its own
  EXPECT_NE(report->one("sid"), std::to_string(getsid(0)));

  std::string sid = tolvane::win::sid_for_uid(user->uid);
  EXPECT_EQ(*session->UserID(), sid);
  auto attrs = (*started)->LogAttributes();
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(std::get<std::string>(attrs[1].value), sid);
  EXPECT_TRUE((*started)->Kill(ctx));
  // Asking whether it has ended reaps it: no zombie stays behind.
  EXPECT_TRUE(wait_until([&] { return (*started)->IsDead(ctx); }));
  EXPECT_EQ(waitpid(pid_t(pid), nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  session->Close(ctx);
}

TEST_F(SystemTest, FindsAgesAndKillsRealProcesses) {
  TempRoot root;
  root.session(7, user->uid);
  std::string exe = "wd-find-" + std::to_string(getpid()) + ".exe";
  fs::path probe = install_probe(root.path / "bin", exe);
  auto sessions = system::FindActiveSessions();
  ASSERT_TRUE(sessions && sessions->size() == 1);
  std::vector<std::uint32_t> pids;
  for (int i = 0; i < 2; ++i) {
    auto p = sessions->front()->CreateUserProcess(ctx, probe.string(), {}, {{"SystemRoot", "x"}});
    ASSERT_TRUE(p);
    pids.push_back((*p)->PID());
    ASSERT_TRUE(wait_for_report(user->home, pids.back()));
  }
  std::sort(pids.begin(), pids.end());

  for (const std::string& other :
       {exe.substr(0, exe.size() - 4), "WD" + exe.substr(2), (root.path / "bin" / exe).string()}) {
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
    EXPECT_EQ(*p->UserID(ctx), tolvane::win::sid_for_uid(user->uid));
    EXPECT_EQ(p->LogAttributes().size(), 2u);
  }
  log->lines.clear();
  ASSERT_TRUE((*found)[0]->Kill(ctx));
  EXPECT_EQ(log->lines, std::vector<std::string>{"INFO killed stale process"});
  EXPECT_TRUE(wait_until([&] { return (*found)[0]->IsDead(ctx); }));
  EXPECT_FALSE((*found)[1]->IsDead(ctx));
  ASSERT_TRUE((*found)[1]->Kill(ctx));
  EXPECT_TRUE(wait_until([&] { return system::FindProcessesByName(ctx, exe)->empty(); }));

  // Gone for good (reaped): the record still knows that it ended, it cannot be killed, and its user
  // cannot be read; a record made from the id alone cannot open it at all.
  ASSERT_TRUE(wait_until([&] { return !tolvane::win::Process::open(pids[0]); }, std::chrono::seconds(20)));
  EXPECT_TRUE((*found)[0]->IsDead(ctx));
  log->lines.clear();
  EXPECT_TRUE(system::existingProcess(pids[0], "").IsDead(ctx));
  EXPECT_EQ(log->lines,
            std::vector<std::string>{"INFO GetProcessExitCode failed to open process, assuming dead"});
  auto kill = (*found)[0]->Kill(ctx);
  ASSERT_FALSE(kill);
  EXPECT_EQ(kill.error().display().rfind("failed to open process: ", 0), 0u) << kill.error().display();
  auto uid = (*found)[0]->UserID(ctx);
  ASSERT_FALSE(uid);
  EXPECT_EQ(uid.error().display().rfind("getProcessToken failed to open process: ", 0), 0u);
  EXPECT_EQ((*found)[0]->LogAttributes().size(), 2u);  // the SID read earlier stays
  sessions->front()->Close(ctx);
}

// A record keeps the process it was made for: once that has ended, a new process that receives the same
// id is neither signalled nor taken for it.
TEST_F(SystemTest, ARecordNeverReachesANewProcessWithItsId) {
  pid_t first = fork();
  if (first == 0) {
    pause();
    _exit(0);
  }
  system::existingProcess record(std::uint32_t(first), "");
  EXPECT_FALSE(record.IsDead(ctx));
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  // ns_last_pid hands the id to the next fork, unless another process on the machine takes it first.
  pid_t second = -1;
  for (int attempt = 0; attempt < 100 && second != first; ++attempt) {
    if (second > 0) {
      kill(second, SIGKILL);
      waitpid(second, nullptr, 0);
    }
    std::ofstream("/proc/sys/kernel/ns_last_pid") << first - 1;
    second = fork();
    if (second == 0) {
      pause();
      _exit(0);
    }
  }
  ASSERT_EQ(second, first) << "could not hand the id to a new process";
  EXPECT_TRUE(record.IsDead(ctx));
  auto killed = record.Kill(ctx);
  ASSERT_FALSE(killed);
  EXPECT_EQ(killed.error().display().rfind("failed to open process: ", 0), 0u) << killed.error().display();
  EXPECT_FALSE(record.UserID(ctx));
  EXPECT_EQ(waitpid(second, nullptr, WNOHANG), 0) << "the new holder of the id still runs";
  kill(second, SIGKILL);
  waitpid(second, nullptr, 0);
}

TEST(ProcessExitCode, RunningEndedAndRefused) {
  ContextPtr ctx = Context::background();
  pid_t running = fork();
  if (running == 0) {
    pause();
    _exit(0);
  }
  pid_t ended = fork();
  if (ended == 0) _exit(3);
  ASSERT_TRUE(wait_until([&] {
    siginfo_t info{};
    return waitid(P_PID, ended, &info, WEXITED | WNOWAIT) == 0;  // a zombie until reaped below
  }));
  EXPECT_EQ(*system::GetProcessExitCode(ctx, running), 259u);
  EXPECT_EQ(*system::GetProcessExitCode(ctx, ended), 3u);
  EXPECT_TRUE(system::existingProcess(ended, "").IsDead(ctx));
  EXPECT_FALSE(system::existingProcess(running, "").IsDead(ctx));
  // Ids that would reach process groups are never signalled.
  for (std::uint32_t refused : {0u, 0x80000000u, 0xFFFFFFFFu}) {
    auto k = system::existingProcess(refused, "").Kill(ctx);
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().display().rfind("failed to open process: ", 0), 0u);
  }
  kill(running, SIGKILL);
  waitpid(running, nullptr, 0);
  waitpid(ended, nullptr, 0);
}

TEST_F(SystemTest, SessionsAndLaunchFailures) {
  TempRoot root;
  root.session(3, user->uid, "online");
  root.session(4, user->uid, "active", "greeter");
  root.session(9, user->uid);
  root.session(2, 0);
  auto sessions = system::FindActiveSessions();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 2u);
  auto attrs = (*sessions)[0]->LogAttributes();
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(std::get<std::int64_t>(attrs[0].value), 2);
  EXPECT_EQ(*(*sessions)[0]->UserID(), "S-1-5-18");
  EXPECT_EQ((*sessions)[0]->LogAttributes().size(), 2u);
  EXPECT_EQ(*(*sessions)[1]->UserID(), tolvane::win::sid_for_uid(user->uid));

  auto& s = (*sessions)[1];
  struct Case {
    std::string cmd;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string error;
  };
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
    EXPECT_EQ(r.error().display(), c.error);
  }

  fs::remove(root.path / "sessions" / "9");
  system::userSession gone(9);
  auto uid = gone.UserID();
  ASSERT_FALSE(uid);
  EXPECT_EQ(uid.error().display(),
            "failed to get user token for session 9: The specified session does not exist.");
  auto sys = system::CurrentSystemSession();
  ASSERT_EQ(sys->size(), 1u);
  EXPECT_EQ(*sys->front()->UserID(), "S-1-5-18");
  EXPECT_EQ(sys->front()->LogAttributes().size(), 1u);
}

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
