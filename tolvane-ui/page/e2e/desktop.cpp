/*
 * Runs a tray program on a private X display and reports where its windows are. Desktop owns the
 * display, the tray host and the program's process; ProgramRun puts the fake agent beside them and
 * hands the program its environment. start() has to succeed before start_program(), since the
 * child's environment comes from the running display. Window positions are not cached: each query
 * searches the window tree again, and the waiting ones repeat that search until a condition holds
 * or time runs out.
 */
#include "desktop.h"

#include "windows/platform_root.h"

namespace tolvane::e2e {

namespace fs = std::filesystem;

namespace {

// The window titled "tolvane-ui" at the top level (`top_level`) or deeper; of several (GTK keeps an
// unmapped leader window of the same title), the last of the tree: the topmost.
std::optional<unsigned long> program_window(test::XServer& x, bool top_level) {
  std::optional<unsigned long> found;
  // The comparison picks one side of the split: with top_level true only depth 1 passes, with
  // false a match at depth 3 passes and one at depth 1 does not.
  for (const auto& [window, depth] : x.windows_named("tolvane-ui"))
    if ((depth == 1) == top_level) found = window;
  return found;
}

}  // namespace

std::optional<unsigned long> main_window(test::XServer& x) {
  return program_window(x, true);
}

std::optional<unsigned long> tray_icon_window(test::XServer& x) {
  return program_window(x, false);
}

Desktop::~Desktop() {
  // The program goes first, while its tray host and display still exist; x_ is declared before
  // both children and so is destroyed after them.
  program_.stop();
  tray_.stop();
}

Status Desktop::start() {
  test::XServerOptions options;
  options.width = kScreenWidth;
  options.height = kScreenHeight;
  options.log = work_ / "xvfb.out";
  TRY(x_.start(options));
  // A started server is not enough: the later queries and captures need an open connection to it.
  if (!x_.display()) return fail(ErrorKind::Unavailable, "cannot open " + x_.name());
  x_.set_work_area(0, 0, kScreenWidth, kScreenHeight);
  TRY(tray_.start(x_, work_ / "trayer.out"));
  return {};
}

Status Desktop::start_program(const fs::path& executable, const std::vector<std::string>& env) {
  test::SpawnOptions options;
  options.env = child_env(env);
  options.output = program_log_path();
  return program_.start({executable.string()}, options);
}

std::optional<Geometry> Desktop::panel() {
  auto w = main_window(x_);
  return w ? x_.geometry(*w) : std::nullopt;
}

std::optional<Geometry> Desktop::tray_icon() {
  std::optional<Geometry> icon;
  // A window one pixel wide or not yet viewable does not count as shown. The lambda leaves its
  // latest reading in icon, even a rejected one, hence the check of shown below.
  const bool shown = eventually([&] {
    auto w = tray_icon_window(x_);
    icon = w ? x_.geometry(*w) : std::nullopt;
    return icon && icon->viewable && icon->width > 1;
  });
  return shown ? icon : std::nullopt;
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
        // Any difference restarts the clock, as does a missing panel or a width other than
        // kPanelWidth. The first poll always lands here because last is empty. With stable at 700
        // ms, a panel last seen to move at 200 ms is returned at 900 ms at the earliest.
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

std::optional<Capture> Desktop::capture(const Geometry& area) {
  _XDisplay* d = x_.display();
  if (!d) return std::nullopt;
  return test::capture_screen(d, area.x, area.y, area.width, area.height);
}

Status ProgramRun::start() {
  // The platform root stays as a fresh machine has it: nothing is seeded.
  TRY_CONTEXT("the fake agent: ", agent_.start(win::pipe_path(pipe_)));
  TRY_CONTEXT("the desktop: ", desktop_.start());
  return {};
}

Status ProgramRun::start_program(const fs::path& executable, const std::vector<std::string>& extra_env,
                                 std::chrono::milliseconds limit) {
  // Succeeds when the folder already exists, so the program can be started again in the same run.
  fs::create_directories(work() / "home");
  std::vector<std::string> env = {"TOLVANE_PLATFORM_ROOT=" + root().string(), "TOLVANE_UI_PIPE=" + pipe_,
                                  "HOME=" + (work() / "home").string(), "NO_COLOR=1"};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  TRY(desktop_.start_program(executable, env));
  // The open stream is the sign of readiness, as a spawned process alone does not show that it
  // reached the agent. On a timeout the program keeps running until stop_program() or the
  // destructor.
  if (!agent_.wait_for_open_streams(fake_agent::Method::WatchNotifications, 1, limit)) {
    return fail(ErrorKind::TimedOut,
                "no notification stream within " + std::to_string(limit.count()) + " ms");
  }
  return {};
}

Status ProgramRun::start_reference(test::Child& reference, const fs::path& executable,
                                   const std::vector<std::string>& extra_env,
                                   std::chrono::milliseconds limit) {
  test::SpawnOptions options;
  options.env = desktop_.child_env(extra_env);
  options.output = work() / "reference.out";
  TRY_CONTEXT("the reference: ", reference.start({executable.string(), "--reference"}, options));
  // Each poll rereads the whole output file and accepts "ready" anywhere in it. The caller owns
  // the child, so Desktop does not stop it.
  if (!eventually([&] { return test::read_file(options.output).find("ready") != std::string::npos; },
                  limit)) {
    return fail(ErrorKind::TimedOut, "the reference did not get ready: " + test::read_file(options.output));
  }
  return {};
}

}  // namespace tolvane::e2e
