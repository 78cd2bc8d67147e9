/*
 * Starts programs as child processes, waits for them with a time limit, and ends them. A
 * successful start records the pid; from then on reap() stores the wait status as soon as the
 * child has ended, and running(), wait() and stop() build on it. On top of that, run() gives a
 * program's exit code, and output_of() gives its standard output, or an error that carries its
 * standard error.
 */
#include "testing/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "base/fd.h"

extern char** environ;

namespace tolvane::test {

namespace {

using Clock = std::chrono::steady_clock;

// How a reaped child ended, as a result.
Result<int> outcome(int status) {
  // A non-zero exit code is still a value here; only another kind of ending becomes an error.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) {
    return fail(ErrorKind::Other, "ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return fail(ErrorKind::Other, "ended with wait status " + std::to_string(status));
}

// Ties both spawn objects to a scope, so that each return from start() releases them.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    // A program starts as it would from a shell: every signal at its default, none blocked.
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The two signal sets take effect only with these flags.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  }
  ~SpawnActions() {
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
};

}  // namespace

// The source is left with pid -1, so only one object signals and reaps the process.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far must be ended first, or its pid would be lost and nobody would reap
    // it.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Status Child::start(std::vector<std::string> argv, const SpawnOptions& options) {
  stop();
  pid_ = -1;
  status_.reset();
  if (argv.empty()) return fail(ErrorKind::InvalidInput, "no program to start");
  SpawnActions spawn;
  // The child carries these actions out in the order they are added.
  posix_spawn_file_actions_t* actions = &spawn.actions;
  posix_spawn_file_actions_addopen(actions, 0, "/dev/null", O_RDONLY, 0);
  constexpr int kAppend = O_WRONLY | O_CREAT | O_APPEND;
  if (options.stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(actions, options.stdout_fd, 1);
  } else {
    posix_spawn_file_actions_addopen(
        actions, 1, options.output.empty() ? "/dev/null" : options.output.c_str(), kAppend, 0644);
  }
  if (options.stderr_fd >= 0) {
    posix_spawn_file_actions_adddup2(actions, options.stderr_fd, 2);
  } else if (!options.error_output.empty()) {
    posix_spawn_file_actions_addopen(actions, 2, options.error_output.c_str(), kAppend, 0644);
  } else {
    // Standard error joins standard output, which works only because descriptor 1 has been set up
    // above.
    posix_spawn_file_actions_adddup2(actions, 1, 2);
  }
  for (int fd : options.keep_fds)
    posix_spawn_file_actions_adddup2(actions, fd, fd);  // a dup2 onto itself clears close-on-exec
  for (int fd : options.close_fds)
    posix_spawn_file_actions_addclose(actions, fd);

  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  // An environment that is given but empty starts the child with no variables; only an absent one
  // inherits ours.
  std::vector<std::string> env_copy = options.env.value_or(std::vector<std::string>{});
  std::vector<char*> envp;
  for (auto& e : env_copy)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], actions, &spawn.attributes, args.data(),
                              options.env ? envp.data() : environ);
  // posix_spawnp returns the error number itself. pid_ is still -1 here, so the object counts as
  // having no child.
  if (rc != 0) return fail(Error::from_errno(rc, "cannot start " + argv[0]));
  pid_ = pid;
  return {};
}

bool Child::reap() {
  if (pid_ <= 0) return false;
  // A second waitpid would fail with ECHILD and replace the real status with -1.
  if (status_) return true;
  int status = 0;
  const pid_t got = ::waitpid(pid_, &status, WNOHANG);
  if (got == pid_) {
    status_ = status;
    return true;
  }
  // Not our child any more (reaped elsewhere): nothing to wait for, nothing to signal.
  if (got < 0 && errno == ECHILD) {
    // -1 marks a lost status; wait() checks for it before outcome() would decode it.
    status_ = -1;
    return true;
  }
  return false;
}

bool Child::running() {
  return pid_ > 0 && !reap();
}

// Polls with pauses of 1, 2, 4, 8, 16 and then 20 ms. The child is checked before the clock, so a
// limit of zero still collects one that has ended. A timeout leaves the child running, and wait()
// may be called again.
Result<int> Child::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return fail(ErrorKind::InvalidInput, "no child started");
  const auto end = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (!reap()) {
    const auto now = Clock::now();
    if (now >= end) {
      return fail(ErrorKind::TimedOut, "pid " + std::to_string(pid_) + " still runs after " +
                                           std::to_string(limit.count()) + " ms");
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  if (*status_ == -1) return fail(ErrorKind::Other, "pid " + std::to_string(pid_) + " was reaped elsewhere");
  return outcome(*status_);
}

void Child::stop(int signal, std::chrono::milliseconds grace) {
  // Once reaped, the pid may belong to another process, so it must not be signalled.
  if (pid_ <= 0 || reap()) return;
  ::kill(pid_, signal);
  if (wait(grace)) return;
  // wait() also fails for a child that died from a signal; a stored status tells that from a
  // timeout.
  if (status_) return;  // ended by the signal
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  status_ = status;
}

Result<int> run(std::vector<std::string> argv, SpawnOptions options, std::chrono::milliseconds limit) {
  Child child;
  TRY(child.start(std::move(argv), options));
  return child.wait(limit);
}

Result<std::string> output_of(std::vector<std::string> argv, SpawnOptions options,
                              std::chrono::milliseconds limit) {
  // One deadline covers both the reading and the wait for the end.
  const auto end = Clock::now() + limit;
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made as descriptors 1
  // and 2 do not inherit the flag.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe2"));
  UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe2"));
  UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
  options.stdout_fd = out_write.get();
  options.stderr_fd = err_write.get();
  const std::string program = argv.empty() ? "" : argv[0];
  Child child;
  TRY(child.start(std::move(argv), options));
  // While we hold a write end open, the reads never see the end of the stream and the loop would
  // last until the deadline.
  out_write.reset();
  err_write.reset();

  std::string out, err;
  pollfd fds[2] = {{out_read.get(), POLLIN, 0}, {err_read.get(), POLLIN, 0}};
  std::string* texts[2] = {&out, &err};
  // Both pipes are drained together, since a child blocked on a full one would never finish the
  // other.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) break;
    if (::poll(fds, 2, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, so the read runs and returns 0 at the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        texts[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;  // the end of the stream (poll skips negative descriptors)
      }
    }
  }
  const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()),
                             std::chrono::milliseconds(0));
  auto ended = child.wait(left);
  if (!ended || *ended != 0) {
    Error how =
        ended ? Error(ErrorKind::Other, "exit code " + std::to_string(*ended)) : std::move(ended).error();
    // An exit code 2 from "ls" reads "ls: exit code 2; standard error: ...". The kind is kept, so
    // a timeout is still recognisable at this point.
    if (!err.empty()) how = Error(how.kind(), how.message() + "; standard error: " + err);
    return fail(Error::wrap(program + ": ", std::move(how)));
  }
  return out;
}

}  // namespace tolvane::test
