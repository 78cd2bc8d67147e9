/*
 * Spawns the bootstrapper and turns the way it ends into a Status. One pipe carries both of its
 * output streams. A loop waits on cancellation, that pipe and a process descriptor together, and
 * drains the pipe after each wake. Once the loop ends, a last drain, a kill if one is due and
 * waitpid follow in that order, so a spawned child is reaped whatever ended the wait.
 */
#include "internal/agent_resources/tolvane_ui/installer.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/fd.h"
#include "runtime/runtime.h"

extern char** environ;

namespace watchdog::tolvane_ui {

using tolvane::Error;
using tolvane::ErrorKind;

namespace {

// SIGKILL, whose text is "Killed" in glibc, gives "signal: killed"; only an ASCII capital at the
// start is lowered.
std::string signal_text(int sig) {
  std::string text = strsignal(sig) ? strsignal(sig) : "signal " + std::to_string(sig);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return "signal: " + text;
}

// Whole seconds are printed as seconds: 1800000 ms gives "1800s", while 1500 ms stays "1500ms".
std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

}  // namespace

InstallerRun runInstaller(const ContextPtr& ctx, const std::string& path,
                          const std::vector<std::string>& args, const WebviewOptions& options) {
  InstallerRun run;
  std::vector<std::string> argv;
  // With a runner set, it becomes argv[0], the program started, and the installer's path is its
  // first argument.
  if (!options.pe_runner.empty()) argv.push_back(options.pe_runner);
  argv.push_back(path);
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  // These pointers lead into the strings of argv, so argv must stay unchanged until the spawn has
  // returned.
  for (auto& a : argv)
    c_argv.push_back(a.data());
  c_argv.push_back(nullptr);

  int pipe_fds[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made at 1 and 2 do not
  // inherit the flag and stay open.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    run.status = tolvane::fail(Error::from_errno(errno, "pipe"));
    return run;
  }
  tolvane::UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group, so that a kill reaches whatever it started too; default signal handling.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // Group 0 means a new group whose id is the child's own pid, which the later kill of -pid relies
  // on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn returns its error number rather than setting errno, and it does not search PATH.
  int rc = posix_spawn(&pid, c_argv[0], &actions, &attributes, c_argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  // While the parent still held a write end, reading the pipe could never reach end of file.
  write_end.reset();
  if (rc != 0) {
    run.status = tolvane::fail(Error::from_errno(rc, "fork/exec " + argv[0]));
    return run;
  }

  // The descriptor turns readable when the process ends. If the system call fails it is empty, and
  // the loop below goes by the end of the output instead.
  tolvane::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  ::fcntl(read_end.get(), F_SETFL, O_NONBLOCK);
  const tolvane::rt::CancellationToken cancel = tolvane::rt::token_of(ctx);
  tolvane::rt::TimeSource& time = tolvane::rt::Runtime::current().time();
  const tolvane::rt::Instant deadline = time.now() + options.installer_timeout;
  std::optional<Error> killed_for;
  bool eof = false;
  char buffer[4096];
  // Reads until the pipe is empty or closed. This needs the non-blocking flag set above; otherwise
  // the read would stall the loop past cancellation and deadline.
  auto drain = [&] {
    for (;;) {
      ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
      if (n > 0) {
        // Output over the limit is still read but dropped, so the child never blocks on a full
        // pipe. With a limit of 1048576 and 1046576 bytes kept, a read of 4096 appends 2000.
        size_t room = options.max_output_bytes - std::min(options.max_output_bytes, run.output.size());
        run.output.append(buffer, std::min(room, static_cast<size_t>(n)));
        continue;
      }
      if (n == 0) eof = true;
      if (n < 0 && errno == EINTR) continue;
      return;
    }
  };
  // A poll with no wait, which does not reap the child: its pid stays reserved until waitpid, so a
  // kill cannot hit a reused one.
  auto exited = [&] {
    pollfd p{pidfd.get(), POLLIN, 0};
    return pidfd && ::poll(&p, 1, 0) == 1;
  };
  // Until it ends (or, without a process descriptor, until its output ends), is cancelled or runs out
  // of time: whatever it writes is read as it comes.
  while (!exited() && !(eof && !pidfd)) {
    if (cancel.is_cancelled()) {
      killed_for = tolvane::rt::context_canceled();
      break;
    }
    // Measured from a fixed deadline, so steady output does not extend the time allowed.
    const tolvane::rt::Duration left = deadline - time.now();
    if (left <= tolvane::rt::Duration::zero()) {
      killed_for = Error(ErrorKind::TimedOut,
                         "installer did not finish within " + duration_text(options.installer_timeout));
      break;
    }
    (void)tolvane::rt::timeout(left, [&] {
      // A pipe at end of file stays readable, so it is left out once eof is set; otherwise each
      // wait would return at once.
      return tolvane::rt::select(tolvane::rt::on_cancel(cancel),
                                 tolvane::rt::on_fd(eof ? -1 : read_end.get(), POLLIN),
                                 tolvane::rt::on_fd(pidfd.get(), POLLIN));
    });
    drain();
  }
  drain();  // what it wrote before it ended
  if (killed_for) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  int wstatus = 0;
  // Must come after the kill, since it blocks until the child ends; an interrupting signal only
  // restarts it.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  // The recorded reason goes first, because a killed child would otherwise be reported merely as
  // ended by SIGKILL.
  if (killed_for) {
    run.status = tolvane::fail(*killed_for);
  } else if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) != 0) {
    run.status = tolvane::fail("exit status " + std::to_string(WEXITSTATUS(wstatus)));
  } else if (WIFSIGNALED(wstatus)) {
    run.status = tolvane::fail(signal_text(WTERMSIG(wstatus)));
  }
  return run;
}

}  // namespace watchdog::tolvane_ui
