// The CPU cost of one reconcile pass as the service runs it, on a machine with thousands of extra
// processes: both resources (tray program in a user session, agent service in the service session), each
// with its running copy tracked, so a pass searches the process list once for each (one /proc walk per
// search), checks the tracked processes, reads the sessions and starts nothing. Rows:
//   - the reference: plain C walks of /proc that read the files the pass's searches read (each process's
//     `stat`, then its executable link), one walk per search of a pass;
//   - a pass as the service runs it, and its ratio to the reference (the goal: at most 1.2).
// The rows are interleaved, so that both see the same load.
//
//   watchdog_reconcile_bench [--processes N] [--passes N]   (defaults 5000 and 201)
//
// Run as root (as the service runs): the session's user and the tracked copies are root. CPU time is the
// process's (user + system, every thread), taken around each pass with clock_gettime.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "internal/agent_resources/agent_service/resource.h"
#include "internal/agent_resources/tolvane_ui/resource.h"
#include "internal/system/process.h"
#include "internal/watchdog/watchdog.h"
#include "slog/slog.h"
#include "testing/test_env.h"

namespace {

namespace fs = std::filesystem;
namespace slog = tolvane::slog;

std::vector<pid_t> children;

// A child that waits until it is killed, or runs `program` with `arg`; it dies with the benchmark.
pid_t spawn(const char* program = nullptr, const char* arg = nullptr) {
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    std::perror("fork");
    return -1;
  }
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(0);
    if (program) {
      execl(program, program, arg, static_cast<char*>(nullptr));
      _exit(127);
    }
    for (;;)
      pause();
  }
  children.push_back(pid);
  return pid;
}

// Until the child runs `program`, so that the first pass finds it under that name.
bool wait_for_exec(pid_t pid, const fs::path& program) {
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  for (int i = 0; i < 1000; ++i) {
    std::error_code ec;
    if (fs::read_symlink(link, ec) == program) return true;
    usleep(10 * 1000);
  }
  std::fprintf(stderr, "%s did not start\n", program.c_str());
  return false;
}

void end_children() {
  for (pid_t pid : children)
    kill(pid, SIGKILL);
  for (pid_t pid : children)
    waitpid(pid, nullptr, 0);
  children.clear();
}

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

double rusage_ms(const timeval& t) {
  return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3;
}

// The searches of one pass: the tray program's and the agent service's.
constexpr int kSearchesPerPass = 2;

// The reference: one walk as a search makes it, in plain C: every process's stat read whole, then its
// executable link, nothing kept.
int bare_proc_walk() {
  int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* dir = fdopendir(proc);
  char stat[1024], exe[4096];
  int seen = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    char path[300];
    std::snprintf(path, sizeof path, "%s/stat", e->d_name);
    int fd = openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ssize_t n = read(fd, stat, sizeof stat);
    close(fd);
    if (n <= 0) continue;
    std::snprintf(path, sizeof path, "%s/exe", e->d_name);
    if (readlinkat(proc, path, exe, sizeof exe) > 0) ++seen;
  }
  closedir(dir);
  return seen;
}

struct Series {
  std::vector<double> cpu, user, sys;
  void add(double c, double u, double s) {
    cpu.push_back(c);
    user.push_back(u);
    sys.push_back(s);
  }
  static double at(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(q * double(v.size() - 1) + 0.5))];
  }
  double median() const { return at(cpu, 0.5); }
  double p90() const { return at(cpu, 0.9); }
  double worst() const { return at(cpu, 1.0); }
  double best() const { return at(cpu, 0.0); }
};

template <class F>
void measure(Series& s, F&& f) {
  rusage r0{}, r1{};
  getrusage(RUSAGE_SELF, &r0);
  double c0 = cpu_ms();
  f();
  double c1 = cpu_ms();
  getrusage(RUSAGE_SELF, &r1);
  s.add(c1 - c0, rusage_ms(r1.ru_utime) - rusage_ms(r0.ru_utime),
        rusage_ms(r1.ru_stime) - rusage_ms(r0.ru_stime));
}

std::string loadavg() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}

int proc_count() {
  int n = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    auto name = e.path().filename().string();
    if (!name.empty() && name[0] >= '1' && name[0] <= '9') ++n;
  }
  return n;
}

size_t tracked(const watchdog::watchdog::ProcessWatchdog& w, const char* name) {
  auto it = w.monitoredResourcePIDs.find(name);
  return it == w.monitoredResourcePIDs.end() ? 0 : it->second.size();
}

int run(int processes, int passes) {
  // Logging as the service has it, but into nothing: a steady pass writes no record anyway.
  slog::set_default(
      std::make_shared<slog::Logger>(std::make_shared<slog::FanoutHandler>(std::vector<slog::HandlerPtr>{})));

  tolvane::test::PlatformRoot root;
  tolvane::test::ScopedEnv env;
  // The resources' own code, but executables of names of their own: a watchdog under test elsewhere on
  // the machine adopts (and may end) every process named as the real ones, and would find these.
  fs::path velmora = root.path() / "pf" / "Velmora";
  fs::create_directories(velmora);
  const std::string prefix = "bench-" + std::to_string(getpid()) + "-";
  const fs::path tray_exe = velmora / (prefix + "tolvane-ui.exe"),
                 agent_exe = velmora / (prefix + "tolvane.exe");
  fs::copy_file("/bin/sleep", tray_exe);
  fs::copy_file("/bin/sleep", agent_exe);
  fs::create_directories(root.path() / "sessions");
  std::ofstream(root.path() / "sessions" / "2") << "UID=" << geteuid() << "\nSTATE=active\nDISPLAY=:0\n";
  env.set("PROGRAMFILES", (root.path() / "pf").string())
      .set("SystemRoot", "C:\\Windows")
      .set("SystemDrive", "C:");

  for (int i = 0; i < processes; ++i) {
    if (spawn() < 0) return 1;
  }
  for (const fs::path& program : {tray_exe, agent_exe}) {
    pid_t pid = spawn(program.c_str(), "3600");
    if (pid < 0 || !wait_for_exec(pid, program)) return 1;
  }

  auto ctx = watchdog::Context::background();
  auto make_loop = [&](std::vector<watchdog::watchdog::Option> options) {
    auto tray_paths = watchdog::tolvane_ui::NewResourcePaths();
    tray_paths.tray = tray_exe.string();
    auto tray = watchdog::tolvane_ui::NewResource(
        tray_paths, [](const watchdog::ContextPtr&) { return tolvane::Status{}; });
    auto agent = watchdog::agent_service::NewResource({agent_exe.string()});
    return watchdog::watchdog::NewProcessWatchdog({tray, agent}, std::move(options));
  };
  auto loop = make_loop({});
  if (auto st = loop.setupEnabledResources(ctx); !st) {
    std::fprintf(stderr, "set-up failed: %s\n", st.error().chain().c_str());
    return 1;
  }
  // The first pass adopts both running copies; the measured passes find them tracked.
  loop.reconcileState(ctx);
  auto pids = [](watchdog::watchdog::ProcessWatchdog& l) {
    if (tracked(l, "TolvaneUI") != 1 || tracked(l, "AgentService") != 1) return std::make_pair(0u, 0u);
    return std::make_pair(l.monitoredResourcePIDs["TolvaneUI"].begin()->second->PID(),
                          l.monitoredResourcePIDs["AgentService"].begin()->second->PID());
  };
  const auto steady = pids(loop);
  if (steady.first == 0) {
    std::fprintf(stderr, "not in the steady state: tray %zu, agent service %zu tracked (run as root)\n",
                 tracked(loop, "TolvaneUI"), tracked(loop, "AgentService"));
    return 1;
  }

  std::printf("processes in /proc: %d (%d extra), passes: %d, cores: %ld\n", proc_count(), processes, passes,
              sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("load average before: %s\n", loadavg().c_str());

  Series walks, pass;
  for (int i = 0; i < passes; ++i) {
    measure(walks, [] {
      for (int search = 0; search < kSearchesPerPass; ++search)
        (void)bare_proc_walk();
    });
    measure(pass, [&] { loop.reconcileState(ctx); });
    // A pass that found a copy ended or lost did other work than the one measured.
    if (pids(loop) != steady) {
      std::fprintf(stderr, "the tracked copies changed after %d passes: figures void\n", i + 1);
      return 1;
    }
  }
  std::printf("load average after:  %s\n", loadavg().c_str());

  auto mean = [](const std::vector<double>& v) {
    double s = 0;
    for (double x : v)
      s += x;
    return s / double(v.size());
  };
  std::printf("\n%-34s %9s %9s %9s %9s %9s %9s %9s\n", "CPU ms per call", "best", "median", "p90", "worst",
              "user", "system", "/ ref");
  const std::string reference = "plain C walks (" + std::to_string(kSearchesPerPass) + ", reference)";
  for (const auto& [name, s] : {std::pair<const char*, const Series*>{reference.c_str(), &walks},
                                {"pass as the service runs it", &pass}}) {
    std::printf("%-34s %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f\n", name, s->best(), s->median(), s->p90(),
                s->worst(), mean(s->user), mean(s->sys), s->median() / walks.median());
  }
  std::printf("\ngoal: a pass at most 1.2 x the reference (median): %s\n",
              pass.median() <= 1.2 * walks.median() ? "met" : "NOT met");
  return 0;
}

int number_arg(int& i, int argc, char** argv) {
  if (i + 1 >= argc) return -1;
  char* end = nullptr;
  long v = std::strtol(argv[++i], &end, 10);
  return (*end || v < 0 || v > 30000) ? -1 : int(v);
}

}  // namespace

int main(int argc, char** argv) {
  int processes = 5000, passes = 201;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    int* target = a == "--processes" ? &processes : a == "--passes" ? &passes : nullptr;
    if (!target || (*target = number_arg(i, argc, argv)) < 0 || passes == 0) {
      std::fprintf(stderr, "usage: %s [--processes N] [--passes N]\n", argv[0]);
      return 2;
    }
  }
  int code = run(processes, passes);
  end_children();
  return code;
}
