#pragma once
// A desktop for the tray program end to end: Xvfb on a display it picks itself (with a work area
// published as a window manager would), trayer as the tray host, the program as a child process with its
// output in a file, Xlib to find the panel and the tray icon, xdotool as the user's mouse. Everything it
// starts is stopped by its pid.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "x11_capture.h"

namespace tolvane::e2e {

// Waits for `done` to hold, checking every 20 ms, for at most `limit` (generous: WebKit and the tray host
// are slow to draw on a loaded machine, and a passing wait ends as soon as its condition holds).
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// A child process with its own environment, its output appended to a file.
class Child {
 public:
  Child() = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  bool start(std::vector<std::string> argv, const std::vector<std::string>& env,
             const std::filesystem::path& output, const std::vector<int>& keep_fds = {});
  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the child to end; its exit code, or -1 when it did not exit normally.
  int wait();
  // Ends the child (the signal, then SIGKILL after 2 s) and reaps it.
  void stop(int signal = 15);

 private:
  pid_t pid_ = -1;
};

struct Geometry {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

class Desktop {
 public:
  static constexpr int kScreenWidth = 1280;
  static constexpr int kScreenHeight = 800;

  // `work` holds the children's output files.
  explicit Desktop(std::filesystem::path work) : work_(std::move(work)) {}
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Starts Xvfb and trayer; the error text on failure.
  std::optional<std::string> start();

  const std::string& display_name() const { return display_name_; }
  _XDisplay* display() const { return display_; }

  // The environment of a GUI child on this display: PATH, DISPLAY, no session bus, no accessibility
  // bridge, plus `extra` ("NAME=value").
  std::vector<std::string> child_env(const std::vector<std::string>& extra = {}) const;

  // Starts the tray program with `env` added to child_env(); its output goes to program_log().
  bool start_program(const std::filesystem::path& executable, const std::vector<std::string>& env);
  void stop_program() { program_.stop(); }
  pid_t program_pid() const { return program_.pid(); }
  bool program_running() { return program_.running(); }
  std::filesystem::path program_log_path() const { return work_ / "program.out"; }
  std::string program_log() const;

  // Window "main" (the top-level window titled "tolvane-ui") and the tray icon (the program's plug in
  // the tray host), when they exist.
  std::optional<unsigned long> panel_window();
  std::optional<Geometry> panel();
  std::optional<Geometry> tray_icon();

  // The page sizes the panel to this width once its content has rendered; until then the window has
  // its configured size.
  static constexpr int kPanelWidth = 400;

  // Waits until the panel is shown at the page's width and has kept the same geometry for `stable`.
  std::optional<Geometry> settled_panel(std::chrono::milliseconds stable = std::chrono::milliseconds(700),
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));

  // A left click (or `button`) at a screen point.
  bool click(int x, int y, int button = 1);

  std::optional<Capture> capture(const Geometry& area) const;

 private:
  std::optional<unsigned long> find_window(bool tray_icon);
  std::optional<Geometry> geometry(unsigned long window);

  std::filesystem::path work_;
  Child xvfb_, trayer_, program_;
  std::string display_name_;
  _XDisplay* display_ = nullptr;
};

}  // namespace tolvane::e2e
