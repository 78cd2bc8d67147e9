#include "windows/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <mutex>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "windows/numbers.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace tolvane::win {

namespace {

bool refused(std::uint64_t pid) {
  return pid == 0 || pid > std::uint64_t(INT_MAX);
}

Error no_such_process() {
  return Error(ErrorKind::NotFound, std::strerror(ESRCH)).with_os_code(ESRCH);
}

// Reads a small /proc file (relative to `dir`, or absolute) into `buf`; the length, or -1.
ssize_t read_small(int dir, const char* path, char* buf, size_t size) {
  UniqueFd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
  if (!fd) return -1;
  ssize_t n;
  do {
    n = ::read(fd.get(), buf, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// "<pid>/<file>" in `path`, relative to /proc.
void proc_path(char (&path)[40], std::uint32_t pid, const char* file) {
  std::snprintf(path, sizeof path, "%u/%s", pid, file);
}

// The fields of /proc/<pid>/stat that the stand-in reads.
struct StatFields {
  char state = 0;
  std::uint32_t parent_pid = 0;
  std::uint64_t start_time = 0;
  std::optional<int> exit_status;  // waitpid() form; only for an ended process
};

// The command name in brackets may itself hold blanks and brackets, so the fields are counted from the
// last ')'. Parsed in place: a walk reads one of these per process.
std::optional<StatFields> parse_stat(std::string_view line) {
  auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  line.remove_prefix(close + 1);
  StatFields out;
  std::optional<std::uint64_t> ppid, start;
  // Field 3 (state) is number 0 here, 4 (parent) 1, 22 (start time) 19, 52 (exit status) 49.
  for (int field = 0; field <= 49; ++field) {
    auto begin = line.find_first_not_of(" \n");
    if (begin == std::string_view::npos) break;
    line.remove_prefix(begin);
    auto end = std::min(line.find_first_of(" \n"), line.size());
    std::string_view text = line.substr(0, end);
    line.remove_prefix(end);
    if (field == 0) {
      if (text.size() != 1) return std::nullopt;
      out.state = text[0];
    } else if (field == 1) {
      ppid = parse_decimal(text, UINT32_MAX);
    } else if (field == 19) {
      start = parse_decimal(text);
      // Only an ended process's exit status is read, from the last field.
      if (out.state != 'Z' && out.state != 'X') break;
    } else if (field == 49) {
      if (auto status = parse_decimal(text, INT_MAX)) out.exit_status = int(*status);
    }
  }
  if (!ppid || !start) return std::nullopt;
  out.parent_pid = std::uint32_t(*ppid);
  out.start_time = *start;
  return out;
}

std::optional<StatFields> read_stat(int dir, std::uint32_t pid) {
  char path[40];
  proc_path(path, pid, "stat");
  char buf[1024];
  ssize_t n = read_small(dir, path, buf, sizeof buf);
  if (n <= 0) return std::nullopt;
  return parse_stat(std::string_view(buf, size_t(n)));
}

bool ended(const StatFields& stat) {
  return stat.state == 'Z' || stat.state == 'X';
}

// The executable's file name: the target of /proc/<pid>/exe without its folder. Nothing for a kernel
// thread, a process that has ended, or one whose link may not be read: such a process has no name to be
// listed under (its command name is no executable's name, and any user can set it).
//
// The kernel adds " (deleted)" to the target of an executable that has been removed; the program's
// name is the target without it. A file may also be really named so, and any user can run one to pose
// as the program named without the mark: it is dropped only when the executable has no name left (the
// link leads to its file even then). The target is read again once the file is known to be gone, as it
// may have been removed only after the first reading.
std::optional<std::string_view> exe_name(int dir, std::uint32_t pid, char* buf, size_t size) {
  char path[40];
  proc_path(path, pid, "exe");
  auto read_target = [&]() -> std::optional<std::string_view> {
    ssize_t n = ::readlinkat(dir, path, buf, size);
    if (n <= 0) return std::nullopt;
    return std::string_view(buf, size_t(n));
  };
  constexpr std::string_view kRemoved = " (deleted)";
  auto target = read_target();
  if (target && target->ends_with(kRemoved)) {
    struct stat st {};
    if (::fstatat(dir, path, &st, 0) != 0) return std::nullopt;
    if (st.st_nlink == 0) {
      target = read_target();
      if (target && target->ends_with(kRemoved)) target->remove_suffix(kRemoved.size());
    }
  }
  if (!target) return std::nullopt;
  auto slash = target->rfind('/');
  return slash == std::string_view::npos ? *target : target->substr(slash + 1);
}

// A running process as a walk lists it. `stat` is read first: should the process end and its id go to
// another one before the link is read, the name read is the newcomer's, and the start time (the first
// one's) keeps it from ever being opened as the process that was listed.
struct Listed {
  StatFields stat;
  std::string_view name;  // in the caller's buffer
};

std::optional<Listed> read_listed(int dir, std::uint32_t pid, char* buf, size_t size) {
  auto stat = read_stat(dir, pid);
  if (!stat || ended(*stat)) return std::nullopt;
  auto name = exe_name(dir, pid, buf, size);
  if (!name) return std::nullopt;
  return Listed{*stat, *name};
}

int wait_code(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

// Reaps an ended child through its pidfd without blocking: its exit code, or nothing while it runs.
Result<std::optional<std::uint32_t>> reap(int fd, bool block) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(idtype_t(P_PIDFD), id_t(fd), &info, WEXITED | (block ? 0 : WNOHANG)) != 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, "wait for the process"));
    }
    if (info.si_pid == 0) return std::optional<std::uint32_t>();
    return std::optional<std::uint32_t>(std::uint32_t(wait_code(info)));
  }
}

// Children whose Process was dropped while they ran; reaped once they end.
struct Dropped {
  std::mutex mutex;
  std::vector<UniqueFd> fds;
};

Dropped& dropped() {
  static auto* d = new Dropped();
  return *d;
}

// Calls visit(dir, pid) for every process id in /proc, `dir` being /proc.
template <class Visit>
Status walk_proc(Visit visit) {
  reap_dropped_children();
  UniqueFd proc(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!proc) return fail(Error::from_errno(errno, "open /proc"));
  TRY_CONTEXT("read /proc: ", for_each_entry(proc.get(), [&](const dirent& e) {
                auto id = parse_decimal(e.d_name, UINT32_MAX);
                if (id && !refused(*id)) visit(proc.get(), std::uint32_t(*id));
                return true;
              }));
  return {};
}

void by_id(std::vector<ProcessEntry>& entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
}

}  // namespace

Result<std::vector<ProcessEntry>> process_snapshot() {
  std::vector<ProcessEntry> out;
  char buf[PATH_MAX];
  TRY(walk_proc([&](int dir, std::uint32_t pid) {
    if (auto p = read_listed(dir, pid, buf, sizeof buf))
      out.push_back({pid, p->stat.parent_pid, std::string(p->name), p->stat.start_time});
  }));
  by_id(out);
  return out;
}

Result<std::vector<ProcessEntry>> processes_named(std::string_view wanted) {
  std::vector<ProcessEntry> out;
  char buf[PATH_MAX];
  TRY(walk_proc([&](int dir, std::uint32_t pid) {
    auto p = read_listed(dir, pid, buf, sizeof buf);
    if (p && p->name == wanted)
      out.push_back({pid, p->stat.parent_pid, std::string(wanted), p->stat.start_time});
  }));
  by_id(out);
  return out;
}

Result<ProcessEntry> process_entry(std::uint32_t pid) {
  if (refused(pid)) return fail(no_such_process());
  char buf[PATH_MAX];
  UniqueFd dir_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail(Error::from_errno(errno, "open /proc"));
  auto p = read_listed(dir_fd.get(), pid, buf, sizeof buf);
  if (!p) return fail(no_such_process());
  return ProcessEntry{pid, p->stat.parent_pid, std::string(p->name), p->stat.start_time};
}

Result<Process> Process::open(std::uint32_t pid) {
  if (refused(pid))
    return fail(Error(ErrorKind::InvalidInput, "The parameter is incorrect.").with_os_code(EINVAL));
  UniqueFd fd(int(::syscall(SYS_pidfd_open, pid_t(pid), 0)));
  if (!fd) return fail(Error::from_errno(errno));
  Process p(pid, std::move(fd), 0, false);
  // Read after the pidfd pins the process: while it has not ended, the id is still its own.
  UniqueFd dir_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd) {
    auto stat = read_stat(dir_fd.get(), pid);
    if (stat && !p.has_ended()) p.start_time_ = stat->start_time;
  }
  return p;
}

Result<Process> Process::open(const ProcessEntry& entry) {
  ASSIGN_OR_RETURN(Process p, open(entry.pid));
  if (p.start_time_ != 0 && p.start_time_ != entry.start_time) return fail(no_such_process());
  if (p.start_time_ == 0) {
    // Ended before its start time could be read: only its zombie can still be this process.
    UniqueFd dir_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto stat = dir_fd ? read_stat(dir_fd.get(), entry.pid) : std::nullopt;
    if (!stat || stat->start_time != entry.start_time) return fail(no_such_process());
    p.start_time_ = entry.start_time;
  }
  return p;
}

Process ChildLauncher::child(std::uint32_t pid, UniqueFd pidfd) {
  UniqueFd dir_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto stat = dir_fd ? read_stat(dir_fd.get(), pid) : std::nullopt;
  return Process(pid, std::move(pidfd), stat ? stat->start_time : 0, true);
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release_child();
    pid_ = other.pid_;
    fd_ = std::move(other.fd_);
    start_time_ = other.start_time_;
    own_child_ = other.own_child_;
    exit_code_ = other.exit_code_;
  }
  return *this;
}

Process::~Process() {
  release_child();
}

void Process::release_child() {
  if (!own_child_ || exit_code_ || !fd_) return;
  auto reaped = reap(fd_.get(), false);
  if (reaped && *reaped) return;
  auto& d = dropped();
  std::lock_guard lock(d.mutex);
  d.fds.push_back(std::move(fd_));
}

void reap_dropped_children() {
  auto& d = dropped();
  std::lock_guard lock(d.mutex);
  std::erase_if(d.fds, [](const UniqueFd& fd) {
    auto reaped = reap(fd.get(), false);
    return !reaped || *reaped;
  });
}

bool Process::has_ended() const {
  if (!fd_) return true;
  pollfd p{fd_.get(), POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

Result<std::uint32_t> Process::exit_code() {
  if (exit_code_) return *exit_code_;
  if (!has_ended()) return kStillActive;
  if (own_child_) {
    ASSIGN_OR_RETURN(auto code, reap(fd_.get(), false));
    // Ended but not yet waitable is not possible for a child; be safe all the same.
    if (!code) return kStillActive;
    exit_code_ = *code;
    return *code;
  }
  // Someone else's child: its code is readable while it is a zombie, and only if the zombie is this
  // process (same start time), not a new one with the same id.
  UniqueFd dir_fd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  auto stat = dir_fd ? read_stat(dir_fd.get(), pid_) : std::nullopt;
  if (!stat || !stat->exit_status || (start_time_ != 0 && stat->start_time != start_time_))
    return fail(no_such_process());
  int status = *stat->exit_status;
  std::uint32_t code = WIFEXITED(status) ? std::uint32_t(WEXITSTATUS(status)) : 128u + WTERMSIG(status);
  exit_code_ = code;
  return code;
}

Result<std::uint32_t> Process::wait() {
  if (exit_code_) return *exit_code_;
  if (!own_child_) return fail(Error(ErrorKind::InvalidInput, "not a child started by this process"));
  ASSIGN_OR_RETURN(auto code, reap(fd_.get(), true));
  if (!code) return fail(Error(ErrorKind::Internal, "the process has not ended"));
  exit_code_ = *code;
  return *code;
}

Result<uid_t> Process::user() const {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/%u/status", pid_);
  char buf[4096];
  ssize_t n = read_small(AT_FDCWD, path, buf, sizeof buf);
  if (n <= 0 || has_ended()) return fail(no_such_process());
  std::string_view text(buf, size_t(n));
  auto at = text.find("\nUid:");
  if (at == std::string_view::npos) return fail(Error(ErrorKind::InvalidData, "no user in process status"));
  std::string_view line = text.substr(at + 5);
  line = line.substr(0, line.find('\n'));
  // Real, effective, saved and file-system user ids, separated by tabs.
  std::vector<std::string_view> ids;
  while (!line.empty()) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    auto end = line.find_first_of(" \t");
    ids.push_back(line.substr(0, end));
    line.remove_prefix(end == std::string_view::npos ? line.size() : end);
  }
  auto effective = ids.size() >= 2 ? parse_decimal(ids[1], UINT32_MAX) : std::nullopt;
  if (!effective) return fail(Error(ErrorKind::InvalidData, "no user in process status"));
  return uid_t(*effective);
}

Status Process::terminate() const {
  if (::syscall(SYS_pidfd_send_signal, fd_.get(), SIGKILL, nullptr, 0) != 0)
    return fail(Error::from_errno(errno));
  return {};
}

Status Process::close() {
  if (own_child_) {
    release_child();
    fd_.reset();
    return {};
  }
  int fd = fd_.release();
  if (fd >= 0 && ::close(fd) != 0) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace tolvane::win
