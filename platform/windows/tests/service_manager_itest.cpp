/*
 * Checks that services described by text files under a temporary root are looked up, queried,
 * started and refused the way a Windows service manager does it. A test writes an entry file,
 * opens the service through a new ServiceManager connection and compares the status or error with
 * what the entry says. A recorded process id counts only while that process lives, so some tests
 * use real child processes. The tests that start services skip themselves unless run as root.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/process.h"
#include "windows/service_manager.h"

namespace tolvane::win {
namespace {

namespace fs = std::filesystem;
using test::IsErrorWith;
using test::IsOk;
using ::testing::HasSubstr;

// A child that waits to be ended; ended and reaped with the scope.
struct Sleeper {
  pid_t pid = -1;
  std::uint64_t start_time = 0;
  // The child never returns from this constructor, so it cannot go on to run the tests a second
  // time. The start time is read in the parent and, with the id, tells this process from a later
  // one that gets the same id.
  Sleeper() {
    pid = ::fork();
    if (pid == 0) {
      ::pause();
      ::_exit(0);
    }
    start_time = process_entry(std::uint32_t(pid))->start_time;
  }
  // Waits for the child after killing it, so no zombie keeps the id in the process table. Setting
  // pid to -1 makes a second call, such as the one from the destructor, do nothing instead of
  // signalling a reused id.
  void end() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
  ~Sleeper() { end(); }
};

class ServiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_.path() / "services"); }
  // Replaces the whole entry, since opening the stream truncates the file; nothing of an earlier
  // case is left in it.
  void entry(const std::string& name, const std::string& text) {
    std::ofstream(root_.path() / "services" / (name + ".service")) << text;
  }
  std::string entry_text(const std::string& name) {
    return test::read_file(root_.path() / "services" / (name + ".service"));
  }
  Result<ServiceHandle> open(const std::string& name) {
    ASSIGN_OR_RETURN(auto scm, ServiceManager::connect(SC_MANAGER_CONNECT));
    return scm.open_service(name, SERVICE_QUERY_STATUS);
  }
  test::PlatformRoot root_;
};

TEST_F(ServiceManagerTest, TheStateIsTheEntrysWhileItsProcessRuns) {
  Sleeper live;
  const std::string pid = std::to_string(live.pid), start = std::to_string(live.start_time);
  struct Case {
    std::string text;
    std::uint32_t state, process_id;
  };
  // STATE may be a name or a number, so 4 reads as running. Without START_TIME a live PID is
  // enough, PID=0 leaves the recorded state as it is, and an entry with no STATE counts as
  // stopped.
  const Case cases[] = {
      {"STATE=running\nPID=" + pid + "\nSTART_TIME=" + start + "\n", SERVICE_RUNNING,
       std::uint32_t(live.pid)},
      {"STATE=4\nPID=" + pid + "\n", SERVICE_RUNNING, std::uint32_t(live.pid)},
      {"STATE=stop_pending\nPID=" + pid + "\n", SERVICE_STOP_PENDING, std::uint32_t(live.pid)},
      // Another process that has the id now is not the service's.
      {"STATE=running\nPID=" + pid + "\nSTART_TIME=1\n", SERVICE_STOPPED, 0},
      {"STATE=running\nPID=0\n", SERVICE_RUNNING, 0},
      {"STATE=start_pending\n", SERVICE_START_PENDING, 0},
      {"STATE=stopped\n", SERVICE_STOPPED, 0},
      {"COMMAND=/bin/true\n", SERVICE_STOPPED, 0},
  };
  for (const auto& c : cases) {
    entry("tolvane", c.text);
    auto service = open("tolvane");
    ASSERT_THAT(service, IsOk());
    auto status = service->query_status();
    ASSERT_THAT(status, IsOk()) << c.text;
    EXPECT_EQ(status->current_state, c.state) << c.text;
    EXPECT_EQ(status->process_id, c.process_id) << c.text;
  }
  // Its process has ended: stopped.
  entry("tolvane", "STATE=running\nPID=" + pid + "\nSTART_TIME=" + start + "\n");
  // The entry still says running at this point, so the change to stopped comes from the ended
  // process alone.
  live.end();
  auto status = open("tolvane")->query_status();
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->current_state, SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, BrokenOrPlantedEntriesAreRefused) {
  struct Case {
    std::string text, error;
  };
  // Some numbers sit just outside their range: 7 is the last service state, and 4294967296 is
  // 2^32, which would become 0 if cut to 32 bits.
  const Case cases[] = {
      {"STATE=bogus\n", "has an unknown STATE: bogus"},
      {"STATE=8\n", "has an unknown STATE: 8"},
      {"STATE=running\nPID=4294967296\n", "has a PID that is no process id: 4294967296"},
      {"STATE=running\nPID=-1\n", "has a PID that is no process id: -1"},
      {"START_TYPE=sometimes\n", "has an unknown START_TYPE: sometimes"},
      {"STATE=running\nPID=1\nSTART_TIME=x\n", "has a START_TIME that is no number: x"},
  };
  for (const auto& c : cases) {
    entry("tolvane", c.text);
    EXPECT_THAT(open("tolvane")->query_status(), IsErrorWith(HasSubstr(c.error)));
  }
  test::TempDir outside;
  std::ofstream(outside / "x.service") << "STATE=running\nPID=1\n";
  // create_symlink fails if the name exists, so the last case's entry goes first. The link's
  // target is well formed, which leaves the link itself as the reason for the refusal.
  fs::remove(root_.path() / "services" / "tolvane.service");
  fs::create_symlink(outside / "x.service", root_.path() / "services" / "tolvane.service");
  EXPECT_THAT(open("tolvane")->query_status(), IsErrorWith(HasSubstr("symbolic link")));
}

TEST_F(ServiceManagerTest, ServicesAreFoundByNameWithoutRegardToCase) {
  entry("Tolvane", "STATE=stopped\n");
  EXPECT_THAT(open("tolvane"), IsOk());
  EXPECT_THAT(open("TOLVANE"), IsOk());
  // The last name would lead back to the existing entry if it were simply joined to the folder
  // path, so a name must not be taken as a path.
  for (const char* missing : {"tolvan", "tolvane.service", "", "../services/Tolvane"}) {
    auto service = open(missing);
    ASSERT_FALSE(service) << missing;
    EXPECT_EQ(service.error().message(), "The specified service does not exist as an installed service.");
    EXPECT_EQ(service.error().os_code(), ERROR_SERVICE_DOES_NOT_EXIST);
  }
  // With the whole folder gone the answer is the same as for one missing entry.
  fs::remove_all(root_.path() / "services");
  EXPECT_EQ(open("tolvane").error().os_code(), ERROR_SERVICE_DOES_NOT_EXIST);
}

TEST_F(ServiceManagerTest, AStartRunsTheCommandAndRecordsItsProcess) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a service needs root";
  test::TempDir work;
  const fs::path args = work / "args";
  // The trailing sh becomes $0 of the shell, so the arguments given to start() arrive as "$@" and
  // are printed each with a bar behind it. Because exec replaces the shell, the sleep keeps the
  // recorded process id and ending that process leaves no child behind.
  entry("tolvane", "COMMAND=\"/bin/sh\" -c \"printf '%s|' \\\"$@\\\" > " + args.string() +
                       "; exec sleep 30\" sh\nSTART_TYPE=auto\nSTATE=stopped\nDESCRIPTION=kept\n");
  auto scm = ServiceManager::connect(SC_MANAGER_ALL_ACCESS);
  ASSERT_THAT(scm, IsOk());
  auto service = scm->open_service("tolvane", SERVICE_ALL_ACCESS);
  ASSERT_THAT(service, IsOk());
  // A space, a quote and an empty string show that arguments are passed on one by one and not
  // split again. The empty one accounts for the second of the two bars at the end of the expected
  // text.
  ASSERT_THAT(service->start({"a", "b c", "d\"e", ""}), IsOk());
  auto status = service->query_status();
  ASSERT_THAT(status, IsOk());
  EXPECT_EQ(status->current_state, SERVICE_RUNNING);
  ASSERT_NE(status->process_id, 0u);
  auto started = Process::open(status->process_id);
  ASSERT_THAT(started, IsOk());
  // start() can return before the shell has written the file, hence the polling. The comparison
  // after it shows the actual text when the wait runs out.
  EXPECT_TRUE(test::eventually([&] { return test::read_file(args) == "a|b c|d\"e||"; }));
  EXPECT_EQ(test::read_file(args), "a|b c|d\"e||");
  EXPECT_THAT(entry_text("tolvane"), HasSubstr("DESCRIPTION=kept\n"));
  EXPECT_THAT(entry_text("tolvane"), HasSubstr("STATE=running\n"));

  // Not stopped: a second start is refused.
  auto again = service->start({});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().os_code(), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_EQ(again.error().message(), "An instance of the service is already running.");
  ASSERT_THAT(started->terminate(), IsOk());
  // Nothing here writes the stop into the entry: the state turns to stopped once the process is
  // gone, which may take a moment after terminate().
  EXPECT_TRUE(test::eventually([&] { return service->query_status()->current_state == SERVICE_STOPPED; }));
  EXPECT_EQ(service->query_status()->current_state, SERVICE_STOPPED);
}

TEST_F(ServiceManagerTest, RefusedStarts) {
  if (::geteuid() != 0) GTEST_SKIP() << "starting a service needs root";
  struct Case {
    std::string text;
    int code;
    std::string error;
  };
  // A disabled service is refused whether START_TYPE is the word or the number 4. A program that
  // does not exist and an entry without COMMAND give the same ENOENT.
  const Case cases[] = {
      {"COMMAND=/bin/true\nSTART_TYPE=disabled\n", ERROR_SERVICE_DISABLED,
       "The service cannot be started, either because it is disabled or because it has no enabled devices "
       "associated with it."},
      {"COMMAND=/bin/true\nSTART_TYPE=4\n", ERROR_SERVICE_DISABLED,
       "The service cannot be started, either because it is disabled or because it has no enabled devices "
       "associated with it."},
      {"COMMAND=\"/nonexistent/tolvane.exe\"\n", ENOENT, "No such file or directory"},
      {"START_TYPE=auto\n", ENOENT, "No such file or directory"},
  };
  for (const auto& c : cases) {
    entry("tolvane", c.text);
    auto st = open("tolvane")->start({});
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().os_code(), c.code) << c.text;
    EXPECT_EQ(st.error().message(), c.error) << c.text;
    EXPECT_THAT(entry_text("tolvane"), ::testing::Not(HasSubstr("STATE=running"))) << "nothing recorded";
  }
}

TEST_F(ServiceManagerTest, FullAccessNeedsAdministrativeRights) {
  // Without root the refusal can be seen directly. With root it takes a child that gives up its
  // identity.
  if (::geteuid() != 0) {
    auto scm = ServiceManager::connect(SC_MANAGER_ALL_ACCESS);
    ASSERT_FALSE(scm);
    EXPECT_EQ(scm.error().message(), "Access is denied.");
    return;
  }
  // As another user, in a child: the identity of this process stays.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  // The child reports through the pipe, since a failed expectation in it would not reach the
  // parent's test run. It leaves by _exit so that it neither returns into the test framework nor
  // runs the fixture's cleanup.
  if (child == 0) {
    std::string text = ::setresuid(65534, 65534, 65534) != 0 ? "setresuid failed"
                       : ServiceManager::connect(SC_MANAGER_ALL_ACCESS)
                           ? "connected"
                           : ServiceManager::connect(SC_MANAGER_ALL_ACCESS).error().message();
    (void)!::write(fds[1], text.data(), text.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  char buf[128];
  // Gives 0 if the child ends without writing, because the parent has closed its own write end;
  // otherwise this read would wait for ever. The empty text then fails the comparison.
  ssize_t n = ::read(fds[0], buf, sizeof buf);
  ::close(fds[0]);
  ::waitpid(child, nullptr, 0);
  EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), "Access is denied.");
  EXPECT_THAT(ServiceManager::connect(SC_MANAGER_CONNECT), IsOk());
}

}  // namespace
}  // namespace tolvane::win
