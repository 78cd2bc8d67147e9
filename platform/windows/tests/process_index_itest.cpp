#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/process_changes.h"
#include "windows/process_index.h"

namespace tolvane::win {
namespace {

namespace fs = std::filesystem;
using test::IsErrorWith;
using test::IsOk;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Children of the test, killed and reaped at the end of the scope.
class Children {
 public:
  ~Children() {
    for (pid_t pid : std::vector<pid_t>(pids_))
      end(pid);
  }
  // Runs `program` (a copy of sleep) and waits until it does, so that it is found under its name.
  std::uint32_t run(const fs::path& program) {
    pid_t pid = fork_child([&] { ::execl(program.c_str(), program.c_str(), "600", nullptr); });
    EXPECT_TRUE(wait_for_exe(pid, program)) << program;
    return std::uint32_t(pid);
  }
  // A copy of the test that waits for a byte on `go`, then runs `program`.
  std::uint32_t fork_then_run(const fs::path& program, int& go) {
    int p[2];
    EXPECT_EQ(::pipe(p), 0);
    pid_t pid = fork_child([&] {
      ::close(p[1]);
      char c;
      if (::read(p[0], &c, 1) == 1) ::execl(program.c_str(), program.c_str(), "600", nullptr);
    });
    ::close(p[0]);
    go = p[1];
    return std::uint32_t(pid);
  }
  static bool wait_for_exe(pid_t pid, const fs::path& program) {
    for (int i = 0; i < 3000; ++i) {
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  void end(pid_t pid) {
    if (std::erase(pids_, pid) == 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }

 private:
  template <class F>
  pid_t fork_child(F&& then) {
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == parent) then();
      ::_exit(127);
    }
    EXPECT_GT(pid, 0);
    pids_.push_back(pid);
    return pid;
  }
  std::vector<pid_t> pids_;
};

// Hands out the results a test queues; nothing changed when none is queued.
class ScriptedChanges : public ProcessChangeSource {
 public:
  Result<std::vector<std::uint32_t>> take() override {
    if (next.empty()) return std::vector<std::uint32_t>{};
    auto r = std::move(next.front());
    next.pop_front();
    return r;
  }
  std::deque<Result<std::vector<std::uint32_t>>> next;
};

std::vector<std::uint32_t> ids(const Result<std::vector<ProcessEntry>>& found) {
  std::vector<std::uint32_t> out;
  if (found) {
    for (const auto& e : *found)
      out.push_back(e.pid);
  }
  return out;
}

// The kernel sends a program's exec event just after /proc shows the program, so a search made in
// between is one event behind and the next one has it: searches again until `matcher` holds (5 s at most).
template <class M>
std::vector<std::uint32_t> named_once_settled(ProcessIndex& index, const std::string& name, M matcher) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto found = ids(index.named(name));
    if (::testing::Matches(matcher)(found) || std::chrono::steady_clock::now() > end) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::vector<std::uint32_t> sorted(std::vector<std::uint32_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

class ProcessIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Names no other process on the machine has (the folder's name is unique).
    for (auto* p : {&program_, &other_}) {
      *p = dir_ / (dir_.path().filename().string() + (p == &program_ ? "-a.exe" : "-b.exe"));
      fs::copy_file("/bin/sleep", *p);
    }
    name_ = program_.filename().string();
  }
  test::TempDir dir_;
  fs::path program_, other_;
  std::string name_;
  Children children_;
};

TEST_F(ProcessIndexTest, ReadsOnlyTheReportedProcessesUntilChangesAreLostOrTheSourceFails) {
  auto source = std::make_unique<ScriptedChanges>();
  auto& changes = *source;
  ProcessIndex index(std::move(source));

  auto a = children_.run(program_);
  EXPECT_THAT(ids(index.named(name_)), ElementsAre(a));
  EXPECT_EQ(index.walks(), 1u);

  // Started after the walk and not reported: the index does not look at it.
  auto b = children_.run(program_);
  EXPECT_THAT(ids(index.named(name_)), ElementsAre(a));
  changes.next.push_back(std::vector<std::uint32_t>{b, 999999999u});
  EXPECT_THAT(ids(index.named(name_)), ElementsAre(sorted({a, b})[0], sorted({a, b})[1]));

  // Ended and reaped, which reports nothing: every listed process is read afresh.
  children_.end(pid_t(a));
  EXPECT_THAT(ids(index.named(name_)), ElementsAre(b));
  EXPECT_EQ(index.walks(), 1u);

  // Lost changes: the next search walks again.
  auto c = children_.run(program_);
  changes.next.push_back(fail(Error(ErrorKind::Unavailable, "process events were lost")));
  EXPECT_THAT(sorted(ids(index.named(name_))), ElementsAre(sorted({b, c})[0], sorted({b, c})[1]));
  EXPECT_EQ(index.walks(), 2u);
  EXPECT_TRUE(index.follows_changes());

  // A broken source is dropped: every search walks from then on.
  auto d = children_.run(program_);
  changes.next.push_back(fail(Error(ErrorKind::Io, "read the process events")));
  EXPECT_THAT(ids(index.named(name_)), Contains(d));
  EXPECT_FALSE(index.follows_changes());
  auto e = children_.run(program_);
  EXPECT_THAT(ids(index.named(name_)), Contains(e));
}

TEST_F(ProcessIndexTest, ANewNameWalksAndARenamedFileIsNoLongerListed) {
  ProcessIndex index(std::make_unique<ScriptedChanges>());
  auto a = children_.run(program_);
  EXPECT_THAT(ids(index.named(name_)), ElementsAre(a));

  // Nothing reported, but the name was never searched for: a walk finds it.
  auto b = children_.run(other_);
  EXPECT_THAT(ids(index.named(other_.filename().string())), ElementsAre(b));
  EXPECT_EQ(index.walks(), 2u);

  // Renaming the file renames the running process and sends no event.
  fs::rename(program_, dir_ / "renamed.exe");
  EXPECT_THAT(ids(index.named(name_)), IsEmpty());
}

// The kernel's own events: root in the initial namespaces only.
class ProcessEventsTest : public ProcessIndexTest {
 protected:
  void SetUp() override {
    ProcessIndexTest::SetUp();
    auto probe = ProcessChanges::open();
    if (!probe) GTEST_SKIP() << "no process events here: " << probe.error().display();
  }
};

TEST_F(ProcessEventsTest, AStartedForkedRunAndEndedProcessIsSeenWithoutAnotherWalk) {
  auto index = ProcessIndex::open();
  ASSERT_TRUE(index->follows_changes());
  const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
  EXPECT_THAT(ids(index->named(name_)), IsEmpty());
  EXPECT_THAT(ids(index->named(self)), Contains(std::uint32_t(::getpid())));

  auto a = children_.run(program_);
  EXPECT_THAT(ids(index->named(name_)), ElementsAre(a));

  // A copy of this program, then the program it runs.
  int go = -1;
  auto f = children_.fork_then_run(program_, go);
  EXPECT_THAT(ids(index->named(self)), Contains(f));
  ASSERT_EQ(::write(go, "x", 1), 1);
  ::close(go);
  ASSERT_TRUE(Children::wait_for_exe(pid_t(f), program_));
  const auto both = ElementsAre(sorted({a, f})[0], sorted({a, f})[1]);
  EXPECT_THAT(named_once_settled(*index, name_, both), both);
  EXPECT_THAT(ids(index->named(self)), Not(Contains(f)));

  children_.end(pid_t(a));
  EXPECT_THAT(ids(index->named(name_)), ElementsAre(f));
  // Everything after the first search of each name came from the events.
  EXPECT_EQ(index->walks(), 2u);
  EXPECT_TRUE(index->follows_changes());
}

TEST_F(ProcessEventsTest, ReportsEachChangedProcessOnceAndAnOverflowAsLost) {
  auto changes = ProcessChanges::open();
  ASSERT_THAT(changes, IsOk());
  int go = -1;
  auto f = children_.fork_then_run(program_, go);
  ASSERT_EQ(::write(go, "x", 1), 1);
  ::close(go);
  ASSERT_TRUE(Children::wait_for_exe(pid_t(f), program_));
  children_.end(pid_t(f));
  // Started, ran a program, ended: one id.
  auto taken = (*changes)->take();
  ASSERT_THAT(taken, IsOk());
  EXPECT_EQ(std::count(taken->begin(), taken->end(), f), 1);

  // A queue with room for a few events, and more than that many processes.
  auto small = ProcessChanges::open(1);
  ASSERT_THAT(small, IsOk());
  for (int i = 0; i < 200; ++i) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ASSERT_GT(pid, 0);
    ::waitpid(pid, nullptr, 0);
  }
  EXPECT_THAT((*small)->take(), IsErrorWith("process events were lost"));
}

}  // namespace
}  // namespace tolvane::win
