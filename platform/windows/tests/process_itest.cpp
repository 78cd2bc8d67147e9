// The process list as the walk of /proc reads it: what is listed, under which name, and what a walk
// reads in which order. A walk can be stopped at each file it opens or link it reads (a seccomp filter
// on its thread hands those calls to the test), so the test acts between two reads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/sched.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <climits>

#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/process.h"

namespace tolvane::win {
namespace {

namespace fs = std::filesystem;
using test::eventually;
using test::IsErrorWith;
using test::IsOk;
using ::testing::Contains;
using ::testing::Each;
using ::testing::Field;
using ::testing::IsEmpty;
using ::testing::Not;

bool runs_program(pid_t pid, const fs::path& program) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == program;
}

// A child of the test: runs `program` (a copy of sleep), or with no program waits until it is killed.
// Killed and reaped at the end of the scope unless reaped before.
class Child {
 public:
  explicit Child(const fs::path& program = {}) {
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);
      if (!program.empty()) ::execl(program.c_str(), program.c_str(), "600", nullptr);
      ::pause();
      ::_exit(127);
    }
    if (!program.empty()) {
      EXPECT_TRUE(eventually([&] { return runs_program(pid_, program); })) << program;
    }
  }
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { end(); }
  std::uint32_t pid() const { return std::uint32_t(pid_); }
  void kill() { ::kill(pid_, SIGKILL); }
  void end() {
    if (pid_ <= 0) return;
    kill();
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::vector<std::uint32_t> ids(const std::vector<ProcessEntry>& entries) {
  std::vector<std::uint32_t> out;
  for (const auto& e : entries)
    out.push_back(e.pid);
  return out;
}

// Runs `walk` on a thread of its own whose every openat and readlinkat, and every call that makes or
// flags a descriptor (dup, dup2, dup3, fcntl), stops until `at_stop` has returned; it runs on the calling
// thread with the path of an openat or readlinkat, nullptr for the others. False when the system offers
// no such filter.
bool walk_with_stops(const std::function<void()>& walk,
                     const std::function<void(const char* path)>& at_stop) {
  std::promise<int> listener;
  auto listening = listener.get_future();
  std::atomic<bool> done{false};
  std::thread walker([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_readlinkat, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_dup, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_dup2, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_dup3, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fcntl, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    // Both apply to this thread only.
    int fd = -1;
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
      fd = int(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
    listener.set_value(fd);
    if (fd < 0) return;
    walk();
    done = true;
  });
  const int fd = listening.get();
  if (fd < 0) {
    walker.join();
    return false;
  }
  while (!done) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0 || !(p.revents & POLLIN)) continue;
    seccomp_notif request{};
    if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, &request) != 0) continue;
    // The walker waits in the call, so its path argument is still there to read.
    const bool named = request.data.nr == __NR_openat || request.data.nr == __NR_readlinkat;
    at_stop(named ? reinterpret_cast<const char*>(request.data.args[1]) : nullptr);
    seccomp_notif_resp response{};
    response.id = request.id;
    response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, &response);
  }
  walker.join();
  ::close(fd);
  return true;
}

class ProcessListTest : public ::testing::Test {
 protected:
  // A copy of sleep named `name` in the test's folder.
  fs::path program(const std::string& name) {
    fs::path p = dir_ / name;
    fs::copy_file("/bin/sleep", p, fs::copy_options::overwrite_existing);
    return p;
  }
  // A name of at most 15 bytes, the whole of it a command name, that no other process has.
  std::string unique_name(char tag) { return std::string(1, tag) + std::to_string(::getpid()) + ".exe"; }

  test::TempDir dir_;
};

TEST_F(ProcessListTest, AProcessIsListedUnderItsExecutablesFileNameOnly) {
  const std::string name = unique_name('n');
  const fs::path exe = program(name);
  Child running(exe);
  // A copy that has ended and is not reaped: a zombie, its command name still the file's name.
  Child ended(exe);
  ended.kill();
  ASSERT_TRUE(eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(ended.pid()) + "/stat");
    std::string line;
    std::getline(stat, line);
    return line.find(") Z ") != std::string::npos;
  }));

  auto named = processes_named(name);
  ASSERT_THAT(named, IsOk());
  EXPECT_EQ(ids(*named), std::vector<std::uint32_t>{running.pid()});
  auto all = process_snapshot();
  ASSERT_THAT(all, IsOk());
  EXPECT_THAT(ids(*all), Contains(running.pid()));
  EXPECT_THAT(ids(*all), Not(Contains(ended.pid())));
  // Kernel threads have no executable: none is listed (kthreadd is pid 2 where the kernel has its own
  // pid namespace).
  EXPECT_THAT(*all, Each(Field(&ProcessEntry::exe_name, Not(IsEmpty()))));
  auto entry = process_entry(running.pid());
  ASSERT_THAT(entry, IsOk());
  EXPECT_EQ(entry->exe_name, name);
  EXPECT_THAT(process_entry(ended.pid()), IsErrorWith(std::strerror(ESRCH)));
}

// The kernel marks the link of an executable that has been removed with " (deleted)"; a file may also be
// really named so, and any user can run one to pose as the program whose name is left without the mark.
TEST_F(ProcessListTest, OnlyARemovedExecutableLosesTheDeletedMark) {
  const std::string name = unique_name('d');
  const std::string marked = name + " (deleted)";
  struct Case {
    std::string file;
    bool removed;
    std::string listed;
  };
  const Case cases[] = {
      {name, true, name},
      {marked, false, marked},
      {marked, true, marked},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + (c.removed ? ", removed" : ""));
    const fs::path exe = program(c.file);
    Child running(exe);
    if (c.removed) {
      ASSERT_TRUE(fs::remove(exe));
    }
    auto entry = process_entry(running.pid());
    ASSERT_THAT(entry, IsOk());
    EXPECT_EQ(entry->exe_name, c.listed);
    auto listed = processes_named(c.listed);
    ASSERT_THAT(listed, IsOk());
    EXPECT_THAT(ids(*listed), Contains(running.pid()));
    if (c.listed != name) {
      auto unmarked = processes_named(name);
      ASSERT_THAT(unmarked, IsOk());
      EXPECT_THAT(ids(*unmarked), Not(Contains(running.pid())));
    }
  }
}

TEST_F(ProcessListTest, ACommandNameIsNoExecutablesName) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to look as another user";
  const std::string name = unique_name('c');
  // Any user can give a process of its own (here root's) this command name.
  int named_pipe[2];
  ASSERT_EQ(::pipe(named_pipe), 0);
  const pid_t renamed = ::fork();
  if (renamed == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_NAME, name.c_str());
    (void)!::write(named_pipe[1], "x", 1);
    ::pause();
    ::_exit(127);
  }
  Child holder(renamed);
  char c;
  ASSERT_EQ(::read(named_pipe[0], &c, 1), 1);
  ::close(named_pipe[0]);
  ::close(named_pipe[1]);

  // Looked at by a user who may not read its executable link, as a watchdog not run as root would.
  int result[2];
  ASSERT_EQ(::pipe(result), 0);
  const pid_t looker = ::fork();
  if (looker == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(126);
    char link[PATH_MAX];
    const std::string path = "/proc/" + std::to_string(renamed) + "/exe";
    if (::readlink(path.c_str(), link, sizeof link) >= 0) ::_exit(125);  // readable: nothing to show
    auto found = processes_named(name);
    const char listed = found && !found->empty() ? 'y' : 'n';
    (void)!::write(result[1], &listed, 1);
    ::_exit(0);
  }
  ::close(result[1]);
  char listed = '?';
  (void)!::read(result[0], &listed, 1);
  ::close(result[0]);
  int status = 0;
  ::waitpid(looker, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << WEXITSTATUS(status);
  EXPECT_EQ(listed, 'n') << "a process named only by its command name was listed";
}

TEST_F(ProcessListTest, StatIsReadBeforeTheLinkSoAReusedIdPairsNoNameWithAnotherStartTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a new process a chosen id";
  const std::string name = unique_name('s');
  const fs::path searched = program(name), other = program(unique_name('o'));
  auto first = std::make_unique<Child>(searched);
  const std::uint32_t pid = first->pid();
  auto before = process_entry(pid);
  ASSERT_THAT(before, IsOk());

  // At the second of the two reads of this process's files, it ends and a process running another
  // program takes its id.
  std::unique_ptr<Child> second;
  std::optional<std::uint64_t> second_start;
  int reads = 0, clone_error = 0;
  const std::set<std::string> files = {std::to_string(pid) + "/stat", std::to_string(pid) + "/exe"};
  Result<std::vector<ProcessEntry>> found = fail(ErrorKind::Other, "not walked");
  ASSERT_TRUE(walk_with_stops([&] { found = processes_named(name); },
                              [&](const char* path) {
                                if (!path || !files.count(path) || ++reads != 2) return;
                                first.reset();
                                // A start time of its own: start times count in clock ticks.
                                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                                pid_t id = pid_t(pid);
                                clone_args args{};
                                args.exit_signal = SIGCHLD;
                                args.set_tid = reinterpret_cast<std::uint64_t>(&id);
                                args.set_tid_size = 1;
                                const long child = ::syscall(SYS_clone3, &args, sizeof args);
                                if (child == 0) {
                                  ::execl(other.c_str(), other.c_str(), "600", nullptr);
                                  ::_exit(127);
                                }
                                if (child < 0) {
                                  clone_error = errno;
                                  return;
                                }
                                second = std::make_unique<Child>(pid_t(child));
                                if (eventually([&] { return runs_program(pid_t(child), other); }))
                                  second_start = process_entry(pid)->start_time;
                              }))
      << "no seccomp listener here";
  ASSERT_EQ(reads, 2);
  ASSERT_EQ(clone_error, 0) << std::strerror(clone_error);
  ASSERT_TRUE(second_start);
  ASSERT_NE(*second_start, before->start_time);
  ASSERT_THAT(found, IsOk());
  // The name read was the newcomer's, or the start time the first one's: never the first's name with the
  // newcomer's start time.
  for (const auto& e : *found)
    EXPECT_NE(e.start_time, *second_start) << "listed under " << e.exe_name;
}

TEST_F(ProcessListTest, AWalkHoldsOnlyDescriptorsClosedOnExec) {
  // The descriptors without close-on-exec before the walk (the standard ones, the test runner's).
  auto inheritable = [] {
    std::set<int> out;
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(e.path().filename().string());
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) out.insert(fd);
    }
    return out;
  };
  const std::set<int> before = inheritable();
  std::set<int> during;
  int stops = 0;
  ASSERT_TRUE(walk_with_stops([] { (void)processes_named("no-such-program.exe"); },
                              [&](const char*) {
                                // A program started by another thread now would inherit these.
                                ++stops;
                                for (int fd : inheritable())
                                  if (!before.count(fd)) during.insert(fd);
                              }));
  EXPECT_GT(stops, 1);
  EXPECT_THAT(during, IsEmpty());
}

}  // namespace
}  // namespace tolvane::win
