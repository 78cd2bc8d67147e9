#include "windows/process.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fstream>
#include <sstream>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace tolvane::win {

namespace {

bool is_number(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// The fields of /proc/<pid>/stat after the command name, which may itself hold blanks and brackets.
std::optional<std::vector<std::string>> stat_fields(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> out;
  for (std::string f; rest >> f;)
    out.push_back(f);
  return out;  // out[0] is field 3 (state)
}

std::optional<std::string> exe_name(std::uint32_t pid) {
  std::string base = "/proc/" + std::to_string(pid);
  char buf[PATH_MAX];
  ssize_t n = ::readlink((base + "/exe").c_str(), buf, sizeof buf - 1);
  if (n > 0) {
    std::string path(buf, size_t(n));
    constexpr std::string_view deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
      path.resize(path.size() - deleted.size());
    return path.substr(path.rfind('/') + 1);
  }
  if (errno == ENOENT && ::access(base.c_str(), F_OK) != 0) return std::nullopt;  // vanished
  // Kernel threads have no executable; others may deny the link: fall back to the command name.
  std::ifstream in(base + "/comm");
  std::string comm;
  if (!in || !std::getline(in, comm)) return std::nullopt;
  return comm;
}

bool refused(std::uint32_t pid) {
  return pid == 0 || pid > std::uint32_t(INT_MAX);
}

}  // namespace

Result<std::vector<ProcessEntry>> process_snapshot() {
  DIR* dir = ::opendir("/proc");
  if (!dir) return fail(Error::from_errno(errno, "open /proc"));
  std::vector<ProcessEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(dir)) {
    if (!is_number(e->d_name)) continue;
    unsigned long id = std::strtoul(e->d_name, nullptr, 10);
    if (refused(std::uint32_t(id)) || id > UINT32_MAX) continue;
    ProcessEntry entry;
    entry.pid = std::uint32_t(id);
    auto fields = stat_fields(entry.pid);
    auto name = exe_name(entry.pid);
    if (!fields || fields->size() < 2 || !name) continue;  // gone mid-walk
    entry.parent_pid = std::uint32_t(std::strtoul((*fields)[1].c_str(), nullptr, 10));
    entry.exe_name = *name;
    out.push_back(std::move(entry));
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return out;
}

Result<Process> Process::open(std::uint32_t pid) {
  if (refused(pid))
    return fail(Error(ErrorKind::InvalidInput, "The parameter is incorrect.").with_os_code(EINVAL));
  long fd = ::syscall(SYS_pidfd_open, pid_t(pid), 0);
  if (fd < 0) return fail(Error::from_errno(errno));
  return Process(pid, int(fd));
}

Process::Process(Process&& other) noexcept : pid_(other.pid_), fd_(other.fd_) {
  other.fd_ = -1;
}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    pid_ = other.pid_;
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Process::~Process() {
  if (fd_ >= 0) ::close(fd_);
}

Status Process::close() {
  int fd = fd_;
  fd_ = -1;
  if (fd >= 0 && ::close(fd) != 0) return fail(Error::from_errno(errno));
  return {};
}

Result<std::uint32_t> Process::exit_code() const {
  auto fields = stat_fields(pid_);
  if (!fields || fields->empty()) return fail(Error::from_errno(ESRCH));
  const std::string& state = (*fields)[0];
  if (state != "Z" && state != "X") return kStillActive;
  // Field 52: the exit status in waitpid() form.
  if (fields->size() < 50) return fail(Error(ErrorKind::Unsupported, "exit status not available"));
  int status = std::atoi((*fields)[49].c_str());
  if (WIFEXITED(status)) return std::uint32_t(WEXITSTATUS(status));
  return std::uint32_t(128 + WTERMSIG(status));
}

Result<uid_t> Process::user() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  if (!in) return fail(Error::from_errno(ESRCH));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Uid:", 0) == 0) {
      std::istringstream f(line.substr(4));
      unsigned long real = 0, effective = 0;
      if (f >> real >> effective) return uid_t(effective);
    }
  }
  return fail(Error(ErrorKind::InvalidData, "no user in process status"));
}

Status Process::terminate() const {
  if (::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0) != 0) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace tolvane::win
