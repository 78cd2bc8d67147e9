#pragma once
// What /proc tells about a process tree: per thread CPU time and wake-ups, per process memory. For the
// benchmarks that look at the tray program at rest; not a test fixture.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tolvane::e2e {

struct ThreadSample {
  pid_t tid = 0;
  std::string name;
  uint64_t run_ns = 0;    // time on a CPU, from schedstat (nanoseconds, not tick-rounded)
  uint64_t ticks = 0;     // utime + stime from stat, in clock ticks
  uint64_t switches = 0;  // voluntary + involuntary context switches: each sleep that ended is one
};

struct ProcessSample {
  pid_t pid = 0;
  std::string name;
  double rss_mb = 0;
  double pss_mb = 0;
  double uss_mb = 0;  // private pages only: what ending the process would free
  std::map<pid_t, ThreadSample> threads;
};

// The process and every process below it, as they are now; processes and threads that end while they
// are read are left out.
std::vector<ProcessSample> sample_tree(pid_t root);

// What a thread or process did between two samples. Threads and processes that started in between
// count from zero; those that ended in between are not shown.
struct ThreadUsage {
  pid_t tid = 0;
  std::string name;
  double cpu_ms = 0;
  uint64_t ticks = 0;
  uint64_t wakeups = 0;
};

struct ProcessUsage {
  pid_t pid = 0;
  std::string name;
  double cpu_ms = 0;
  uint64_t ticks = 0;
  uint64_t wakeups = 0;
  size_t thread_count = 0;
  double rss_mb = 0, pss_mb = 0, uss_mb = 0;  // at the end
  std::vector<ThreadUsage> threads;           // busiest first
};

std::vector<ProcessUsage> usage_between(const std::vector<ProcessSample>& before,
                                        const std::vector<ProcessSample>& after);

// The length of a clock tick of utime and stime, in milliseconds.
double tick_ms();

}  // namespace tolvane::e2e
