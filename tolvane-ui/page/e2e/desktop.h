#pragma once
// The tray program end to end, on the desktop of platform/testing: Xvfb (with a work area published as a
// window manager would), trayer as the tray host, the program as a child with its output in a file, its
// panel and tray icon found by Xlib, xdotool as the user's mouse. ProgramRun adds what the end-to-end
// test and the benchmarks share: a platform root with a Windows 11 registry and the fake agent.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "fake-agent/fake_agent.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/test_env.h"
#include "testing/x_capture.h"
#include "testing/x_desktop.h"

namespace tolvane::e2e {

using test::Capture;
using test::eventually;
using test::Geometry;

// The program's windows, titled "tolvane-ui": window "main" is a top-level window, the tray icon's plug
// lies deeper, inside the tray host.
std::optional<unsigned long> main_window(test::XServer& x);
std::optional<unsigned long> tray_icon_window(test::XServer& x);

class Desktop {
 public:
  static constexpr int kScreenWidth = 1280;
  static constexpr int kScreenHeight = 800;

  // `work` holds the children's output files.
  explicit Desktop(std::filesystem::path work) : work_(std::move(work)) {}
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  // Starts Xvfb, publishes the whole screen as work area (the tray host docks over it) and starts
  // trayer.
  Status start();

  test::XServer& x() { return x_; }
  const std::string& display_name() const { return x_.name(); }
  _XDisplay* display() { return x_.display(); }

  // The environment of a GUI child on this display (test::XServer::env) plus `extra` ("NAME=value").
  std::vector<std::string> child_env(const std::vector<std::string>& extra = {}) const {
    return x_.env(extra);
  }

  // Starts the tray program with `env` added to child_env(); its output goes to program_log().
  Status start_program(const std::filesystem::path& executable, const std::vector<std::string>& env);
  void stop_program() { program_.stop(); }
  pid_t program_pid() const { return program_.pid(); }
  bool program_running() { return program_.running(); }
  std::filesystem::path program_log_path() const { return work_ / "program.out"; }
  std::string program_log() const { return test::read_file(program_log_path()); }

  // Window "main" and the tray icon, when they exist.
  std::optional<unsigned long> panel_window() { return main_window(x_); }
  std::optional<Geometry> panel();
  // The tray icon once it is embedded and shown (waited for at most test::kWaitLimit).
  std::optional<Geometry> tray_icon();

  // The page sizes the panel to this width once its content has rendered; until then the window has
  // its configured size.
  static constexpr int kPanelWidth = 400;

  // Waits until the panel is shown at the page's width and has kept the same geometry for `stable`.
  std::optional<Geometry> settled_panel(std::chrono::milliseconds stable = std::chrono::milliseconds(700),
                                        std::chrono::milliseconds limit = std::chrono::seconds(30));

  // A left click (or `button`) at a screen point.
  Status click(int x, int y, int button = 1) { return x_.click(x, y, button); }
  Status move_pointer(int x, int y) { return x_.move_pointer(x, y); }

  std::optional<Capture> capture(const Geometry& area);

 private:
  std::filesystem::path work_;
  test::XServer x_;
  test::TrayHost tray_;
  test::Child program_;
};

// What the end-to-end test and the idle and memory benchmarks share: a fresh platform root of their own
// (TOLVANE_PLATFORM_ROOT of this process while it lives, nothing seeded), the desktop, the fake agent in
// this process on `pipe`, and the tray program started against them.
class ProgramRun {
 public:
  explicit ProgramRun(std::string pipe) : pipe_(std::move(pipe)) {}
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // Starts the desktop and the agent.
  Status start();
  // Starts `executable` with the root, the pipe, a home folder, NO_COLOR and `extra_env`, and waits
  // until it opened its notification stream.
  Status start_program(const std::filesystem::path& executable,
                       const std::vector<std::string>& extra_env = {},
                       std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Starts the memory benchmark `executable` as the reference (`--reference`: one bare web view with the
  // program's settings) on the desktop with `extra_env`, its output in reference.out, and waits until it
  // says it is ready.
  Status start_reference(test::Child& reference, const std::filesystem::path& executable,
                         const std::vector<std::string>& extra_env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(60));

  Desktop& desktop() { return desktop_; }
  fake_agent::FakeAgent& agent() { return agent_; }
  const std::filesystem::path& work() const { return work_.path(); }
  const std::filesystem::path& root() const { return root_.path(); }

 private:
  std::string pipe_;
  test::TempDir work_;
  test::PlatformRoot root_;
  fake_agent::FakeAgent agent_;
  Desktop desktop_{work_.path()};
};

}  // namespace tolvane::e2e
