#include "windows/launch.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tolvane::win {

std::vector<std::string> split_command_line(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // The program name.
  std::string arg;
  if (i < s.size() && s[i] == '"') {
    ++i;
    while (i < s.size() && s[i] != '"')
      arg += s[i++];
    if (i < s.size()) ++i;
  } else {
    while (i < s.size() && !blank(s[i]))
      arg += s[i++];
  }
  out.push_back(arg);
  // The arguments.
  for (;;) {
    while (i < s.size() && blank(s[i]))
      ++i;
    if (i >= s.size()) break;
    arg.clear();
    int quotes = 0;  // counts toward the "three quotes give one" rule inside quoted text
    size_t backslashes = 0;
    while (i < s.size()) {
      char c = s[i];
      if (blank(c) && quotes == 0) break;
      if (c == '\\') {
        ++backslashes;
        arg += c;
        ++i;
        continue;
      }
      if (c == '"') {
        if (backslashes % 2 == 0) {
          arg.resize(arg.size() - backslashes / 2);
          ++quotes;
        } else {
          arg.resize(arg.size() - backslashes / 2 - 1);
          arg += '"';
        }
        backslashes = 0;
        ++i;
        while (i < s.size() && s[i] == '"') {
          if (++quotes == 3) {
            arg += '"';
            quotes = 0;
          }
          ++i;
        }
        if (quotes == 2) quotes = 0;
        continue;
      }
      backslashes = 0;
      arg += c;
      ++i;
    }
    out.push_back(arg);
  }
  return out;
}

namespace {

struct Report {
  int stage;  // 0: started (value = pid), 1..: the step that failed (value = errno)
  int value;
};

void report(int fd, int stage, int value) {
  Report r{stage, value};
  (void)!::write(fd, &r, sizeof r);
}

const char* stage_text(int stage) {
  switch (stage) {
    case 1:
      return "set groups";
    case 2:
      return "set group id";
    case 3:
      return "set user id";
    case 4:
      return "change to the working folder";
    case 5:
      return "fork";
    case 6:
      return "start a new session";
    case 7:
      return "execute";
    case 8:
      return "open /dev/null";
    default:
      return "start the process";
  }
}

}  // namespace

Result<std::uint32_t> launch_as_user(const UserToken& token, std::string_view command_line,
                                     const std::vector<std::string>& environment,
                                     const std::string& working_folder) {
  auto args = split_command_line(command_line);
  if (args.empty() || args[0].empty())
    return fail(Error(ErrorKind::InvalidInput, "The system cannot find the file specified."));
  // Everything the child needs is prepared before fork: after it only system calls run.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_copy = environment;
  std::vector<char*> envp;
  for (auto& e : env_copy)
    envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe"));
  pid_t middle = ::fork();
  if (middle < 0) {
    int e = errno;
    ::close(fds[0]), ::close(fds[1]);
    return fail(Error::from_errno(e, "fork"));
  }
  if (middle == 0) {
    int w = fds[1];
    if (::setgroups(token.groups.size(), token.groups.data()) != 0) report(w, 1, errno), _exit(1);
    if (::setgid(token.gid) != 0) report(w, 2, errno), _exit(1);
    if (::setuid(token.uid) != 0) report(w, 3, errno), _exit(1);
    // A dropped identity must stay dropped.
    if (token.uid != 0 && ::setuid(0) == 0) report(w, 3, EPERM), _exit(1);
    if (::chdir(working_folder.c_str()) != 0) report(w, 4, errno), _exit(1);
    pid_t child = ::fork();
    if (child < 0) report(w, 5, errno), _exit(1);
    if (child == 0) {
      if (w <= 2) w = ::fcntl(w, F_DUPFD_CLOEXEC, 3);
      if (::setsid() < 0) report(w, 6, errno), _exit(127);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      for (int sig = 1; sig < NSIG; ++sig)
        ::signal(sig, SIG_DFL);
      int null = ::open("/dev/null", O_RDWR);
      if (null < 0) report(w, 8, errno), _exit(127);
      for (int fd = 0; fd <= 2; ++fd) {
        if (null != fd && ::dup2(null, fd) < 0) report(w, 8, errno), _exit(127);
      }
      // Every other descriptor goes; the report pipe closes itself on exec.
      int keep = w > 2 ? w : -1;
      if (keep > 3) ::syscall(SYS_close_range, 3u, unsigned(keep - 1), 0u);
      ::syscall(SYS_close_range, unsigned(keep > 2 ? keep + 1 : 3), ~0u, 0u);
      ::fcntl(w, F_SETFD, FD_CLOEXEC);
      ::execve(argv[0], argv.data(), envp.data());
      report(w, 7, errno);
      _exit(127);
    }
    report(w, 0, int(child));
    _exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  std::optional<std::uint32_t> pid;
  std::optional<Report> failure;
  Report r;
  for (;;) {
    ssize_t n = ::read(fds[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != ssize_t(sizeof r)) break;
    if (r.stage == 0) {
      pid = std::uint32_t(r.value);
    } else {
      failure = r;
    }
  }
  ::close(fds[0]);
  if (failure) {
    return fail(Error::from_errno(failure->value, std::string("failed to ") + stage_text(failure->stage)));
  }
  if (!pid) return fail(Error(ErrorKind::Internal, "the process was not started"));
  return *pid;
}

}  // namespace tolvane::win
