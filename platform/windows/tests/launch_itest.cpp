/*
 * Launches real programs as root and checks what they receive and what remains of them: exit
 * codes, system errors, environment, arguments, descriptors, lifetime and session. The fixture
 * gets a token for uid 0 before each test, and sh() runs a script in the test's temporary folder.
 * A test launches a child, inspects it through the files it writes or through /proc, and then
 * waits for it, after terminate() where it would run on. Leaving no child behind matters, because
 * the test of refused launches asks whether the whole process has one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/desktop_shell.h"
#include "windows/launch.h"

namespace tolvane::win {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::IsErrorWith;
using test::IsOk;
using test::IsOkAndHolds;

// Launching changes groups and user ids: only root may, even for its own identity.
class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    auto t = token_for_uid(0);
    ASSERT_THAT(t, IsOk());
    token_ = *t;
  }
  // Runs `script` with /bin/sh in `dir`.
  Result<Process> sh(const std::string& script, LaunchOptions options = {}) {
    // The script is placed between double quotes to reach sh as a single argument, so it must not
    // contain a double quote. PATH is handed over so that the shell finds programs such as sleep.
    return launch_as_user(token_, "\"/bin/sh\" -c \"" + script + "\"", {"PATH=/usr/bin:/bin"},
                          dir_.path().string(), options);
  }
  // Filled in by SetUp(); a test may change its own copy before launching, as the environment test
  // does.
  UserToken token_;
  test::TempDir dir_;
};

TEST_F(LaunchTest, TheCallerWaitsForItsChildAndReadsItsExitCode) {
  struct Case {
    std::string script;
    std::uint32_t code;
  };
  // $$ is the shell's own process id, so the shell dies by the signal; the code is then 128 plus
  // the signal number, 137 for 9 and 143 for 15.
  const Case cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -9 $$", 128 + 9}, {"kill -15 $$", 128 + 15}};
  for (const auto& c : cases) {
    auto p = sh(c.script);
    ASSERT_THAT(p, IsOk()) << c.script;
    EXPECT_THAT(p->wait(), IsOkAndHolds(c.code)) << c.script;
    // Reaped, and the code is kept.
    EXPECT_THAT(p->exit_code(), IsOkAndHolds(c.code));
    EXPECT_TRUE(p->has_ended());
  }
}

TEST_F(LaunchTest, ARefusedCreationReturnsTheSystemErrorUnchanged) {
  struct Case {
    std::string line, folder, application;
    int code;
  };
  std::ofstream(dir_ / "data.txt") << "not a program";
  fs::permissions(dir_ / "data.txt", fs::perms(0644));
  // In turn: a missing program, a missing working folder, a file without execute permission
  // (refused even to root), and a missing application, whose name is used in place of the command
  // line's first word.
  const Case cases[] = {
      {"\"/nonexistent/x.exe\" ", "/", "", ENOENT},
      {"\"/bin/true\" ", "/nonexistent", "", ENOENT},
      {"\"" + (dir_ / "data.txt").string() + "\" ", "/", "", EACCES},
      {"anything", "/", "/nonexistent/y", ENOENT},
  };
  for (const auto& c : cases) {
    auto p = launch_as_user(token_, c.line, {}, c.folder, {c.application, false});
    ASSERT_FALSE(p) << c.line;
    EXPECT_EQ(p.error().message(), std::strerror(c.code)) << c.line;
    EXPECT_EQ(p.error().os_code(), c.code);
  }
  // Nothing is left to reap.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST_F(LaunchTest, EnvironmentIsExactlyTheBlockPlusTheMachinesVariablesAndTheSessionsAttachment) {
  // The session's DISPLAY has to replace the :1 that the block below passes in.
  token_.session_environment = {"DISPLAY=:42", "XDG_RUNTIME_DIR=/run/user/0"};
  struct Case {
    std::optional<std::string> root, roots;  // the starter's TOLVANE_PLATFORM_ROOT, TOLVANE_CODESIGN_ROOTS
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // The machine is the starter's, whatever the block says.
      {"/machine",
       std::nullopt,
       {"A=1", "B=2", "DISPLAY=:42", "TOLVANE_PLATFORM_ROOT=/machine", "XDG_RUNTIME_DIR=/run/user/0"}},
      {"/machine",
       "/machine/roots.pem",
       {"A=1", "B=2", "DISPLAY=:42", "TOLVANE_CODESIGN_ROOTS=/machine/roots.pem",
        "TOLVANE_PLATFORM_ROOT=/machine", "XDG_RUNTIME_DIR=/run/user/0"}},
      {std::nullopt, std::nullopt, {"A=1", "B=2", "DISPLAY=:42", "XDG_RUNTIME_DIR=/run/user/0"}},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    // Both variables are set or removed in every round, so that values from the surroundings of
    // the test run cannot reach the child.
    for (const auto& [name, value] :
         {std::pair{"TOLVANE_PLATFORM_ROOT", c.root}, std::pair{"TOLVANE_CODESIGN_ROOTS", c.roots}}) {
      if (value) {
        env.set(name, *value);
      } else {
        env.unset(name);
      }
    }
    // The block's /elsewhere must never arrive: the starter's root replaces it, and where the
    // starter has none, the variable is missing from the child altogether.
    auto p = launch_as_user(token_, "\"/bin/sh\" -c \"env > env.txt\"",
                            {"A=1", "DISPLAY=:1", "TOLVANE_PLATFORM_ROOT=/elsewhere", "B=2"},
                            dir_.path().string());
    ASSERT_THAT(p, IsOk());
    ASSERT_THAT(p->wait(), IsOkAndHolds(0u));
    std::vector<std::string> lines;
    std::ifstream in(dir_ / "env.txt");
    for (std::string l; std::getline(in, l);)
      lines.push_back(l);
    // sh adds PWD (and may add SHLVL); the rest is what was handed over, the attachment winning.
    std::erase_if(lines, [](const std::string& l) {
      return l.rfind("PWD=", 0) == 0 || l.rfind("SHLVL=", 0) == 0 || l.rfind("_=", 0) == 0;
    });
    // The order of the environment is not part of the check; the expected lists are written in
    // sorted order to match.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, c.expected) << c.root.value_or("(unset)");
  }
}

TEST_F(LaunchTest, TheApplicationRunsWithTheCommandLinesArguments) {
  // The command line's first word becomes argument zero although /bin/sh is what runs. With -c and
  // no further arguments the shell shows that word as $0, so the file holds "my name".
  auto p = launch_as_user(token_, "\"my name\" -c \"echo $0 > out.txt\"", {}, dir_.path().string(),
                          {"/bin/sh", false});
  ASSERT_THAT(p, IsOk());
  ASSERT_THAT(p->wait(), IsOkAndHolds(0u));
  EXPECT_EQ(test::read_file(dir_ / "out.txt"), "my name\n");
}

TEST_F(LaunchTest, TheChildHasTheStandardDescriptorsAndTheHandedOverOneAlone) {
  std::ofstream(dir_ / "handed.txt") << "";
  // The cases are no descriptor, one that has to move to kInheritedFd, and one that already has
  // that number, where a plain dup2 onto itself would leave close-on-exec set.
  enum class Hand { None, Elsewhere, OnItsNumber };
  for (const Hand hand : {Hand::None, Hand::Elsewhere, Hand::OnItsNumber}) {
    SCOPED_TRACE(int(hand));
    // The lowest free number goes first: to the handed-over one when it should land on its own number.
    auto open_handed = [&] { return UniqueFd(::open((dir_ / "handed.txt").c_str(), O_RDONLY | O_CLOEXEC)); };
    UniqueFd handed = hand == Hand::OnItsNumber ? open_handed() : UniqueFd();
    // A descriptor that is not close-on-exec goes too.
    UniqueFd kept(::open("/dev/zero", O_RDONLY));
    // Opened after `kept`, which has taken the lowest free number, so this one normally gets a
    // higher number and has to be moved.
    if (!handed) handed = open_handed();
    ASSERT_TRUE(kept && handed);
    if (hand == Hand::OnItsNumber && handed.get() != kInheritedFd)
      GTEST_SKIP() << "descriptor 3 is taken in this process";
    LaunchOptions options;
    if (hand != Hand::None) options.inherited_fd = handed.get();
    auto p = launch_as_user(token_, "\"/bin/sleep\" 60", {}, dir_.path().string(), options);
    ASSERT_THAT(p, IsOk());
    std::map<int, fs::path> expected = {{0, "/dev/null"}, {1, "/dev/null"}, {2, "/dev/null"}};
    // Whatever its number here, the child must see the file at kInheritedFd.
    if (hand != Hand::None) expected[kInheritedFd] = dir_ / "handed.txt";
    // The loader holds a library open for a moment once the program has started; a descriptor that came
    // from the caller stays.
    EXPECT_TRUE(eventually([&]() -> ::testing::AssertionResult {
      // The whole table is compared, so one descriptor too many fails just as a missing one does.
      // The error code keeps entries that vanish during the walk from throwing; the next attempt
      // reads the table again.
      std::map<int, fs::path> descriptors;
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(fs::path("/proc") / std::to_string(p->pid()) / "fd", ec))
        descriptors[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path(), ec);
      if (descriptors == expected) return ::testing::AssertionSuccess();
      auto seen = ::testing::AssertionFailure() << "descriptors:";
      for (const auto& [fd, target] : descriptors)
        seen << " " << fd << " " << target;
      return seen;
    }));
    ASSERT_THAT(p->terminate(), IsOk());
    EXPECT_THAT(p->wait(), IsOkAndHolds(128u + SIGKILL));
  }
}

TEST_F(LaunchTest, AChildThatShouldDieWithItsParentEndsWithTheStartingThread) {
  for (bool die : {true, false}) {
    // Lives outside the thread so that the handle outlasts its starter. A failed assertion inside
    // the lambda leaves only the lambda, which is why `p` is checked again after the join.
    std::optional<Process> p;
    std::thread starter([&] {
      auto started = sh("sleep 30", {"", die});
      ASSERT_THAT(started, IsOk());
      p.emplace(std::move(*started));
    });
    // Once joined, the launching thread is gone while the test process lives on, so the case tells
    // the end of the thread from the end of the process.
    starter.join();
    ASSERT_TRUE(p);
    if (die) {
      EXPECT_THAT(p->wait(), IsOkAndHolds(128u + 9)) << "killed when its starter ended";
    } else {
      // A pidfd becomes readable when its process ends, so a poll that times out with 0 after 300
      // ms shows the child outlived the thread.
      pollfd pfd{p->fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&pfd, 1, 300), 0) << "still running";
      EXPECT_THAT(p->terminate(), IsOk());
      EXPECT_THAT(p->wait(), IsOkAndHolds(128u + 9));
    }
  }
}

TEST_F(LaunchTest, ADroppedChildIsReapedOnceItEnds) {
  std::uint32_t pid = 0;
  {
    // The inner scope destroys the handle while the child still sleeps, without a wait; only the
    // process id is kept.
    auto p = sh("sleep 0.2");
    ASSERT_THAT(p, IsOk());
    pid = p->pid();
  }
  // Still running when dropped: reaped by a later launch or walk once it has ended.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  reap_dropped_children();
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "no zombie left";
  // An answer of -1 means the process is no longer a child of this one, so it was reaped and not
  // merely ended.
  EXPECT_EQ(::waitpid(pid_t(pid), nullptr, WNOHANG), -1);
}

TEST_F(LaunchTest, APidfdNamesOneProcessForGood) {
  auto p = sh("sleep 30");
  ASSERT_THAT(p, IsOk());
  auto entry = process_entry(p->pid());
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->exe_name, fs::canonical("/bin/sh").filename().string());
  EXPECT_EQ(entry->parent_pid, std::uint32_t(::getpid()));
  // A second handle, made from the process entry and not by launching, to compare with `p` after
  // the end.
  auto opened = Process::open(*entry);
  ASSERT_THAT(opened, IsOk());
  EXPECT_THAT(opened->exit_code(), IsOkAndHolds(kStillActive));
  EXPECT_THAT(opened->user(), IsOkAndHolds(0u));
  ASSERT_THAT(p->terminate(), IsOk());
  ASSERT_THAT(p->wait(), IsOkAndHolds(128u + 9));
  // Gone and reaped: the other handle can no longer read it, and a stale entry cannot be opened.
  EXPECT_TRUE(opened->has_ended());
  // The wait through `p` has consumed the exit status, so this handle, which did not read it in
  // time, gets ESRCH instead of a code.
  EXPECT_THAT(opened->exit_code(), IsErrorWith(std::strerror(ESRCH)));
  EXPECT_THAT(opened->user(), IsErrorWith(std::strerror(ESRCH)));
  EXPECT_FALSE(opened->terminate());
  // Now the id belongs to a live process while the rest describes the ended one, as after reuse of
  // an id. A check that the id exists would accept it, so opening must compare more than that.
  ProcessEntry stale = *entry;
  stale.pid = std::uint32_t(::getpid());
  EXPECT_THAT(Process::open(stale), IsErrorWith(std::strerror(ESRCH)));
}

TEST_F(LaunchTest, DesktopShellsAndTheSessionOfAProcess) {
  // Session files are placed under a temporary root, which keeps the sessions of the real machine
  // out of the answers.
  test::PlatformRoot root;
  fs::create_directories(root.path() / "sessions");
  std::ofstream(root.path() / "sessions" / "3") << "UID=0\nSTATE=online\nDISPLAY=:1\n";
  std::ofstream(root.path() / "sessions" / "5") << "UID=0\nSTATE=active\nDISPLAY=:2\n";
  std::ofstream(root.path() / "sessions" / "6") << "UID=1\nSTATE=active\nDISPLAY=:3\n";
  // A copy of sleep under this name stands in for a desktop shell and stays alive long enough to
  // be looked up.
  fs::copy_file("/bin/sleep", dir_ / "explorer.exe");
  struct Case {
    std::vector<std::string> environment;
    std::uint32_t session;
  };
  // The process's DISPLAY picks among the sessions of its user. Where none matches, the answer is
  // 3 although 5 is the active one, so the state does not decide the fallback.
  const Case cases[] = {
      {{"DISPLAY=:2"}, 5},
      {{"DISPLAY=:1"}, 3},
      {{"DISPLAY=:3"}, 3},  // another user's display: the first session of its own user
      {{}, 3},
  };
  for (const auto& c : cases) {
    auto shell =
        launch_as_user(token_, "\"" + (dir_ / "explorer.exe").string() + "\" 30", c.environment, "/");
    ASSERT_THAT(shell, IsOk());
    auto shells = desktop_shells();
    ASSERT_THAT(shells, IsOk());
    // Other shells may be running on the machine, so the list only has to contain this one.
    EXPECT_THAT(*shells, ::testing::Contains(::testing::Field(&ProcessEntry::pid, shell->pid())));
    EXPECT_THAT(process_session_id(shell->pid()), IsOkAndHolds(c.session));
    ASSERT_THAT(shell->terminate(), IsOk());
    ASSERT_THAT(shell->wait(), IsOk());
  }
  // A user with no session is in the services' session.
  fs::remove(root.path() / "sessions" / "3");
  fs::remove(root.path() / "sessions" / "5");
  // Session 6 is still there but belongs to uid 1, so this root process must not be given it.
  EXPECT_THAT(process_session_id(std::uint32_t(::getpid())), IsOkAndHolds(0u));
  EXPECT_THAT(parent_is_desktop_shell(), IsOkAndHolds(false));
}

}  // namespace
}  // namespace tolvane::win
