/*
 * Runs real shell commands and small programs through Child, run() and output_of() and checks how
 * they end, what they inherit and what they write. Expected endings are compared through the
 * Result matchers, while reaped() asks the kernel whether a process is still a child of the test.
 * Where a test depends on the child's progress, it polls with eventually() or watches a pipe
 * instead of sleeping for a fixed time.
 */
#include "testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/test_env.h"

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Whether `pid` is no child of this process any more: it was reaped.
bool reaped(pid_t pid) {
  // A running child makes waitpid() return 0 and an unreaped one returns its pid, so both give
  // false. In the second case this call itself reaps the child.
  return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD;
}

TEST(Child, WaitGivesHowTheChildEnded) {
  struct Case {
    const char* script;
    int code;           // the exit code, when it exits
    const char* error;  // the error's text, otherwise
  };
  const Case cases[] = {
      {"exit 0", 0, nullptr},
      {"exit 3", 3, nullptr},
      {"kill -9 $$", 0, "ended by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    Child child;
    ASSERT_THAT(child.start({"sh", "-c", c.script}), IsOk());
    if (c.error) {
      EXPECT_THAT(child.wait(), IsErrorWith(HasSubstr(c.error)));
    } else {
      EXPECT_THAT(child.wait(), IsOkAndHolds(c.code));
    }
    EXPECT_TRUE(reaped(child.pid()));
  }
}

TEST(Child, AnEndedChildKeepsItsExitCodeAfterRunningReapedIt) {
  Child child;
  ASSERT_THAT(child.start({"sh", "-c", "exit 7"}), IsOk());
  ASSERT_TRUE(eventually([&] { return !child.running(); }));
  // running() has already reaped the child, so the kernel has no status left to give: the 7 must
  // come from the one Child kept.
  EXPECT_THAT(child.wait(0ms), IsOkAndHolds(7));
}

TEST(Child, AWaitEndsAtItsLimitAndLeavesTheChildRunning) {
  Child child;
  ASSERT_THAT(child.start({"sleep", "60"}), IsOk());
  EXPECT_THAT(child.wait(50ms), IsErrorOfKind(ErrorKind::TimedOut));
  EXPECT_TRUE(child.running());
  child.stop();
  EXPECT_FALSE(child.running());
  EXPECT_TRUE(reaped(child.pid()));
  EXPECT_THAT(child.wait(0ms), IsErrorWith(HasSubstr("ended by signal 15")));
}

TEST(Child, StopKillsAChildThatIgnoresTheSignal) {
  TempDir dir;
  Child child;
  SpawnOptions options;
  options.output = dir / "out";
  // An ignored signal stays ignored across exec, so sleep inherits the trap. exec also keeps the
  // pid, so the final SIGKILL reaches sleep itself.
  ASSERT_THAT(child.start({"sh", "-c", "trap '' TERM; echo ready; exec sleep 60"}, options), IsOk());
  // "ready" is printed after the trap is set; stopping earlier could end the shell by SIGTERM and
  // give signal 15 instead of 9.
  ASSERT_TRUE(eventually([&] { return read_file(dir / "out") == "ready\n"; }));
  child.stop(SIGTERM, 100ms);
  EXPECT_TRUE(reaped(child.pid()));
  EXPECT_THAT(child.wait(0ms), IsErrorWith(HasSubstr("ended by signal 9")));
}

TEST(Child, TheDestructorEndsAndReapsTheChild) {
  pid_t pid = -1;
  {
    Child child;
    ASSERT_THAT(child.start({"sleep", "60"}), IsOk());
    pid = child.pid();
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(Child, TheChildGetsTheGivenEnvironmentOutputFileAndDescriptors) {
  TempDir dir;
  // Existing content shows that the output is appended and does not truncate the file.
  std::ofstream(dir / "out") << "before\n";
  int fds[2];
  // With O_CLOEXEC, the child has the write end only if keep_fds clears the flag for it.
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  SpawnOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY=this"};
  options.output = dir / "out";
  options.keep_fds = {write_end.get()};
  Child child;
  // ${HOME-unset} prints "unset" when HOME does not exist, which shows that the test's own
  // environment was not added to the given one.
  const std::string script =
      "echo \"$ONLY ${HOME-unset}\"; echo to-stderr >&2; echo kept >&" + std::to_string(write_end.get());
  ASSERT_THAT(child.start({"sh", "-c", script}, options), IsOk());
  EXPECT_THAT(child.wait(), IsOkAndHolds(0));
  // Closes the test's copy, so that read() would see end of file, not block, if the child had
  // written nothing.
  write_end.reset();
  char buffer[16] = {};
  EXPECT_EQ(::read(read_end.get(), buffer, sizeof buffer - 1), 5);
  EXPECT_STREQ(buffer, "kept\n");
  EXPECT_EQ(read_file(dir / "out"), "before\nthis unset\nto-stderr\n");
}

TEST(Child, StandardErrorInAFileOfItsOwnOrClosedDescriptors) {
  TempDir dir;
  SpawnOptions options;
  options.output = dir / "out";
  options.error_output = dir / "err";
  EXPECT_THAT(run({"sh", "-c", "echo out; echo err >&2"}, options), IsOkAndHolds(0));
  EXPECT_EQ(read_file(dir / "out"), "out\n");
  EXPECT_EQ(read_file(dir / "err"), "err\n");

  SpawnOptions closed;
  closed.close_fds = {0, 2};
  // The script exits 1 only when all three tests are false: 0 and 2 are closed and 1 is open. Any
  // other state makes it exit 0.
  EXPECT_THAT(
      run({"sh", "-c", "[ -e /proc/$$/fd/0 ] || [ -e /proc/$$/fd/2 ] || [ ! -e /proc/$$/fd/1 ]"}, closed),
      IsOkAndHolds(1));
}

TEST(Child, StartsWithEverySignalAtItsDefaultAndNoneBlocked) {
  // This process ignores SIGPIPE and blocks SIGUSR1; the child has neither.
  struct sigaction ignore {
  }, old_action{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old_action), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr1, &old_mask), 0);
  // grep reads its own /proc/self/status, so the masks are those of the started program.
  auto status = output_of({"grep", "-E", "^Sig(Ign|Blk):", "/proc/self/status"});
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &old_action, nullptr);
  // A failed ASSERT leaves the test, so the mask and the SIGPIPE action are restored first.
  ASSERT_THAT(status, IsOk());
  unsigned long long blocked = 0, ignored = 0;
  ASSERT_EQ(std::sscanf(status->c_str(), "SigBlk:\t%llx\nSigIgn:\t%llx", &blocked, &ignored), 2) << *status;
  // The masks are hexadecimal, with signal n at bit n - 1: where SIGUSR1 is 10, its bit is 0x200.
  EXPECT_EQ(blocked & (1ull << (SIGUSR1 - 1)), 0u) << *status;
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << *status;
}

TEST(OutputOf, GivesStandardOutputOrHowTheProgramFailed) {
  EXPECT_THAT(output_of({"sh", "-c", "echo out; echo err >&2"}), IsOkAndHolds("out\n"));
  EXPECT_THAT(output_of({"sh", "-c", "echo out; echo bad input >&2; exit 4"}),
              IsErrorWith("sh: exit code 4; standard error: bad input\n"));
  EXPECT_THAT(output_of({"no-such-program-here"}),
              IsErrorWith(HasSubstr("cannot start no-such-program-here")));
}

TEST(OutputOf, AProgramThatOverrunsIsEndedWithAnError) {
  // The program holds the write end of a pipe: the read end sees its hang-up once the program is gone.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  SpawnOptions options;
  options.keep_fds = {write_end.get()};
  EXPECT_THAT(output_of({"sleep", "60"}, options, 100ms), IsErrorOfKind(ErrorKind::TimedOut));
  // The hang-up appears once no write end is open, so the test's own copy must go too. The poll
  // can then use a zero timeout, since the program should already have ended when output_of()
  // returned.
  write_end.reset();
  pollfd p{read_end.get(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 0), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
}

}  // namespace
}  // namespace tolvane::test
