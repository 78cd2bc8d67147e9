#pragma once
// Helpers of the integration tests: an X server of their own, running the built program and the X
// utilities, and waiting on a condition.

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halvorn::testing {

using namespace std::chrono_literals;

inline bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return condition();
}

// Starts `argv` with standard output and error on /dev/null (or standard output into `out_fd`, and
// standard error into `err_fd`) and the given environment (the test's own when empty).
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                   int out_fd = -1, const std::vector<int>& keep_fds = {}, int err_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  posix_spawn_file_actions_adddup2(&actions, devnull, 0);
  posix_spawn_file_actions_adddup2(&actions, out_fd >= 0 ? out_fd : devnull, 1);
  posix_spawn_file_actions_adddup2(&actions, err_fd >= 0 ? err_fd : devnull, 2);
  for (int fd : keep_fds)
    posix_spawn_file_actions_adddup2(&actions, fd, fd);  // clears close-on-exec
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  const int rc =
      posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(devnull);
  return rc == 0 ? pid : -1;
}

// Waits for `pid` up to `limit`; kills it when it overruns. The exit code, or nothing on a signal or an
// overrun.
inline std::optional<int> wait_exit(pid_t pid, std::chrono::milliseconds limit = 180s) {
  int status = 0;
  const bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit);
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return std::nullopt;
  }
  if (!WIFEXITED(status)) return std::nullopt;
  return WEXITSTATUS(status);
}

// Runs a command and returns what it printed on standard output.
inline std::string output_of(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = spawn(argv, {}, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
    out.append(buf, size_t(n));
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return out;
}

// Xvfb on a display it picks itself; DISPLAY names it while the object lives. Root-window properties set
// by a test outlive the client that set them (-noreset). With `auth`, the server admits only clients that
// present its cookie (-auth): write_authority() writes a file that holds it, as a user's ~/.Xauthority.
class XServer {
 public:
  explicit XServer(const std::string& screen = "1280x800x24", bool auth = false) {
    std::vector<std::string> argv = {"Xvfb", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"};
    if (auth) {
      char dir[] = "/tmp/xserver-auth.XXXXXX";
      if (!::mkdtemp(dir)) return;
      auth_dir_ = dir;
      unsigned char bytes[16];
      const int random = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      const bool read = random >= 0 && ::read(random, bytes, sizeof bytes) == ssize_t(sizeof bytes);
      if (random >= 0) ::close(random);
      if (!read) return;
      for (unsigned char b : bytes) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", b);
        cookie_ += hex;
      }
      // The server reads every cookie of its file, whatever display an entry names.
      const std::string server_file = auth_dir_ + "/server";
      if (!xauth(server_file, ":0")) return;
      argv.insert(argv.end(), {"-auth", server_file});
    }
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    argv.insert(argv.begin() + 1, {"-displayfd", std::to_string(fds[1])});
    pid_ = spawn(argv, {}, -1, {fds[1]});
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
      number += c;
    ::close(fds[0]);
    if (pid_ <= 0 || number.empty()) return;
    display_ = ":" + number;
    ::setenv("DISPLAY", display_.c_str(), 1);
  }
  ~XServer() {
    if (!auth_dir_.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(auth_dir_, ec);
    }
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    if (!wait_exit(pid_, 5s)) return;
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

  // An authority file at `file` that holds this display's cookie, owned by `uid` and `gid`, mode 0600.
  bool write_authority(const std::string& file, uid_t uid, gid_t gid) const {
    return !cookie_.empty() && xauth(file, display_) && ::chown(file.c_str(), uid, gid) == 0 &&
           ::chmod(file.c_str(), 0600) == 0;
  }

 private:
  bool xauth(const std::string& file, const std::string& display) const {
    const pid_t pid = spawn({"xauth", "-q", "-f", file, "add", display, "MIT-MAGIC-COOKIE-1", cookie_});
    return pid > 0 && wait_exit(pid, 30s) == 0;
  }

  pid_t pid_ = -1;
  std::string display_;
  std::string auth_dir_, cookie_;
};

// A user made for the test (useradd, with a home folder) and removed afterwards. The account tools fail
// at once while another process holds the password files' lock (tests run side by side), so they are
// tried again for a while.
class TestUser {
 public:
  TestUser() {
    const std::string tag = std::to_string(::getpid());
    name_ = "hvu" + tag;
    home_ = "/tmp/hv-home-" + tag;
    if (::geteuid() != 0) return;
    (void)quiet("userdel -r " + name_);
    if (account_tool("useradd -m -d " + home_ + " -s /bin/false " + name_) != 0) return;
    made_ = true;
    const passwd* pw = ::getpwnam(name_.c_str());
    if (!pw) return;
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    ok_ = true;
  }
  ~TestUser() {
    if (made_) (void)account_tool("userdel -r " + name_);
  }
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  bool ok() const { return ok_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::string& name() const { return name_; }
  const std::string& home() const { return home_; }

 private:
  static int quiet(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }
  static int account_tool(const std::string& cmd) {
    int rc = 0;
    for (int i = 0; i < 40; ++i) {
      if ((rc = quiet(cmd)) == 0) return 0;
      std::this_thread::sleep_for(250ms);
    }
    return rc;
  }
  std::string name_, home_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool made_ = false, ok_ = false;
};

}  // namespace halvorn::testing
