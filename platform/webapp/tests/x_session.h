/*
 * Starts and stops the helper processes of GUI tests and collects what commands print. XSession
 * starts the X server first, learns its display number through a pipe and puts it into DISPLAY,
 * and only then starts the tray host. Later children inherit that variable, so helpers that need
 * the display must run after start().
 */
#pragma once
// Processes for GUI tests: Xvfb on a display it picks itself, trayer as the tray host, helpers to run
// xdotool and xprop.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tolvane::webapp {

// Returns the child's pid, or -1 when it could not be started. The child's output goes to
// /dev/null; argv is taken by value because the spawn call needs writable strings that live until
// it returns.
inline pid_t spawn_process(std::vector<std::string> argv, const std::vector<int>& keep_fds = {}) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, devnull, 2);
  for (int fd : keep_fds)
    posix_spawn_file_actions_adddup2(&actions, fd, fd);  // clears FD_CLOEXEC
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(devnull);
  return rc == 0 ? pid : -1;
}

inline int run_and_wait(std::vector<std::string> argv) {
  pid_t pid = spawn_process(std::move(argv));
  if (pid <= 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Asks with SIGTERM and polls for up to 50 times 50 ms, about 2.5 s, before SIGKILL. Each way out
// through waitpid also reaps the child, so no zombie stays behind.
inline void stop_process(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Xvfb on a display it picks itself, and trayer on it.
class XSession {
 public:
  bool start() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    xvfb_ = spawn_process(
        {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
        {fds[1]});
    ::close(fds[1]);
    if (xvfb_ <= 0) return false;
    std::string number;
    char c;
    // The parent's write end is closed by now, so a server that exits without reporting a display
    // ends this loop with end of file instead of blocking it.
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(fds[0]);
    if (number.empty()) return false;
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    return start_tray_host();
  }
  bool start_tray_host() {
    trayer_ = spawn_process({"trayer", "--edge", "bottom", "--align", "right", "--height", "32",
                             "--widthtype", "request", "--SetDockType", "true"});
    return trayer_ > 0;
  }
  void stop_tray_host() {
    stop_process(trayer_);
    trayer_ = -1;
  }
  // The tray host goes first, as it is a client of the X server.
  ~XSession() {
    stop_process(trayer_);
    stop_process(xvfb_);
  }

 private:
  pid_t xvfb_ = -1;
  pid_t trayer_ = -1;
};

// What a command prints on its standard output ("" when it cannot run).
inline std::string capture_output(std::vector<std::string> argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  // Reads to end of file before waiting: a child that fills the pipe would otherwise block on its
  // write while the parent waits for its exit.
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

}  // namespace tolvane::webapp
