#include "desktop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

extern char** environ;

namespace tolvane::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Windows come and go while the tree is walked (a query about a window destroyed a moment ago fails
// with BadWindow): such errors mean "no answer", not the end of the process.
int ignore_x_error(Display*, XErrorEvent*) {
  return 0;
}

}  // namespace

bool Child::start(std::vector<std::string> argv, const std::vector<std::string>& env, const fs::path& output,
                  const std::vector<int>& keep_fds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  for (int fd : keep_fds)
    posix_spawn_file_actions_adddup2(&actions, fd, fd);  // clears FD_CLOEXEC
  std::vector<char*> args;
  for (auto& a : argv)
    args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_copy = env;
  std::vector<char*> envp;
  for (auto& e : env_copy)
    envp.push_back(e.data());
  envp.push_back(nullptr);
  const int rc = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) pid_ = -1;
  return pid_ > 0;
}

int Child::wait() {
  int status = 0;
  if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool Child::running() {
  return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

void Child::stop(int signal) {
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Desktop::~Desktop() {
  program_.stop();
  trayer_.stop();
  if (display_) XCloseDisplay(display_);
  xvfb_.stop();
}

std::optional<std::string> Desktop::start() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "pipe2 failed";
  const std::string size = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
  const bool started =
      xvfb_.start({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", size, "-nolisten", "tcp"},
                  {"PATH=/usr/bin:/bin"}, work_ / "xvfb.out", {fds[1]});
  ::close(fds[1]);
  std::string number;
  char c;
  while (started && ::read(fds[0], &c, 1) == 1 && c != '\n')
    number += c;
  ::close(fds[0]);
  if (number.empty()) return "Xvfb did not start";
  display_name_ = ":" + number;
  XSetErrorHandler(ignore_x_error);
  display_ = XOpenDisplay(display_name_.c_str());
  if (!display_) return "cannot open " + display_name_;

  // What a window manager would publish: the whole screen is work area (the tray host docks over it).
  long area[4] = {0, 0, kScreenWidth, kScreenHeight};
  XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_WORKAREA", False),
                  XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  XSync(display_, False);

  if (!trayer_.start({"trayer", "--edge", "bottom", "--align", "right", "--height", "32", "--widthtype",
                      "request", "--SetDockType", "true"},
                     child_env(), work_ / "trayer.out")) {
    return "trayer did not start";
  }
  const Atom selection =
      XInternAtom(display_, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(display_))).c_str(), False);
  if (!eventually([&] { return XGetSelectionOwner(display_, selection) != 0; })) return "no tray host";
  return std::nullopt;
}

std::vector<std::string> Desktop::child_env(const std::vector<std::string>& extra) const {
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "DISPLAY=" + display_name_,
                                  "DBUS_SESSION_BUS_ADDRESS=disabled:", "NO_AT_BRIDGE=1"};
  // A sanitized build's children report with the run's settings (stacks, suppressions) into their output.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

bool Desktop::start_program(const fs::path& executable, const std::vector<std::string>& env) {
  return program_.start({executable.string()}, child_env(env), program_log_path());
}

std::string Desktop::program_log() const {
  std::ifstream in(program_log_path());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The program's windows titled "tolvane-ui": window "main" is a child of the root, the tray icon's plug
// lies deeper, inside the tray host.
std::optional<unsigned long> Desktop::find_window(bool tray_icon) {
  std::optional<Window> found;
  std::function<void(Window, int)> walk = [&](Window w, int depth) {
    char* name = nullptr;
    if (XFetchName(display_, w, &name) && name) {
      const bool match = std::string(name) == "tolvane-ui" && ((depth == 1) != tray_icon);
      XFree(name);
      if (match) found = w;
    }
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display_, w, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i)
        walk(children[i], depth + 1);
      if (children) XFree(children);
    }
  };
  walk(DefaultRootWindow(display_), 0);
  return found;
}

std::optional<Geometry> Desktop::geometry(unsigned long w) {
  XWindowAttributes attrs{};
  if (!XGetWindowAttributes(display_, w, &attrs)) return std::nullopt;
  Geometry g;
  Window child;
  XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &g.x, &g.y, &child);
  g.width = attrs.width;
  g.height = attrs.height;
  g.viewable = attrs.map_state == IsViewable;
  return g;
}

std::optional<unsigned long> Desktop::panel_window() {
  return find_window(false);
}

std::optional<Geometry> Desktop::panel() {
  auto w = find_window(false);
  return w ? geometry(*w) : std::nullopt;
}

std::optional<Geometry> Desktop::tray_icon() {
  std::optional<Geometry> icon;
  eventually([&] {
    auto w = find_window(true);
    icon = w ? geometry(*w) : std::nullopt;
    return icon && icon->viewable && icon->width > 1;
  });
  if (icon && !icon->viewable) icon.reset();
  return icon;
}

std::optional<Geometry> Desktop::settled_panel(std::chrono::milliseconds stable,
                                               std::chrono::milliseconds limit) {
  std::optional<Geometry> last;
  auto since = std::chrono::steady_clock::now();
  const bool settled = eventually(
      [&] {
        auto now = panel();
        const bool same = now && last && now->viewable && now->width == kPanelWidth && now->x == last->x &&
                          now->y == last->y && now->width == last->width && now->height == last->height;
        if (!same) {
          last = now;
          since = std::chrono::steady_clock::now();
          return false;
        }
        return std::chrono::steady_clock::now() - since >= stable;
      },
      limit);
  return settled ? last : std::nullopt;
}

bool Desktop::click(int x, int y, int button) {
  Child xdotool;
  if (!xdotool.start({"xdotool", "mousemove", "--sync", std::to_string(x), std::to_string(y), "click",
                      std::to_string(button)},
                     child_env(), work_ / "xdotool.out")) {
    return false;
  }
  return xdotool.wait() == 0;
}

std::optional<Capture> Desktop::capture(const Geometry& area) const {
  return capture_screen(display_, area.x, area.y, area.width, area.height);
}

}  // namespace tolvane::e2e
