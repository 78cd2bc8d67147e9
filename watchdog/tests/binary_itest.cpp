/*
 * Runs the built watchdog as a child process and judges it from outside: by its exit code, its two
 * output files, its text log, the service entry, and the reports that tray programs leave in the
 * test user's home. A Machine prepares the folders and registry values, a Watchdog starts the
 * binary with that machine's environment, and the test then polls for effects before it sends a
 * stop signal. Sessions, service entries and registry values are set before the start. The user
 * and its home are shared by the whole suite, so tests that count reports first empty the home.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include "internal/agent_resources/tolvane_ui/webview.h"
#include "internal/system/process.h"
#include "test_support.h"
#include "testing/child.h"
#include "testing/matchers.h"
#include "testing/x_desktop.h"
#include "windows/process.h"
#include "windows/registry.h"

namespace watchdog {
namespace {

using namespace watchdog::testing;

using tolvane::test::IsOk;
using tolvane::test::IsOkAndHolds;
using tolvane::test::read_file;

// The watchdog binary started by this test (so this test is its parent), with exactly `env` and the
// words `args`; with `closed` true, descriptors 0-2 are closed instead of going to files.
struct Watchdog {
  fs::path out, err;
  tolvane::test::Child process;
  Watchdog(const fs::path& dir, std::vector<std::string> env, std::vector<std::string> args = {},
           bool closed = false)
      : out(dir / "stdout"), err(dir / "stderr") {
    // The child gets only the variables handed in, so nothing in the caller's environment can
    // change a result.
    tolvane::test::SpawnOptions options;
    options.env = std::move(env);
    options.output = out;
    options.error_output = err;
    if (closed) options.close_fds = {0, 1, 2};
    // The program comes first as argv[0], so callers list only the words that follow it.
    args.insert(args.begin(), WATCHDOG_BINARY);
    // A failed start is recorded but does not leave the test, because a constructor cannot return
    // a fatal failure; the later waits then fail as well.
    EXPECT_THAT(process.start(std::move(args), options), IsOk());
  }
  pid_t pid() const { return process.pid(); }
  // The exit code; an error when a signal ended it or it still runs at the limit.
  tolvane::Result<int> wait() { return process.wait(); }
};

// A machine laid out under a temporary platform root. Tests declare it before the Watchdog, so
// that it outlives the child object that works in its folders.
struct Machine {
  TempRoot root;
  fs::path program_files, all_users, tray;
  // With `webview_installed` the WebView2 runtime's client key is present, so the tray resource's set-up
  // downloads nothing.
  explicit Machine(bool webview_installed = true) {
    program_files = root.path() / "pf";
    all_users = root.path() / "ProgramData";
    fs::create_directories(all_users);
    // The tray program is a probe that reports its process id, arguments, environment, user and
    // folder, which is how the tests see what it was started with.
    tray = install_probe(program_files / "Velmora", "tolvane-ui.exe");
    // Written by the test process and meant for the child, which gets the same root through
    // TOLVANE_PLATFORM_ROOT in env().
    auto key = tolvane::win::RegKey::create(tolvane::win::Hive::LocalMachine,
                                            "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    EXPECT_TRUE(key && key->set_value("InstallationType", tolvane::win::RegValue::string("Client")));
    if (webview_installed) install_webview();
  }
  void install_webview() const {
    EXPECT_TRUE(
        tolvane::win::RegKey::create(tolvane::win::Hive::LocalMachine, tolvane_ui::kWebView2ClientKey));
  }
  // Replaces the "Client" that the constructor wrote.
  void installation_type(const std::string& text) const {
    auto key = tolvane::win::RegKey::create(tolvane::win::Hive::LocalMachine,
                                            "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    EXPECT_TRUE(key && key->set_value("InstallationType", tolvane::win::RegValue::string(text)));
  }
  // The agent's executable: a copy of sleep named "tolvane.exe", in the program folder.
  fs::path install_agent() const {
    fs::path agent = program_files / "Velmora" / "tolvane.exe";
    // sleep stays alive for the seconds given and does nothing else. copy_file makes no folders,
    // so this relies on the program folder that came with the tray program.
    fs::copy_file("/bin/sleep", agent, fs::copy_options::overwrite_existing);
    return agent;
  }
  // Replaces the whole entry with KEY=value lines. The folder is made only here, so a machine
  // without this call has no agent service.
  void service_entry(const std::string& text) const {
    fs::create_directories(root.path() / "services");
    std::ofstream(root.path() / "services" / "tolvane.service") << text;
  }
  std::string service_entry() const { return read_file(root.path() / "services" / "tolvane.service"); }
  // The environment with a pass every 200 ms.
  std::vector<std::string> fast_env() const {
    auto e = env();
    e.push_back("TOLVANE_WATCHDOG_POLL_INTERVAL_MS=200");
    return e;
  }
  std::vector<std::string> env() const {
    return {"TOLVANE_PLATFORM_ROOT=" + root.path().string(),
            "PROGRAMFILES=" + program_files.string(),
            "ALLUSERSPROFILE=" + all_users.string(),
            "SystemRoot=C:\\Windows",
            "SystemDrive=C:",
            "PATH=/usr/bin:/bin"};
  }
  // Lies below the ALLUSERSPROFILE that env() hands to the child; a test that drops that variable
  // has to look elsewhere.
  std::string text_log() const { return read_file(all_users / "tolvane" / "watchdog.log"); }
};

// One user serves all tests and is removed when the suite ends. Making it needs root, so tests
// that use it skip without root and then check made().
class BinaryTest : public ::testing::Test {
 protected:
  static inline std::unique_ptr<TestUser> user;
  static void SetUpTestSuite() { user = std::make_unique<TestUser>("wd", true); }
  static void TearDownTestSuite() { user.reset(); }
};

TEST_F(BinaryTest, ConsoleModeStartsTheTrayProgramAndStopsOnInterrupt) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
  ASSERT_THAT(user->made(), IsOk());
  Machine s;
  // The session has to be there before the start, since this test keeps the default time between
  // passes.
  s.root.session(11, user->uid());
  Watchdog w(s.root.path(), s.env());

  std::optional<Report> report;
  ASSERT_TRUE(eventually([&] {
    for (const auto& e : fs::directory_iterator(user->home())) {
      auto name = e.path().filename().string();
      // The prefix has 13 characters, so the process id starts at index 13 and stoul stops at the
      // dot: "probe-report-4711.txt" gives 4711.
      if (name.rfind("probe-report-", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".txt") {
        report = wait_for_report(user->home(), std::stoul(name.substr(13)));
        return true;
      }
    }
    return false;
  })) << read_file(w.err);
  ASSERT_TRUE(report);
  std::uint32_t tray_pid = std::stoul(report->one("pid"));
  EXPECT_EQ(report->all("arg"), std::vector<std::string>{s.tray.string()});
  // The two variables of the launch contract, the machine's place, and the session's display attachment:
  // the session names no authority file, so the user's own serves.
  EXPECT_EQ(report->all("env"),
            (std::vector<std::string>{"SystemDrive=C:", "SystemRoot=C:\\Windows",
                                      "TOLVANE_PLATFORM_ROOT=" + s.root.path().string(), "DISPLAY=:0",
                                      "XAUTHORITY=" + (user->home() / ".Xauthority").string(),
                                      "HOME=" + user->home().string()}));
  EXPECT_EQ(report->one("uid"), std::to_string(user->uid()));
  EXPECT_EQ(report->one("cwd"), user->home().string());
  // The probe can report before the watchdog has written its own record, so the record is waited
  // for as well.
  ASSERT_TRUE(
      eventually([&] { return s.text_log().find("msg=\"started new process\"") != std::string::npos; }));
  // The user id in the log is the fixed prefix S-1-22-1- followed by the uid, so uid 1001 reads
  // S-1-22-1-1001.
  EXPECT_NE(s.text_log().find("process_id=" + std::to_string(tray_pid) + " user_id=S-1-22-1-" +
                              std::to_string(user->uid())),
            std::string::npos);

  kill(w.pid(), SIGINT);
  EXPECT_THAT(w.wait(), IsOkAndHolds(0)) << read_file(w.err);
  auto ctx = Context::background();
  // The tray program is the watchdog's child and not this test's, so it cannot be waited for
  // directly and is looked up by its id.
  EXPECT_TRUE(eventually([&] { return system::existingProcess(tray_pid, "").IsDead(ctx); }));
  // Read after the watchdog has ended, so both records are complete and their order can be
  // compared: the loop first says that it is leaving, then stops its processes.
  std::string log = s.text_log();
  auto exiting = log.find("msg=\"monitor tolvane UI exiting due to context canceled\"");
  auto stopped = log.find("msg=\"stopped active process\" user_id=S-1-22-1-" + std::to_string(user->uid()) +
                          " process_id=" + std::to_string(tray_pid) + " resource=TolvaneUI");
  ASSERT_NE(exiting, std::string::npos) << log;
  ASSERT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(exiting, stopped);
  EXPECT_EQ(read_file(w.err), "");  // once logging is set up nothing goes to standard error
}

#ifdef TOLVANE_UI_BINARY
TEST_F(BinaryTest, TheTrayProgramOpensItsWindowInASessionThatNamesNoAuthorityFile) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
  ASSERT_THAT(user->made(), IsOk());
  // Clears what earlier tests left, including any authority file, so the one written below is the
  // only one.
  for (const auto& e : fs::directory_iterator(user->home()))
    fs::remove_all(e.path());
  // As a display manager runs it: only clients with the cookie get in, and the user has it in its own
  // ~/.Xauthority, which the session file does not name.
  tolvane::test::XServer x;
  tolvane::test::XServerOptions auth;
  auth.auth = true;
  ASSERT_THAT(x.start(auth), IsOk());
  const fs::path authority = user->home() / ".Xauthority";
  ASSERT_THAT(x.write_authority(authority, user->uid(), user->gid()), IsOk());
  Machine s;
  // The real program replaces the probe and writes no report, so its window is the evidence here.
  fs::copy_file(TOLVANE_UI_BINARY, s.tray, fs::copy_options::overwrite_existing);
  s.root.session(16, user->uid(), "active", "user", "DISPLAY=" + x.name() + "\n");
  Watchdog w(s.root.path(), s.env());

  // Its window "main" (titled "tolvane-ui") is on the session's display.
  std::string tree;
  EXPECT_TRUE(eventually(
      [&] {
        tolvane::test::SpawnOptions options;
        // This query is a client like any other and needs the cookie too, or the server turns it
        // away.
        options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "XAUTHORITY=" + authority.string()};
        // A failed query counts as an empty tree and is tried again.
        tree = tolvane::test::output_of({"xwininfo", "-display", x.name(), "-root", "-tree"}, options)
                   .value_or("");
        return tree.find("\"tolvane-ui\"") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << tree << s.text_log();
  const std::string log = s.text_log();
  const auto started = log.find("msg=\"started new process\" process_id=");
  ASSERT_NE(started, std::string::npos) << log;
  EXPECT_NE(log.find("user_id=S-1-22-1-" + std::to_string(user->uid()), started), std::string::npos) << log;
  kill(w.pid(), SIGINT);
  EXPECT_THAT(w.wait(), IsOkAndHolds(0)) << read_file(w.err);
}
#endif

// Nothing follows the double dash, so the root command has no arguments and runs. With a word
// behind it, as in the table below, the same command line is an error.
TEST_F(BinaryTest, DoubleDashEndsTheFlagsAndRunsTheService) {
  Machine s;
  Watchdog w(s.root.path(), s.env(), {"--"});
  ASSERT_TRUE(eventually([&] { return s.text_log().find("msg=\"watchdog started\"") != std::string::npos; }))
      << read_file(w.err);
  kill(w.pid(), SIGINT);
  EXPECT_THAT(w.wait(), IsOkAndHolds(0)) << read_file(w.err);
}

TEST_F(BinaryTest, ClosedStandardDescriptorsNeverLeadOutputIntoTheLogs) {
  Machine s;
  // With 0 to 2 closed, the next files a process opens take those numbers. If a log file got
  // number 1, the printed version would end up inside it.
  Watchdog w(s.root.path(), s.env(), {"version"}, true);
  EXPECT_THAT(w.wait(), IsOkAndHolds(0));
  for (const char* name : {"watchdog.log", "watchdog_debug.log"}) {
    std::string log = read_file(s.all_users / "tolvane" / name);
    EXPECT_NE(log.find("starting watchdog"), std::string::npos) << name;
    // In the start record the version is followed by a blank and the commit, so this text with its
    // line break matches only the printed line.
    EXPECT_EQ(log.find("1.6.0\n"), std::string::npos) << name << ": " << log;
  }
}

TEST_F(BinaryTest, WithoutAllUsersProfileTheLogsLieInTheMachinesProgramData) {
  Machine s;
  auto env = s.env();
  // The name is compared with its equals sign, so only this variable is dropped.
  std::erase_if(env, [](const std::string& e) { return e.rfind("ALLUSERSPROFILE=", 0) == 0; });
  // A fresh platform root: the machine's folders are there as on every installation.
  const fs::path program_data = s.root.path() / "drive" / "ProgramData";
  // The version command is enough, because the start record is written for it too and it ends by
  // itself.
  Watchdog w(s.root.path(), env, {"version"});
  EXPECT_THAT(w.wait(), IsOkAndHolds(0)) << read_file(w.err);
  EXPECT_EQ(read_file(w.out), "1.6.0\n");
  EXPECT_EQ(read_file(w.err), "");
  EXPECT_NE(
      read_file(program_data / "tolvane" / "watchdog.log").find("msg=\"starting watchdog\" version=1.6.0"),
      std::string::npos);
}

// The process ids of the tray programs that have reported in the user's home.
std::set<std::uint32_t> tray_reports(const fs::path& home) {
  // Reports stay after their program has ended, so the size counts the copies started since the
  // home was last emptied, not those still running.
  std::set<std::uint32_t> out;
  for (const auto& e : fs::directory_iterator(home)) {
    auto name = e.path().filename().string();
    // Prefix and ending make 17 characters, so a longer name has at least one character for the
    // id; stoul would throw on none.
    if (name.rfind("probe-report-", 0) == 0 && name.size() > 17 && name.substr(name.size() - 4) == ".txt")
      out.insert(std::uint32_t(std::stoul(name.substr(13))));
  }
  return out;
}

// An id that can no longer be opened counts as ended, and so does a process that still has an
// entry but has finished.
bool has_ended(std::uint32_t pid) {
  auto p = tolvane::win::Process::open(pid);
  return !p || p->has_ended();
}

TEST_F(BinaryTest, TheTrayProgramFollowsTheDisableMarker) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
  ASSERT_THAT(user->made(), IsOk());
  // The counts of one and two below hold only if the home starts without reports.
  for (const auto& e : fs::directory_iterator(user->home()))
    fs::remove_all(e.path());
  Machine s;
  s.root.session(12, user->uid());
  Watchdog w(s.root.path(), s.fast_env());

  ASSERT_TRUE(eventually([&] { return tray_reports(user->home()).size() == 1; })) << read_file(w.err);
  std::uint32_t first = *tray_reports(user->home()).begin();

  // The marker ends the copy the watchdog tracks and starts none while it is there.
  std::ofstream(s.program_files / "Velmora" / "tolvane-ui-disable");
  ASSERT_TRUE(eventually([&] { return has_ended(first); }));
  // That the process is gone does not yet show who ended it; this record shows that the watchdog
  // did and that it tracked this very id.
  ASSERT_TRUE(eventually([&] {
    return s.text_log().find("msg=\"stopped active process\" user_id=S-1-22-1-" +
                             std::to_string(user->uid()) + " process_id=" + std::to_string(first) +
                             " resource=TolvaneUI") != std::string::npos;
  })) << s.text_log();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // five passes
  EXPECT_EQ(tray_reports(user->home()).size(), 1u);

  // Once it is gone, the next pass starts a copy again.
  fs::remove(s.program_files / "Velmora" / "tolvane-ui-disable");
  ASSERT_TRUE(eventually([&] { return tray_reports(user->home()).size() == 2; })) << s.text_log();
  auto reports = tray_reports(user->home());
  // The set is ordered by process id and not by start, so the known first copy is taken out to
  // find the new one.
  reports.erase(first);
  std::uint32_t second = *reports.begin();
  EXPECT_FALSE(has_ended(second));
  kill(w.pid(), SIGINT);
  EXPECT_THAT(w.wait(), IsOkAndHolds(0));
  EXPECT_TRUE(eventually([&] { return has_ended(second); }));
}

TEST_F(BinaryTest, TheWebViewRuntimeIsSetUpBeforeTheTrayProgramStarts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
  ASSERT_THAT(user->made(), IsOk());
  for (const auto& e : fs::directory_iterator(user->home()))
    fs::remove_all(e.path());
  // Without the runtime's key the set-up has to fetch the installer, which the link below makes
  // impossible.
  Machine s(false);
  s.root.session(14, user->uid());
  // A link that is refused before any request: the installation fails at once.
  auto env = s.fast_env();
  env.push_back("TOLVANE_WEBVIEW2_URL=http://127.0.0.1:1/installer");
  {
    // The inner scope ends the first watchdog object before a second one is started on the same
    // machine.
    Watchdog w(s.root.path(), env);
    ASSERT_TRUE(eventually([&] {
      return s.text_log().find(
                 "msg=\"Failed to initialize resource setup, preventing watchdog from running\"") !=
             std::string::npos;
    })) << s.text_log();
    auto log = s.text_log();
    // The failure is logged twice: by the resource with its direct cause, and by the caller with
    // the same cause behind the resource's name.
    auto failed = log.find(
        "msg=\"failed to install webview dependencies\" resource=TolvaneUI reason=\"failed "
        "to download WebView2 installer: ");
    EXPECT_NE(failed, std::string::npos) << log;
    EXPECT_NE(log.find("reason=\"failed to setup monitored resource 'TolvaneUI': failed to download WebView2 "
                       "installer: "),
              std::string::npos)
        << log;
    // The loop never ran: no tray program, now or later.
    std::this_thread::sleep_for(std::chrono::seconds(1));  // five periods
    EXPECT_TRUE(tray_reports(user->home()).empty());
    EXPECT_EQ(s.text_log().find("msg=\"started new process\""), std::string::npos);
    // A failed set-up does not end the process: it stays until the interrupt and still leaves with
    // exit code 0.
    kill(w.pid(), SIGINT);
    EXPECT_THAT(w.wait(), IsOkAndHolds(0)) << read_file(w.err);
  }

  // With the runtime in place the same link is never fetched, and the tray program starts.
  s.install_webview();
  Watchdog w(s.root.path(), env);
  // The home was emptied at the beginning and the first run started nothing, so exactly one report
  // is due.
  ASSERT_TRUE(eventually([&] { return tray_reports(user->home()).size() == 1; })) << s.text_log();
  kill(w.pid(), SIGINT);
  EXPECT_THAT(w.wait(), IsOkAndHolds(0)) << read_file(w.err);
  EXPECT_TRUE(eventually([&] { return has_ended(*tray_reports(user->home()).begin()); }));
}

TEST_F(BinaryTest, TheAgentServiceIsStartedThroughTheServiceManagerOnce) {
  Machine s;
  fs::path agent = s.install_agent();
  // The service is a 30 second sleep, long enough to outlast the checks below.
  s.service_entry("COMMAND=\"" + agent.string() + "\" 30\nSTART_TYPE=auto\nSTATE=stopped\n");
  Watchdog w(s.root.path(), s.fast_env());
  ASSERT_TRUE(eventually([&] { return s.service_entry().find("STATE=running") != std::string::npos; }))
      << read_file(w.err) << s.text_log();
  auto entry = s.service_entry();
  // The searched text has five characters, so the number starts five places further on. The line
  // break in front makes sure that PID is a whole key, and stoul stops at the end of the line.
  std::uint32_t pid = std::uint32_t(std::stoul(entry.substr(entry.find("\nPID=") + 5)));
  EXPECT_FALSE(has_ended(pid));
  // The line ends right after the id, without the user_id that the tray program's record carries.
  auto started = "msg=\"started new process\" process_id=" + std::to_string(pid) + "\n";
  ASSERT_TRUE(eventually([&] { return s.text_log().find(started) != std::string::npos; })) << s.text_log();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // five passes: tracked, so not started again
  // A second start would write another process id, so an unchanged entry shows that there was
  // none.
  EXPECT_EQ(s.service_entry(), entry);
  auto log = s.text_log();
  // The search begins one character after the start of the first record, so a hit would be a
  // second start.
  EXPECT_EQ(log.find("msg=\"started new process\"", log.find(started) + 1), std::string::npos) << log;
  kill(w.pid(), SIGINT);
  EXPECT_THAT(w.wait(), IsOkAndHolds(0));
  // The loop's clean-up ends the service's process too.
  EXPECT_TRUE(eventually([&] { return has_ended(pid); }));
}

TEST_F(BinaryTest, ARunningAgentServiceIsAdoptedAndNotStarted) {
  Machine s;
  fs::path agent = s.install_agent();
  tolvane::test::Child agent_process;
  // Started by the test itself, so the watchdog meets a process it did not create.
  ASSERT_THAT(agent_process.start({agent.string(), "30"}), IsOk());
  const pid_t running = agent_process.pid();
  // The watchdog looks for the agent by its executable's name, so it may start only once the
  // process table shows this one as tolvane.exe. Otherwise it could miss the process and ask for a
  // start.
  ASSERT_TRUE(eventually([&] {
    auto e = tolvane::win::process_entry(std::uint32_t(running));
    return e && e->exe_name == "tolvane.exe";
  }));
  s.service_entry("COMMAND=\"" + agent.string() + "\" 30\nSTATE=running\nPID=" + std::to_string(running) +
                  "\n");
  const std::string entry = s.service_entry();
  Watchdog w(s.root.path(), s.fast_env());
  ASSERT_TRUE(eventually([&] {
    // S-1-5-18 is the well-known id of the local system account.
    return s.text_log().find("msg=\"found existing process\" process_id=" + std::to_string(running) +
                             " user_id=S-1-5-18") != std::string::npos;
  })) << s.text_log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(s.service_entry(), entry) << "no start request";
  EXPECT_EQ(s.text_log().find("msg=\"started new process\""), std::string::npos);
  kill(w.pid(), SIGINT);
  EXPECT_THAT(w.wait(), IsOkAndHolds(0));
}

TEST_F(BinaryTest, ServerCoreLeavesTheWatchdogIdle) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make a test user";
  ASSERT_THAT(user->made(), IsOk());
  for (const auto& e : fs::directory_iterator(user->home()))
    fs::remove_all(e.path());
  Machine s;
  // A session, a tray program and a stopped service are all in place, so the watchdog would have
  // work on an ordinary machine. Only the installation type set next keeps it idle.
  s.root.session(13, user->uid());
  s.installation_type("Server Core");
  fs::path agent = s.install_agent();
  s.service_entry("COMMAND=\"" + agent.string() + "\" 30\nSTATE=stopped\n");
  Watchdog w(s.root.path(), s.fast_env());
  ASSERT_TRUE(eventually([&] {
    return s.text_log().find("msg=\"process watchdog is not supported on this platform\"") !=
           std::string::npos;
  })) << s.text_log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(tray_reports(user->home()).empty());
  EXPECT_EQ(s.service_entry().find("STATE=running"), std::string::npos);
  // Idle, not ended: it still answers the interrupt.
  EXPECT_EQ(waitpid(w.pid(), nullptr, WNOHANG), 0);
  kill(w.pid(), SIGINT);
  EXPECT_THAT(w.wait(), IsOkAndHolds(0));
}

TEST_F(BinaryTest, StartedFromTheDesktopShellItExplainsAndEnds) {
  Machine s;
  // A shell named like the desktop shell runs the watchdog as its child.
  fs::path shell = s.root.path() / "explorer.exe";
  // The copy behaves as a normal shell; its file name is what makes it look like the desktop shell
  // to its child.
  fs::copy_file("/bin/sh", shell);
  tolvane::test::SpawnOptions options;
  options.env = s.env();
  options.output = s.root.path() / "out";
  options.error_output = s.root.path() / "err";
  const fs::path out = options.output, err = options.error_output;
  auto begin = std::chrono::steady_clock::now();
  // The echo has two uses: it writes the watchdog's exit code into the output, and as a second
  // command it keeps the shell from replacing itself with the watchdog, which would leave no
  // explorer.exe as parent.
  auto status =
      tolvane::test::run({shell.string(), "-c", std::string(WATCHDOG_BINARY) + " version; echo $?"}, options);
  auto took = std::chrono::steady_clock::now() - begin;
  // This is the shell's status, which comes from echo; the watchdog's own code is the 1 in the
  // output file.
  EXPECT_THAT(status, IsOkAndHolds(0));
  EXPECT_EQ(read_file(out), "1\n") << "no command ran, exit code 1";
  EXPECT_EQ(read_file(err),
            "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
  // The program waits before it ends, so the explanation stays readable in a window that closes
  // with it.
  EXPECT_GE(took, std::chrono::seconds(5));
}

// The receiving end of the service manager's notify socket. Being a datagram socket, it gives one
// whole report for each receive, in the order sent. It has to be bound before the watchdog starts,
// or the first report has no receiver.
struct NotifySocket {
  fs::path path;
  int fd = -1;
  explicit NotifySocket(const fs::path& dir) : path(dir / "notify") {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The address is zeroed first and the last byte is never written, so the path stays
    // terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A report that does not come makes receive return "<nothing>" after 15 seconds, so the
    // comparison fails and the test does not hang.
    timeval tv{15, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~NotifySocket() { close(fd); }
  std::string receive() {
    char buf[512];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    return n < 0 ? "<nothing>" : std::string(buf, size_t(n));
  }
};

TEST_F(BinaryTest, ServiceModeReportsReadyAndStoppingAndStopsOnTerm) {
  Machine s;
  NotifySocket notify(s.root.path());
  auto env = s.env();
  env.push_back("NOTIFY_SOCKET=" + notify.path.string());
  // This test stands in for the service manager: the watchdog's parent is this process.
  env.push_back("TOLVANE_SERVICE_MANAGER_PID=" + std::to_string(getpid()));
  Watchdog w(s.root.path(), env);
  // One report is taken for each check, so an extra or missing one would shift all that follow and
  // fail the test.
  EXPECT_EQ(notify.receive(), "STATUS=Starting");
  EXPECT_EQ(notify.receive(), "READY=1\nSTATUS=Running");
  // Waits for the record of the started loop, so that the stop request meets a service that is
  // fully up.
  ASSERT_TRUE(eventually([&] { return s.text_log().find("msg=\"watchdog started\"") != std::string::npos; }));
  kill(w.pid(), SIGTERM);
  EXPECT_EQ(notify.receive(), "STOPPING=1\nSTATUS=Stopping");
  EXPECT_EQ(notify.receive(), "STATUS=Stopped");
  EXPECT_THAT(w.wait(), IsOkAndHolds(0)) << read_file(w.err);
}

// Shared by help and flag errors. Help puts the description and an empty line before it; a flag
// error puts its message before it and one more line break after it. An unknown command gets only
// a short hint.
const char* kUsage =
    "Usage:\n"
    "  watchdog [flags]\n"
    "  watchdog [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  version     Print the version of watchdog\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for watchdog\n"
    "\n"
    "Use \"watchdog [command] --help\" for more information about a command.\n";

// Needs neither a session nor a user, so it stands outside the fixture and also runs without root.
TEST(BinaryCommands, VersionHelpAndParserErrors) {
  struct Case {
    std::string args;
    int code;
    std::string out, err;
  };
  // Help goes to standard output with code 0, errors to standard error with code 1. Grouped short
  // flags are all read before help is shown, so -hx fails on x just as -xh does, while -hh is
  // plain help.
  const Case cases[] = {
      {"version", 0, "1.6.0\n", ""},
      {"version extra words", 0, "1.6.0\n", ""},
      {"bogus", 1, "",
       "Error: unknown command \"bogus\" for \"watchdog\"\nRun 'watchdog --help' for usage.\n"},
      {"--bogus", 1, "", "Error: unknown flag: --bogus\n" + std::string(kUsage) + "\n"},
      {"version --bogus", 1, "",
       "Error: unknown flag: --bogus\nUsage:\n  watchdog version [flags]\n\nFlags:\n  -h, --help   help for "
       "version\n\n"},
      {"--help", 0, "Watchdog service for monitoring various Velmora processes\n\n" + std::string(kUsage),
       ""},
      {"-hx", 1, "", "Error: unknown shorthand flag: 'x' in -hx\n" + std::string(kUsage) + "\n"},
      {"-xh", 1, "", "Error: unknown shorthand flag: 'x' in -xh\n" + std::string(kUsage) + "\n"},
      {"-hh", 0, "Watchdog service for monitoring various Velmora processes\n\n" + std::string(kUsage), ""},
      // After "--" every word is an argument: the root command takes none.
      {"-- version", 1, "",
       "Error: unknown command \"version\" for \"watchdog\"\nRun 'watchdog --help' for usage.\n"},
      {"version -- --bogus", 0, "1.6.0\n", ""},
      {"help", 0, "Watchdog service for monitoring various Velmora processes\n\n" + std::string(kUsage), ""},
  };
  for (const auto& c : cases) {
    // A new machine for each command line, so the start record found at the end must come from
    // this run.
    Machine s;
    tolvane::test::SpawnOptions options;
    options.env = s.env();
    options.output = s.root.path() / "out";
    options.error_output = s.root.path() / "err";
    const fs::path out = options.output, err = options.error_output;
    std::vector<std::string> argv = {WATCHDOG_BINARY};
    // The text is split at blanks only, so a case cannot express an empty word or one that
    // contains a blank.
    std::istringstream words(c.args);
    for (std::string word; words >> word;)
      argv.push_back(word);
    EXPECT_THAT(tolvane::test::run(argv, options), IsOkAndHolds(c.code)) << c.args;
    EXPECT_EQ(read_file(out), c.out) << c.args;
    EXPECT_EQ(read_file(err), c.err) << c.args;
    // The start record is written for every command line.
    EXPECT_NE(s.text_log().find("msg=\"starting watchdog\" version=1.6.0 commit=\"\" date=\"\" builtBy=\"\""),
              std::string::npos);
  }
}

}  // namespace
}  // namespace watchdog
