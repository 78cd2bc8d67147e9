// "spawn" as root: the program relaunches itself as the user of the active session, with that session's
// display, waits for the copy, and takes the copy with it when it is killed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "testing/test_user.h"
#include "testing/x_desktop.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvane::Status;
using tolvane::test::Child;
using tolvane::test::eventually;
using tolvane::test::IsOk;
using tolvane::test::IsOkAndHolds;
using tolvane::test::read_file;
using tolvane::test::ScopedEnv;
using tolvane::test::SpawnOptions;
using tolvane::test::TempDir;

struct ProcessInfo {
  pid_t pid;
  std::string name;
  uid_t uid;
  char state;
};

std::vector<ProcessInfo> processes() {
  std::vector<ProcessInfo> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream status(e.path() / "status");
    ProcessInfo p{pid_t(std::stol(name)), "", uid_t(-1), '?'};
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Name:\t", 0) == 0) p.name = line.substr(6);
      if (line.rfind("State:\t", 0) == 0) p.state = line[7];
      if (line.rfind("Uid:\t", 0) == 0) p.uid = uid_t(std::stoul(line.substr(5)));
    }
    if (p.uid != uid_t(-1)) out.push_back(p);
  }
  return out;
}

// The processes of `uid` that have not ended (zombies count as ended).
std::vector<ProcessInfo> running_as(uid_t uid) {
  std::vector<ProcessInfo> out;
  for (const auto& p : processes())
    if (p.uid == uid && p.state != 'Z') out.push_back(p);
  return out;
}

// Every line of `wanted` appears in `log`, in this order (other lines may come between them).
bool holds_in_order(const std::string& log, const std::vector<std::string>& wanted) {
  std::istringstream in(log);
  size_t next = 0;
  for (std::string line; next < wanted.size() && std::getline(in, line);)
    if (line == wanted[next] + "\r") ++next;
  return next == wanted.size();
}

const std::vector<std::string> kRelaunchLog = {
    "INFO: Spawning notification process on active session",
    "INFO: Enumerating sessions",
    "INFO: Querying user token",
    "INFO: Retrieving module filename",
    "INFO: Preparing active session notification command",
    "INFO: Creating notification process as active session user",
    "INFO: Creating job",
    "INFO: Assigning process to job",
    "INFO: Waiting for job process to finish",
    "INFO: Releasing command line buffer",
    "INFO: Closing handle to user token",
};
const std::vector<std::string> kCopyLog = {
    "INFO: Setting up notification dialog",
    "INFO: Setting notification dialog timeout",
    "INFO: Setting notification dialog HTML file",
    "INFO: Displaying notification dialog",
    "INFO: Writing dialog return value to output file",
};

class SpawnTest : public ::testing::Test {
 protected:
  static inline tolvane::test::TestUser* user = nullptr;
  static inline tolvane::test::XServer* x = nullptr;
  static inline Status started, authorised;
  static void SetUpTestSuite() {
    if (::geteuid() != 0) return;
    user = new tolvane::test::TestUser("hv");
    // As a display manager runs it: only clients with the cookie get in, and the user has it in its own
    // ~/.Xauthority, which no session file names.
    x = new tolvane::test::XServer();
    tolvane::test::XServerOptions options;
    options.keep_properties = true;
    options.auth = true;
    started = x->start(options);
    if (user->made() && started) authorised = x->write_authority(xauthority(), user->uid(), user->gid());
  }
  static void TearDownTestSuite() {
    delete x;
    delete user;
    x = nullptr;
    user = nullptr;
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make a test user and start a copy as that user";
    ASSERT_THAT(user->made(), IsOk()) << "useradd failed";
    ASSERT_THAT(started, IsOk()) << "Xvfb did not start";
    ASSERT_THAT(authorised, IsOk()) << "the user's authority file was not written";
    // Every folder the copy reads or writes is open to the user; the program is copied out of the build
    // tree, which the user may not be able to reach.
    for (const auto* d : {&dir_, &root_, &all_users_})
      fs::permissions(d->path(), fs::perms(0755));
    fs::create_directories(all_users_ / "tolvane");
    fs::permissions(all_users_ / "tolvane", fs::perms(0755));
    fs::create_directory(dir_ / "out");
    ASSERT_EQ(::chown((dir_ / "out").c_str(), user->uid(), user->gid()), 0);
    program_ = dir_ / "Halvorn";
    fs::copy_file(HALVORN_BINARY, program_);
    fs::permissions(program_, fs::perms(0755));
    fs::create_directory(root_ / "sessions");
    // What a service has: no display of its own, no runtime folder.
    env_.set("TOLVANE_PLATFORM_ROOT", root_.path().string())
        .set("ALLUSERSPROFILE", all_users_.path().string())
        .set("DBUS_SESSION_BUS_ADDRESS", "disabled:")
        .set("NO_AT_BRIDGE", "1")
        .unset("DISPLAY")
        .unset("XAUTHORITY")
        .unset("XDG_RUNTIME_DIR");
  }

  void TearDown() override { shell_.stop(SIGKILL); }

  // The user's ~/.Xauthority.
  static fs::path xauthority() { return user->home() / ".Xauthority"; }

  // `argv` as the test user, with the user's own group alone.
  static std::vector<std::string> as_user(std::vector<std::string> argv) {
    const std::string uid = std::to_string(user->uid()), gid = std::to_string(user->gid());
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=" + uid, "--regid=" + gid, "--groups=" + gid, "--"});
    return argv;
  }

  void session(unsigned id, const std::string& state) {
    std::ofstream(root_ / "sessions" / std::to_string(id))
        << "UID=" << user->uid() << "\nSTATE=" << state << "\nCLASS=user\nDISPLAY=" << x->name() << "\n";
  }

  // A desktop shell of the test user: a process named "explorer.exe" whose environment carries DISPLAY.
  void start_shell() {
    fs::copy_file("/bin/sleep", dir_ / "explorer.exe");
    fs::permissions(dir_ / "explorer.exe", fs::perms(0755));
    SpawnOptions options;
    options.env = std::vector<std::string>{"DISPLAY=" + x->name()};
    ASSERT_THAT(shell_.start(as_user({(dir_ / "explorer.exe").string(), "300"}), options), IsOk());
    ASSERT_TRUE(eventually([&] {
      for (const auto& p : processes())
        if (p.pid == shell_.pid() && p.name == "explorer.exe" && p.uid == user->uid()) return true;
      return false;
    }));
  }

  fs::path page(const std::string& script) {
    const fs::path p = dir_ / "page.html";
    std::ofstream(p) << "<!doctype html><html><body width=\"300\" height=\"200\"><script>" << script
                     << "</script></body></html>";
    fs::permissions(p, fs::perms(0644));
    return p;
  }

  Child spawn_program(const fs::path& html, const fs::path& out, const std::string& timeout) {
    Child program;
    EXPECT_THAT(program.start({program_.string(), html.string(), out.string(), timeout, "spawn"}), IsOk());
    return program;
  }

  std::string log() const { return read_file(all_users_ / "tolvane" / "halvorn.log"); }

  TempDir dir_, root_, all_users_;
  ScopedEnv env_;
  fs::path program_;
  Child shell_;
};

TEST_F(SpawnTest, TheCopyRunsAsTheSessionUserAndWritesTheAnswer) {
  struct Case {
    const char* name;
    const char* state;  // of the session file
    bool shell;         // the search goes through the desktop shell
  };
  const Case cases[] = {
      {"an active session", "active", false},
      {"the session of the user's desktop shell", "online", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(root_ / "sessions");
    fs::create_directory(root_ / "sessions");
    session(7, c.state);
    if (c.shell) {
      start_shell();
      // The first desktop shell in the process list decides; one of another test that started earlier
      // would take the search elsewhere.
      for (const auto& p : processes())
        if (p.name == "explorer.exe" && p.pid < shell_.pid()) GTEST_SKIP() << "another explorer.exe runs";
    }
    // The relaunching copy makes the log.
    fs::remove(all_users_ / "tolvane" / "halvorn.log");
    const fs::path out = dir_ / "out" / "answer.txt";
    // Without the session's display and the user's cookie for it the copy could show no page, and would
    // write "TIMEOUT".
    Child program = spawn_program(page("window.external.Complete('answered on the desktop')"), out, "30");
    EXPECT_THAT(program.wait(120s), IsOkAndHolds(0));
    EXPECT_EQ(read_file(out), "answered on the desktop");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, user->uid());
    // The copy's lines come while the relaunching copy waits for it, though only root may write the log.
    const std::string lines = log();
    EXPECT_TRUE(holds_in_order(lines, kRelaunchLog)) << lines;
    std::vector<std::string> waiting_around_copy = {"INFO: Waiting for job process to finish"};
    waiting_around_copy.insert(waiting_around_copy.end(), kCopyLog.begin(), kCopyLog.end());
    waiting_around_copy.push_back("INFO: Releasing command line buffer");
    EXPECT_TRUE(holds_in_order(lines, waiting_around_copy)) << lines;
    EXPECT_EQ(lines.find("ERROR"), std::string::npos) << lines;
    ASSERT_EQ(::stat((all_users_ / "tolvane" / "halvorn.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 0022, 0u) << std::oct << st.st_mode;
  }
}

TEST_F(SpawnTest, KillingTheRelaunchingCopyEndsTheCopy) {
  session(8, "active");
  Child program = spawn_program(page(""), dir_ / "out" / "never.txt", "60");
  const std::string name = program_.filename().string();
  std::optional<pid_t> copy;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& p : running_as(user->uid()))
          if (p.name == name) copy = p.pid;
        // The copy has its window up, as the user's cookie shows it.
        SpawnOptions options;
        options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "XAUTHORITY=" + xauthority().string()};
        const auto tree =
            tolvane::test::output_of({"xwininfo", "-display", x->name(), "-root", "-tree"}, options);
        return copy && tree && tree->find("\"Halvorn\"") != std::string::npos;
      },
      120s));
  ASSERT_EQ(::kill(program.pid(), SIGKILL), 0);
  program.stop(SIGKILL);
  // The copy and every helper process it started end with it.
  EXPECT_TRUE(eventually([&] { return running_as(user->uid()).empty(); }, 30s));
  for (const auto& p : running_as(user->uid()))
    ADD_FAILURE() << "still running: " << p.pid << " " << p.name;
  EXPECT_FALSE(fs::exists(dir_ / "out" / "never.txt"));
}

TEST_F(SpawnTest, AnOrdinaryUserGetsNoSessionToken) {
  session(9, "active");
  // A log the user may write to.
  { std::ofstream(all_users_ / "tolvane" / "halvorn.log"); }
  ASSERT_EQ(::chown((all_users_ / "tolvane" / "halvorn.log").c_str(), user->uid(), user->gid()), 0);
  const std::string program = program_.string(), html = page("").string(),
                    out = (dir_ / "out" / "none.txt").string();
  EXPECT_THAT(tolvane::test::run(as_user({program, html, out, "60", "spawn"}), {}, 180s), IsOkAndHolds(0));
  EXPECT_EQ(log(),
            "INFO: Spawning notification process on active session\r\n"
            "INFO: Enumerating sessions\r\n"
            "INFO: Querying user token\r\n"
            "ERROR: Unable to retrieve primary access token for active session\r\n");
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace halvorn
