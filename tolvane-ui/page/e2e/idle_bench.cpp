// The tray program at rest, panel hidden: the real program with the real page under Xvfb (trayer as the
// tray host, the fake agent in this process) is left alone, and over a window of a minute the CPU time
// and the wake-ups of the program and of every process it started (WebKit's web and network processes)
// are read per thread from /proc: schedstat in nanoseconds, utime+stime in clock ticks (what `top` can
// show), voluntary context switches as wake-ups. First with the agent connected, then after the agent
// went away (the program keeps checking for it). RSS, PSS and the private part (USS) per process at the
// end of each window.
//
// The reference in the same run is the floor WebKitGTK itself sets: one window and web view with the
// framework's settings and memory defaults, an empty document, shown and hidden again (the memory
// benchmark's reference mode), measured over the same windows.
//
//   tolvane_ui_idle_bench [--seconds N] [--settle N] [--env NAME=VALUE]...
// --seconds is the length of each window (default 60), --settle the rest before the first (default 15);
// --env adds a variable to the environment of the program and of the reference (to try engine settings).

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "desktop.h"
#include "fake-agent/fake_agent.h"
#include "process_stats.h"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kPipe[] = R"(\\.\pipe\Velmora\idle-bench)";

int fail(const std::string& what, Desktop* desktop = nullptr) {
  std::cerr << "idle bench: " << what << "\n";
  if (desktop) std::cerr << "--- program output ---\n" << desktop->program_log() << "--- end ---\n";
  return 1;
}

struct Totals {
  double cpu_ms = 0;
  uint64_t ticks = 0;
  uint64_t wakeups = 0;
  double rss_mb = 0, pss_mb = 0;
};

// Prints one tree's usage scaled to a minute, every thread that ran at all; returns the sums.
Totals print(const char* title, const std::vector<ProcessUsage>& tree, double seconds) {
  const double per_minute = 60.0 / seconds;
  std::printf("%s\n", title);
  std::printf("  %-8s %-24s %10s %7s %9s %8s %8s %8s %8s\n", "pid/tid", "process/thread", "CPU ms", "ticks",
              "wake-ups", "threads", "RSS MB", "PSS MB", "USS MB");
  Totals sum;
  for (const auto& p : tree) {
    std::printf("  %-8d %-24s %10.1f %7.0f %9.0f %8zu %8.1f %8.1f %8.1f\n", p.pid, p.name.c_str(),
                p.cpu_ms * per_minute, static_cast<double>(p.ticks) * per_minute,
                static_cast<double>(p.wakeups) * per_minute, p.thread_count, p.rss_mb, p.pss_mb, p.uss_mb);
    for (const auto& t : p.threads) {
      if (t.cpu_ms < 0.05 && t.wakeups == 0) continue;
      std::printf("    %-8d %-22s %10.1f %7.0f %9.0f\n", t.tid, t.name.c_str(), t.cpu_ms * per_minute,
                  static_cast<double>(t.ticks) * per_minute, static_cast<double>(t.wakeups) * per_minute);
    }
    sum.cpu_ms += p.cpu_ms * per_minute;
    sum.ticks += p.ticks;
    sum.wakeups += p.wakeups;
    sum.rss_mb += p.rss_mb;
    sum.pss_mb += p.pss_mb;
  }
  std::printf("  %-33s %10.1f %7.0f %9.0f %8s %8.1f %8.1f\n", "together", sum.cpu_ms,
              static_cast<double>(sum.ticks) * per_minute, static_cast<double>(sum.wakeups) * per_minute, "",
              sum.rss_mb, sum.pss_mb);
  sum.wakeups = static_cast<uint64_t>(static_cast<double>(sum.wakeups) * per_minute);
  return sum;
}

// One window: both trees sampled, a rest, both sampled again, printed per minute.
void measure(const char* phase, pid_t program, pid_t reference, int seconds) {
  const auto program_before = sample_tree(program);
  const auto reference_before = sample_tree(reference);
  const auto start = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const auto program_after = sample_tree(program);
  const auto reference_after = sample_tree(reference);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  std::printf("\n== %s: %.1f s at rest, panel hidden; figures per minute (a clock tick is %.0f ms)\n", phase,
              elapsed, tick_ms());
  const Totals ours =
      print("tolvane-ui and its processes:", usage_between(program_before, program_after), elapsed);
  const Totals floor = print("reference, one bare web view with the same settings:",
                             usage_between(reference_before, reference_after), elapsed);
  std::printf(
      "tolvane-ui: %.3f CPU s per minute (%.3f %% of a core), %llu wake-ups; %.2f x the reference's "
      "CPU, %.2f x its wake-ups\n",
      ours.cpu_ms / 1000.0, ours.cpu_ms / 600.0, static_cast<unsigned long long>(ours.wakeups),
      ours.cpu_ms / std::max(floor.cpu_ms, 0.1),
      static_cast<double>(ours.wakeups) / std::max<double>(static_cast<double>(floor.wakeups), 1.0));
  std::fflush(stdout);
}

int run(int seconds, int settle, const std::vector<std::string>& extra_env) {
  ProgramRun run(kPipe);
  if (auto started = run.start(); !started) return fail(started.error().message());
  Desktop& desktop = run.desktop();
  if (auto started = run.start_program(TOLVANE_UI_EXE, extra_env); !started) {
    return fail(started.error().message(), &desktop);
  }
  if (!desktop.tray_icon()) return fail("no tray icon", &desktop);
  if (!eventually([&] { return desktop.program_log().find("Frontend ready event") != std::string::npos; })) {
    return fail("the page did not report ready", &desktop);
  }

  test::Child reference;
  if (auto started = run.start_reference(reference, TOLVANE_UI_MEMORY_BENCH, extra_env); !started) {
    return fail(started.error().message());
  }
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  if (auto panel = desktop.panel(); panel && panel->viewable) return fail("the panel is shown", &desktop);
  measure("agent connected", desktop.program_pid(), reference.pid(), seconds);

  run.agent().stop();
  if (!eventually([&] {
        const std::string log = desktop.program_log();
        // A failed check or a stream that ended first: either way the streams stop.
        return log.find("Health check failed. Stopping streams") != std::string::npos ||
               log.find("Stream quit detected") != std::string::npos;
      })) {
    return fail("the program did not notice the agent going", &desktop);
  }
  std::this_thread::sleep_for(5s);
  measure("no agent", desktop.program_pid(), reference.pid(), seconds);

  if (!desktop.program_running()) return fail("the program ended", &desktop);
  reference.stop();
  desktop.stop_program();
  return 0;
}

}  // namespace
}  // namespace tolvane::e2e

int main(int argc, char** argv) {
  int seconds = 60;
  int settle = 15;
  std::vector<std::string> env;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--seconds" || arg == "--settle") && i + 1 < argc) {
      (arg == "--seconds" ? seconds : settle) = std::max(arg == "--seconds" ? 1 : 0, std::atoi(argv[++i]));
    } else if (arg == "--env" && i + 1 < argc &&
               std::string_view(argv[i + 1]).find('=') != std::string_view::npos) {
      env.push_back(argv[++i]);
    } else {
      std::cerr << "usage: " << argv[0] << " [--seconds N] [--settle N] [--env NAME=VALUE]...\n";
      return 2;
    }
  }
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  return tolvane::e2e::run(seconds, settle, env);
}
