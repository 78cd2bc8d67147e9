// The tray program's memory at rest, as a user's session holds it: the real program with the real page
// under Xvfb (trayer as the tray host, the fake agent in this process) shows a restart notification, the
// user presses "Restart Now" and closes the panel, and after a rest the proportional set size (PSS) of
// the program and of every process it started (WebKit's web and network processes) is read from
// /proc/<pid>/smaps_rollup. The target is at most 100 MB together. PSS shares the pages of libraries among
// every process that maps them, so it is lower on a machine running other WebKit programs; the private
// part (USS) and its written part (private dirty, steady whatever else runs) are printed beside it.
//
// The reference in the same run is the floor WebKitGTK itself sets: this program in --reference mode, one
// window and web view with the framework's settings and memory defaults, an empty document, shown and
// hidden again, measured the same way after the same rest.
//
//   tolvane_ui_memory_bench [--rest SECONDS] [--env NAME=VALUE]...
// --env adds a variable to the environment of the program and of the reference (to try engine settings).
//
//   tolvane_ui_memory_bench --view-changes N
// The same program with a custom 275 x 275 logo in the icon folder, which the page reads and turns into a
// tray image on every view change: the agent sends a restart notification and an empty batch in turn, N
// view changes in all, and the program's own memory (where the page's image resources live) is printed
// as a table at checkpoints. The target: at most 5 MB more after N = 1,000 than after the first ones; a
// decoded picture is 302,500 bytes, so an image kept per change would hold 288 MB by then.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_v1_pb/agent.pb.h"
#include "desktop.h"
#include "fake-agent/fake_agent.h"
#include "webapp/webview.h"
#include "windows/platform_root.h"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_agent::FakeAgent;
using fake_agent::Method;

constexpr char kPipe[] = R"(\\.\pipe\Velmora\memory-bench)";
constexpr int kMargin = 30;

struct ProcessMemory {
  pid_t pid = 0;
  std::string name;
  double pss_mb = 0;
  double uss_mb = 0;  // private pages only: what ending the process would free
  // Written private pages (heaps, stacks, relocated library data): unlike the clean pages of libraries,
  // the same whether or not other processes map the same libraries.
  double dirty_mb = 0;
  double rss_mb = 0;
};

// A field of smaps_rollup in kB, as MB.
double field_mb(const std::string& rollup, const std::string& field) {
  const auto at = rollup.find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(rollup.c_str() + at + field.size() + 2, nullptr) / 1024.0;
}

pid_t parent_of(pid_t pid) {
  const std::string stat = test::read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t ppid = 0;
  rest >> state >> ppid;
  return ppid;
}

// The process and every process below it.
std::vector<ProcessMemory> tree_memory(pid_t root) {
  std::map<pid_t, pid_t> parents;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    parents[pid] = parent_of(pid);
  }
  std::vector<ProcessMemory> result;
  for (const auto& [pid, ppid] : parents) {
    bool below = pid == root;
    for (pid_t p = ppid; !below && p > 1; p = parents.count(p) ? parents[p] : 0)
      below = p == root;
    if (!below) continue;
    const std::string dir = "/proc/" + std::to_string(pid);
    const std::string rollup = "\n" + test::read_file(dir + "/smaps_rollup");
    std::string comm = test::read_file(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    result.push_back({pid, comm, field_mb(rollup, "Pss"),
                      field_mb(rollup, "Private_Clean") + field_mb(rollup, "Private_Dirty"),
                      field_mb(rollup, "Private_Dirty"), field_mb(rollup, "Rss")});
  }
  return result;
}

double total(const std::vector<ProcessMemory>& v, double ProcessMemory::*field) {
  double sum = 0;
  for (const auto& p : v)
    sum += p.*field;
  return sum;
}

void print(const char* title, const std::vector<ProcessMemory>& v) {
  std::printf("%s\n", title);
  std::printf("  %-8s %-22s %10s %10s %10s %10s\n", "pid", "process", "PSS MB", "USS MB", "dirty MB",
              "RSS MB");
  for (const auto& p : v)
    std::printf("  %-8d %-22s %10.1f %10.1f %10.1f %10.1f\n", p.pid, p.name.c_str(), p.pss_mb, p.uss_mb,
                p.dirty_mb, p.rss_mb);
  std::printf("  %-31s %10.1f %10.1f %10.1f\n", "together", total(v, &ProcessMemory::pss_mb),
              total(v, &ProcessMemory::uss_mb), total(v, &ProcessMemory::dirty_mb));
}

agent::v1::WatchNotificationsResponse restart_batch() {
  agent::v1::WatchNotificationsResponse response;
  auto* n = response.add_notifications();
  n->set_id("memory-restart-1");
  n->set_type(agent::v1::NOTIFICATION_TYPE_RESTART_REQUIRED);
  n->set_status(agent::v1::NOTIFICATION_STATUS_PENDING);
  const int64_t now = std::time(nullptr);
  n->mutable_last_reminded_at()->set_seconds(now - 60);
  n->mutable_deadline_at()->set_seconds(now + 4 * 3600);
  for (int i = 0; i < 5; ++i) {
    auto* p = n->add_packages();
    p->set_name("Package " + std::to_string(i + 1));
    p->set_version("1." + std::to_string(i) + ".0");
  }
  return response;
}

// The centre of the largest #0067C0 area of the panel: the action button.
std::optional<std::pair<int, int>> button_center(const Capture& c) {
  int left = c.width, top = c.height, right = -1, bottom = -1, n = 0;
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const auto p = c.at(x, y);
      if (std::abs(p.r - 0x00) > 3 || std::abs(p.g - 0x67) > 3 || std::abs(p.b - 0xC0) > 3) continue;
      left = std::min(left, x), top = std::min(top, y), right = std::max(right, x),
      bottom = std::max(bottom, y);
      ++n;
    }
  }
  if (n < 5000) return std::nullopt;
  return std::make_pair(c.x + (left + right) / 2, c.y + (top + bottom) / 2);
}

int fail(const std::string& what, Desktop* desktop = nullptr) {
  std::cerr << "memory bench: " << what << "\n";
  if (desktop) std::cerr << "--- program output ---\n" << desktop->program_log() << "--- end ---\n";
  return 1;
}

// One web view as the framework sets it up, an empty document, shown and hidden; prints "ready" then
// waits to be ended.
int run_reference() {
  if (auto started = webapp::init_gtk(); !started) return fail(started.error().message());
  webapp::WindowConfig config;
  config.label = "reference";
  config.decorations = false;
  config.transparent = true;
  config.resizable = false;
  config.visible = false;
  webapp::WebViewOptions options;
  std::unique_ptr<webapp::WebViewWindow> window;
  options.on_load_finished = [&](std::string_view) {
    window->show();
    webapp::add_timer(1s, [&] {
      window->hide();
      std::cout << "ready" << std::endl;
    });
  };
  auto created = webapp::WebViewWindow::create(config, std::move(options));
  if (!created) return fail(created.error().message());
  window = std::move(*created);
  window->load_uri("about:blank");
  webapp::run_main_loop();
  return 0;
}

// A 275 x 275 logo with every pixel different, as an administrator's picture may be.
std::optional<std::string> write_logo(const fs::path& path) {
  Capture logo;
  logo.width = logo.height = 275;
  logo.rgba.resize(275 * 275 * 4);
  for (int y = 0; y < 275; ++y) {
    for (int x = 0; x < 275; ++x) {
      uint8_t* p = &logo.rgba[(y * 275 + x) * 4];
      p[0] = static_cast<uint8_t>(x * 7 + y), p[1] = static_cast<uint8_t>(y * 5 + x * x),
      p[2] = static_cast<uint8_t>((x ^ y) * 3), p[3] = 255;
    }
  }
  fs::create_directories(path.parent_path());
  return logo.save_png(path.string());
}

agent::v1::WatchNotificationsResponse empty_batch() {
  return agent::v1::WatchNotificationsResponse();
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// The desktop, the agent and the program of one run; the error text when one does not come.
std::optional<std::string> start(ProgramRun& run, const std::vector<std::string>& extra_env,
                                 const std::function<std::optional<std::string>()>& before_program = {}) {
  if (auto started = run.start(); !started) return started.error().message();
  if (before_program) {
    if (auto error = before_program()) return error;
  }
  if (auto started = run.start_program(TOLVANE_UI_EXE, extra_env); !started) return started.error().message();
  if (!run.desktop().tray_icon()) return "no tray icon";
  return std::nullopt;
}

int run_view_changes(int changes, const std::vector<std::string>& extra_env) {
  ProgramRun run(kPipe);
  Desktop& desktop = run.desktop();
  if (auto error = start(run, extra_env, [&] {
        return write_logo(run.root() / "drive/ProgramData/tolvane/icons/notification_light.png");
      })) {
    return fail(*error, &desktop);
  }

  // The page logs the logo's path each time it reads it for a view.
  const std::string read_logo = "[FRONTEND] filePath";
  if (!eventually([&] { return count_of(desktop.program_log(), read_logo) >= 1; }, 60s))
    return fail("the page never read the custom logo", &desktop);
  const size_t at_start = count_of(desktop.program_log(), read_logo);
  const pid_t pid = desktop.program_pid();
  auto own = [&]() -> ProcessMemory {
    for (const auto& p : tree_memory(pid))
      if (p.pid == pid) return p;
    return {};
  };

  std::printf("tolvane-ui, its own process, over %d view changes with a 275 x 275 custom logo\n", changes);
  std::printf("  %12s %10s %10s %10s %12s\n", "view changes", "RSS MB", "USS MB", "dirty MB", "dirty growth");
  std::optional<ProcessMemory> baseline;
  const int warm_up = std::min(changes, 20);
  double growth = 0;
  for (int i = 1; i <= changes; ++i) {
    run.agent().push(Method::WatchNotifications, i % 2 == 1 ? restart_batch() : empty_batch());
    if (!eventually([&] { return count_of(desktop.program_log(), read_logo) >= at_start + i; }, 30s))
      return fail("view change " + std::to_string(i) + " did not reach the tray icon", &desktop);
    if (i != warm_up && i % 250 != 0 && i != changes) continue;
    // Let the change settle (its image set on the icon, the panel drawn) before reading.
    std::this_thread::sleep_for(1s);
    const ProcessMemory now = own();
    if (!baseline) baseline = now;
    growth = now.dirty_mb - baseline->dirty_mb;
    std::printf("  %12d %10.1f %10.1f %10.1f %+12.1f\n", i, now.rss_mb, now.uss_mb, now.dirty_mb, growth);
  }
  std::printf(
      "\ngrowth after the first %d changes: %+.1f MB private dirty over %d more (target at most 5 MB: "
      "%s); %.1f KB per change, against 295.4 KB for a picture kept per change\n",
      warm_up, growth, changes - warm_up, growth <= 5.0 ? "met" : "NOT met",
      changes > warm_up ? growth * 1024 / (changes - warm_up) : 0.0);
  return 0;
}

int run(int rest_seconds, const std::vector<std::string>& extra_env) {
  ProgramRun run(kPipe);
  Desktop& desktop = run.desktop();
  FakeAgent& agent = run.agent();
  if (auto error = start(run, extra_env)) return fail(*error, &desktop);

  agent.push(Method::WatchNotifications, restart_batch());
  const auto panel = desktop.settled_panel();
  if (!panel) return fail("the panel did not open", &desktop);
  const auto shown = desktop.capture(*panel);
  const auto button = shown ? button_center(*shown) : std::nullopt;
  if (!button) return fail("no Restart Now button", &desktop);
  agent.clear_requests();
  if (auto clicked = desktop.click(button->first, button->second); !clicked) {
    return fail("cannot click Restart Now: " + clicked.error().message(), &desktop);
  }
  if (!agent.wait_for_requests(1, 20s)) return fail("the acceptance did not reach the agent", &desktop);

  // The title bar's close button: the last 45 pixels of the 340-pixel frame, 30 pixels high.
  const auto now = desktop.settled_panel();
  if (!now) return fail("the panel went away", &desktop);
  if (auto clicked = desktop.click(now->x + kMargin + 340 - 22, now->y + kMargin + 15); !clicked) {
    return fail("cannot click the close button: " + clicked.error().message(), &desktop);
  }
  if (!eventually([&] {
        auto p = desktop.panel();
        return p && !p->viewable;
      })) {
    return fail("the close button did not hide the panel", &desktop);
  }

  // The reference starts now, so that both rest as long.
  test::Child reference;
  if (auto started = run.start_reference(reference, fs::read_symlink("/proc/self/exe"), extra_env);
      !started) {
    return fail(started.error().message());
  }

  std::printf("at rest for %d s after a notification was shown and accepted and the panel closed\n",
              rest_seconds);
  std::this_thread::sleep_for(std::chrono::seconds(rest_seconds));
  const auto program = tree_memory(desktop.program_pid());
  const auto floor = tree_memory(reference.pid());
  print("tolvane-ui and its processes:", program);
  print("reference, one bare web view with the same settings:", floor);
  std::printf("\ntolvane-ui together: %.1f MB PSS (target at most 100 MB: %s), %.2f x the reference\n",
              total(program, &ProcessMemory::pss_mb),
              total(program, &ProcessMemory::pss_mb) <= 100.0 ? "met" : "NOT met",
              total(program, &ProcessMemory::pss_mb) / std::max(total(floor, &ProcessMemory::pss_mb), 1.0));
  reference.stop();
  return 0;
}

}  // namespace
}  // namespace tolvane::e2e

int main(int argc, char** argv) {
  int rest = 30;
  int view_changes = 0;
  std::vector<std::string> env;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--reference") return tolvane::e2e::run_reference();
    if (arg == "--rest" && i + 1 < argc) {
      rest = std::max(0, std::atoi(argv[++i]));
    } else if (arg == "--view-changes" && i + 1 < argc) {
      view_changes = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--env" && i + 1 < argc &&
               std::string_view(argv[i + 1]).find('=') != std::string_view::npos) {
      env.push_back(argv[++i]);
    } else {
      std::cerr << "usage: " << argv[0] << " [--rest SECONDS | --view-changes N] [--env NAME=VALUE]...\n";
      return 2;
    }
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  if (view_changes > 0) return tolvane::e2e::run_view_changes(view_changes, env);
  return tolvane::e2e::run(rest, env);
}
