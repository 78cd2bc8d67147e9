#include "windows/launch.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <grp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "windows/platform_root.h"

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

std::string quote_argument(std::string_view arg) {
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; elsewhere they stand for themselves.
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

namespace {

// What the child reports through its close-on-exec pipe before execve: the errno of the step that
// failed. Success is the pipe closing at execve.
void report(int fd, int err) {
  (void)!::write(fd, &err, sizeof err);
}

std::string name_of(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace

Result<Process> launch_as_user(const UserToken& token, std::string_view command_line,
                               const std::vector<std::string>& environment, const std::string& working_folder,
                               const LaunchOptions& options) {
  reap_dropped_children();
  auto args = split_command_line(command_line);
  std::string program = options.application.empty() ? args.front() : options.application;
  if (program.empty()) return fail(Error::from_errno(ENOENT));
  // Everything the child needs is prepared before fork: after it only system calls run.
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // The block without the machine's variables, then those as this process has them, then the session's
  // attachment; each entry replaces one of its name that came before.
  std::vector<std::string> env_copy;
  for (const auto& e : environment) {
    if (std::find(std::begin(kMachineVariables), std::end(kMachineVariables), name_of(e)) ==
        std::end(kMachineVariables))
      env_copy.push_back(e);
  }
  for (const auto& layer : {machine_environment(), token.session_environment}) {
    for (const auto& e : layer) {
      std::erase_if(env_copy, [&](const std::string& old) { return name_of(old) == name_of(e); });
      env_copy.push_back(e);
    }
  }
  std::vector<char*> envp;
  for (auto& e : env_copy)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  pid_t child = ::fork();
  if (child < 0) return fail(Error::from_errno(errno));
  if (child == 0) {
    int w = write_end.get();
    if (::setgroups(token.groups.size(), token.groups.data()) != 0) report(w, errno), _exit(127);
    if (::setgid(token.gid) != 0) report(w, errno), _exit(127);
    if (::setuid(token.uid) != 0) report(w, errno), _exit(127);
    // A dropped identity must stay dropped.
    if (token.uid != 0 && ::setuid(0) == 0) report(w, EPERM), _exit(127);
    // The death signal is cleared by the change of user id, so it is set after it; a parent that ended
    // before it was set is seen as a new parent id.
    if (options.die_with_parent) {
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report(w, errno), _exit(127);
      if (::getppid() != parent) _exit(127);
    }
    if (!working_folder.empty() && ::chdir(working_folder.c_str()) != 0) report(w, errno), _exit(127);
    if (::setsid() < 0) report(w, errno), _exit(127);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig = 1; sig < NSIG; ++sig)
      ::signal(sig, SIG_DFL);
    const int inherited = options.inherited_fd;
    const int first_closed = inherited >= 0 ? kInheritedFd + 1 : 3;
    if (w < first_closed) w = ::fcntl(w, F_DUPFD_CLOEXEC, first_closed);
    if (w < 0) _exit(127);
    if (inherited >= 0) {
      // dup2 onto the same number would leave close-on-exec set.
      const int moved =
          inherited == kInheritedFd ? ::fcntl(inherited, F_SETFD, 0) : ::dup2(inherited, kInheritedFd);
      if (moved < 0) report(w, errno), _exit(127);
    }
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) report(w, errno), _exit(127);
    for (int fd = 0; fd <= 2; ++fd) {
      if (null != fd && ::dup2(null, fd) < 0) report(w, errno), _exit(127);
    }
    // Every other descriptor goes; the report pipe closes itself on exec.
    if (w > first_closed) ::syscall(SYS_close_range, unsigned(first_closed), unsigned(w - 1), 0u);
    ::syscall(SYS_close_range, unsigned(w + 1), ~0u, 0u);
    ::execve(program.c_str(), argv.data(), envp.data());
    report(w, errno);
    _exit(127);
  }
  write_end.reset();
  // Nothing else waits for this child, so its id stays its own until we reap it.
  UniqueFd pidfd(int(::syscall(SYS_pidfd_open, child, 0)));
  int pidfd_error = errno;
  int err = 0;
  ssize_t n;
  do {
    n = ::read(read_end.get(), &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  if (n == ssize_t(sizeof err) || !pidfd) {
    // Unreaped, the child keeps its id, so it can be ended by id.
    if (n != ssize_t(sizeof err)) ::kill(child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return fail(Error::from_errno(n == ssize_t(sizeof err) ? err : pidfd_error));
  }
  return ChildLauncher::child(std::uint32_t(child), std::move(pidfd));
}

}  // namespace tolvane::win
