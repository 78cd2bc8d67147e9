// How long the panel takes to show a notification batch in WebKitGTK: from the native side's emit of
// "notification" to the page's resize_window, which the page sends once the new view is rendered and
// measured (and again once the package list has opened). The page is the real one, from the program's
// asset table, on the framework's real bridge; the host answers the page's commands itself.
//
// The reference in the same run is a plain page in a second window with the same stylesheet: on its event
// it builds the same panel content with DOM calls, measures it and sends resize_window. The ratio is the
// cost of the page's framework over the bare engine.
//
// Every sample is a fresh process (a cold page: first batch after load), followed by warm batches that
// switch between two views. The benchmark starts its own Xvfb unless DISPLAY is set.
//
//   tolvane_ui_first_render_bench [--samples N] [--warm N] [--shown-before]
// --shown-before shows and hides both windows once before the first batch (as a tray click would), so
// that the first batch measures the page's first render without the window's first mapping.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/bundle/app_context.h"
#include "src/bundle/assets.h"
#include "testing/child.h"
#include "testing/x_desktop.h"
#include "webapp/app.h"

namespace {

using Clock = std::chrono::steady_clock;
using tolvane::webapp::Json;
namespace webapp = tolvane::webapp;

constexpr std::string_view kReferenceLabel = "reference";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A batch as the notification forwarder emits it.
Json batch(int round, bool restart) {
  Json packages = Json::array();
  for (int i = 0; i < 5 + round % 3; ++i) {
    packages.push_back(
        Json{{"name", "Package " + std::to_string(i + 1) + " of round " + std::to_string(round)},
             {"version", std::to_string(round) + ".0." + std::to_string(i)}});
  }
  Json notification = {{"id", "bench-" + std::to_string(round)},
                       {"title", restart ? "RestartRequired" : "InstallUpdates"},
                       {"status", "Pending"},
                       {"created_at", 1765000000},
                       {"deadline_at", 1765814400 + round * 60},
                       {"last_reminded_at", 1765100000},
                       {"custom_message", nullptr},
                       {"honor_focus_mode", nullptr},
                       {"packages", packages}};
  return Json{{"notifications", Json::array({notification})}, {"should_display_reminder", true}};
}

// The reference page: the panel frame is static; each event builds the view's content with DOM calls.
std::string reference_page(const std::string& stylesheet) {
  return R"(<!doctype html>
<html lang="en" --tolvane-platform="windows"><head><meta charset="UTF-8">
<link rel="stylesheet" href=")" +
         stylesheet + R"(">
</head><body class="body"><div id="app">
<div id="tray-container" class="tray-container-wrapper shadow-tray windows-margin" style="width: 340px">
<div class="tray-container">
<div class="titlebar" data-app-drag-region=""><div class="titlebar-title-and-logo">
<img class="titlebar-logo" src="/assets/velmora-logo/tolvane-logo-gray.ico" alt="Tray logo">
<span class="titlebar-title">Velmora</span></div><div class="titlebar-icons"></div></div>
<header><h1 id="title"></h1></header><main id="view"></main>
<footer><div class="footer-text two-lines-limit">Managed by your IT Administrators</div></footer>
</div></div></div>
<script>
const fmt = new Intl.DateTimeFormat('en-US', { month: 'short', day: '2-digit', year: 'numeric', hour: '2-digit', minute: '2-digit', hour12: true });
function el(tag, cls, text) { const e = document.createElement(tag); if (cls) e.className = cls; if (text !== undefined) e.textContent = text; return e; }
function render(n) {
  const restart = n.title === 'RestartRequired';
  document.getElementById('title').textContent = restart ? 'Restart Required' : 'Updates Required';
  const c = el('div', 'container');
  const d = el('div', 'description');
  d.append(el('p', '', restart ? 'A software update requires a system restart.' : 'An update is available and will install while you work.'));
  c.append(d);
  const s = el('div', 'components-section');
  const a = el('div', 'alert-container warning');
  const t = el('div', 'alert-text');
  t.append(el('p', 'message', restart ? 'Your computer must restart by' : 'Your computer must update by'), el('p', 'deadline', fmt.format(new Date(n.deadline_at * 1000))));
  a.append(t);
  s.append(a);
  if (restart) {
    const r = el('div', 'restart-instructions-container');
    const ul = el('ul');
    for (const step of ['Keep the computer plugged in', 'Ensure the computer is unlocked', 'Save your work']) ul.append(el('li', '', step));
    r.append(el('p', '', 'Before you restart:'), ul);
    s.append(r);
  }
  const acc = el('div', 'accordion-container open');
  const h = el('div', 'accordion-header');
  h.append(el('span', 'accordion-title', 'Software Updates (' + n.packages.length + ')'));
  const body = el('div', 'accordion-body');
  const inner = el('div', 'accordion-body-inner');
  const list = el('div', 'accordion-content' + (n.packages.length > 4 ? ' has-scroll' : ''));
  for (const p of n.packages) {
    const row = el('div', 'accordion-item');
    const b = el('div', 'item-block');
    b.append(el('p', 'item-name', p.name), el('p', 'item-version', p.version));
    row.append(b);
    list.append(row);
  }
  inner.append(list);
  body.append(inner);
  acc.append(h, body);
  s.append(acc);
  s.append(el('button', 'action-button', restart ? 'Restart Now' : 'Install Updates'));
  c.append(s);
  document.getElementById('view').replaceChildren(c);
  const frame = document.getElementById('tray-container');
  return window.__app.invoke('resize_window', { width: 400, height: frame.clientHeight + 60 });
}
window.__app.listen('reference-notification', async (event) => {
  await window.__app.invoke('display_reminder');
  await render(event.payload.notifications[0]);
}).then(() => window.__app.emit('reference-ready'));
</script></body></html>)";
}

// What the host has seen of the pages, shared between the GTK thread and the driver.
struct Observed {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, int> resizes;  // per window label
  bool page_ready = false;
  bool reference_ready = false;
};

struct Sample {
  double cold_first = 0;  // emit -> first resize_window of the page
  double cold_open = 0;   // emit -> the package list's resize (panel complete)
  double reference_cold = 0;
  std::vector<double> warm, warm_open, reference_warm;
};

int run_sample(int warm_rounds, bool shown_before) {
  auto config = tolvane::ui::build_app_context();
  const auto table = tolvane::ui::AssetTable::embedded();
  std::string stylesheet;
  for (const auto& entry : table.entries()) {
    const std::string_view key = entry.key;
    if (key.ends_with(".css")) stylesheet = std::string(key);
  }
  const std::string reference = reference_page(stylesheet);
  auto page_assets = config.assets;
  config.assets = [page_assets, reference](std::string_view path) -> std::optional<webapp::Asset> {
    if (path == "/reference.html") {
      return webapp::Asset{{reference.begin(), reference.end()}, "text/html", {}};
    }
    return page_assets(path);
  };
  webapp::WindowConfig reference_window = config.windows.front();
  reference_window.label = std::string(kReferenceLabel);
  reference_window.url = "reference.html";
  config.windows.push_back(reference_window);
  webapp::Capability reference_grant;
  reference_grant.identifier = "reference";
  reference_grant.windows = {std::string(kReferenceLabel)};
  reference_grant.allow = {"event:listen", "event:emit"};
  config.capabilities.push_back(reference_grant);

  Observed seen;
  auto note = [&](auto update) {
    {
      std::lock_guard lock(seen.mutex);
      update();
    }
    seen.changed.notify_all();
  };

  auto built =
      webapp::AppBuilder()
          .command_dispatcher([&](const webapp::Invocation& inv) {
            const std::string& cmd = inv.command;
            if (cmd == "get_demo_mode" || cmd == "check_is_dark_themed") {
              inv.responder.resolve(false);
            } else if (cmd == "get_tray_icon_path" || cmd == "log_frontend_message") {
              inv.responder.resolve(nullptr);
            } else if (cmd == "display_reminder") {
              if (auto window = inv.app.get_window(inv.window)) {
                (void)window->show();
              }
              inv.responder.resolve(nullptr);
            } else if (cmd == "resize_window") {
              note([&] { ++seen.resizes[inv.window]; });
              if (auto window = inv.app.get_window(inv.window)) {
                (void)window->set_size({inv.args.value("width", 400.0), inv.args.value("height", 600.0)});
              }
              inv.responder.resolve(nullptr);
            } else {
              return false;
            }
            return true;
          })
          .build(std::move(config));
  if (!built) {
    std::cerr << "cannot build the app: " << built.error().chain() << "\n";
    return 1;
  }
  webapp::App app = std::move(*built);
  app.listen("frontend-ready", [&](const webapp::Event&) { note([&] { seen.page_ready = true; }); });
  app.listen("reference-ready", [&](const webapp::Event&) { note([&] { seen.reference_ready = true; }); });

  Sample sample;
  bool ok = false;
  std::thread driver([&] {
    auto wait_until = [&](auto done) {
      std::unique_lock lock(seen.mutex);
      return seen.changed.wait_for(lock, std::chrono::seconds(30), done);
    };
    auto resizes = [&](std::string_view label) { return seen.resizes[std::string(label)]; };
    if (!wait_until([&] { return seen.page_ready && seen.reference_ready; })) return;
    if (shown_before) {
      for (const char* label : {"main", "reference"}) {
        if (auto window = app.get_window(label)) {
          (void)window->show();
          std::this_thread::sleep_for(std::chrono::milliseconds(500));
          (void)window->hide();
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }

    // One batch to a page: the time to its first resize, and to the list's resize when it comes.
    auto measure = [&](const char* event, std::string_view label, const Json& payload, double* first,
                       double* open) {
      int before;
      {
        std::lock_guard lock(seen.mutex);
        before = resizes(label);
      }
      const auto start = Clock::now();
      (void)app.emit(event, payload);
      if (!wait_until([&] { return resizes(label) > before; })) return false;
      *first = ms_since(start);
      if (open) {
        if (!wait_until([&] { return resizes(label) > before + 1; })) return false;
        *open = ms_since(start);
      }
      // Let transitions and late work of this round end before the next.
      std::this_thread::sleep_for(std::chrono::milliseconds(400));
      return true;
    };
    if (!measure("notification", "main", batch(0, true), &sample.cold_first, &sample.cold_open)) return;
    if (!measure("reference-notification", kReferenceLabel, batch(0, true), &sample.reference_cold, nullptr))
      return;
    for (int round = 1; round <= warm_rounds; ++round) {
      double first = 0, open = 0, ref = 0;
      // Alternate the views, so that each batch renders a new view with its list.
      if (!measure("notification", "main", batch(round, round % 2 == 0), &first, &open)) return;
      if (!measure("reference-notification", kReferenceLabel, batch(round, round % 2 == 0), &ref, nullptr))
        return;
      sample.warm.push_back(first);
      sample.warm_open.push_back(open);
      sample.reference_warm.push_back(ref);
    }
    ok = true;
    app.exit(0);
  });
  std::thread watchdog([&] {
    std::this_thread::sleep_for(std::chrono::seconds(120));
    app.exit(1);
  });
  watchdog.detach();
  app.run();
  driver.join();
  if (!ok) {
    std::cerr << "a page did not answer in time\n";
    return 1;
  }
  std::cout << Json{{"cold_first", sample.cold_first},         {"cold_open", sample.cold_open},
                    {"reference_cold", sample.reference_cold}, {"warm", sample.warm},
                    {"warm_open", sample.warm_open},           {"reference_warm", sample.reference_warm}}
                   .dump()
            << std::endl;
  return 0;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Runs this program with --sample and returns its one line of output.
tolvane::Result<std::string> run_child(const std::string& self, int warm, bool shown_before) {
  std::vector<std::string> argv = {self, "--sample", "--warm", std::to_string(warm)};
  if (shown_before) argv.push_back("--shown-before");
  // A sample ends itself after 120 s.
  return tolvane::test::output_of(std::move(argv), {}, std::chrono::seconds(180));
}

}  // namespace

int main(int argc, char** argv) {
  int samples = 10;
  int warm = 10;
  bool sample_mode = false;
  bool shown_before = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--sample") {
      sample_mode = true;
    } else if (arg == "--shown-before") {
      shown_before = true;
    } else if (arg == "--samples" && i + 1 < argc) {
      samples = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--warm" && i + 1 < argc) {
      warm = std::max(1, std::atoi(argv[++i]));
    } else {
      std::cerr << "usage: " << argv[0] << " [--samples N] [--warm N] [--shown-before]\n";
      return 2;
    }
  }
  if (sample_mode) return run_sample(warm, shown_before);

  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("TOLVANE_LOG", "off", 0);
  tolvane::test::XServer display;
  if (!std::getenv("DISPLAY")) {
    if (auto started = display.start(); !started) {
      std::cerr << "cannot start Xvfb: " << started.error().chain() << "\n";
      return 1;
    }
    ::setenv("DISPLAY", display.name().c_str(), 1);
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<double> cold, cold_open, reference_cold, hot, hot_open, reference_hot;
  for (int i = 0; i < samples; ++i) {
    auto line = run_child(self, warm, shown_before);
    if (!line) {
      std::cerr << "sample " << i + 1 << " failed: " << line.error().chain() << "\n";
      return 1;
    }
    Json s = Json::parse(*line);
    cold.push_back(s["cold_first"]);
    cold_open.push_back(s["cold_open"]);
    reference_cold.push_back(s["reference_cold"]);
    for (double v : s["warm"])
      hot.push_back(v);
    for (double v : s["warm_open"])
      hot_open.push_back(v);
    for (double v : s["reference_warm"])
      reference_hot.push_back(v);
  }
  std::printf("first render of a notification batch in WebKitGTK (%d processes, %d warm batches each%s)\n",
              samples, warm, shown_before ? ", windows shown once before" : "");
  std::printf("%-34s %10s %10s %10s\n", "", "median ms", "p90 ms", "x reference");
  auto row = [&](const char* name, const std::vector<double>& v, const std::vector<double>& ref) {
    std::printf("%-34s %10.1f %10.1f %10.2f\n", name, median(v), percentile(v, 0.9), median(v) / median(ref));
  };
  row("page, first batch after load", cold, reference_cold);
  row("page, first batch, list opened", cold_open, reference_cold);
  row("page, later batches", hot, reference_hot);
  row("page, later batches, list opened", hot_open, reference_hot);
  row("reference, first batch", reference_cold, reference_cold);
  row("reference, later batches", reference_hot, reference_hot);
  return 0;
}
