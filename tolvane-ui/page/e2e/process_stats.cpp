/*
 * Reads /proc into samples of a process tree and turns two samples into the work done between
 * them. sample_tree first maps pids to their parents, then keeps the processes whose chain of
 * parents leads to the root and reads their memory and threads. usage_between only subtracts
 * stored numbers, so a caller samples, waits, samples again and passes the older sample first.
 */
#include "process_stats.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, which the parsers below turn into no fields
// or zero, so a process may end while it is read.
std::string read_all(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The fields of a stat file after the command name (which may hold spaces and parentheses): the state
// is [0], the parent [1], utime [11], stime [12].
std::vector<std::string> stat_fields(const fs::path& path) {
  const std::string stat = read_all(path);
  // The last parenthesis closes the name even if the name holds one: "42 (a) b) S 7" gives the
  // fields S and 7.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(stat.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string field; rest >> field;)
    fields.push_back(field);
  return fields;
}

uint64_t number(const std::string& text) {
  return std::strtoull(text.c_str(), nullptr, 10);
}

// A "Name: value" line of a status or smaps_rollup file; the number in front of any unit.
double field_value(const std::string& text, const std::string& field) {
  // The added newline lets the first line match and keeps a field from matching the tail of a
  // longer name. It also shifts the text by one, so `at` is the name's index in `text` itself: for
  // "Rss: 2048 kB" parsing starts at 0 + 3 + 1, after the colon.
  const auto at = ("\n" + text).find("\n" + field + ":");
  if (at == std::string::npos) return 0;
  return std::strtod(text.c_str() + at + field.size() + 1, nullptr);
}

std::string comm(const fs::path& dir) {
  std::string name = read_all(dir / "comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

std::optional<ThreadSample> sample_thread(const fs::path& dir) {
  const auto fields = stat_fields(dir / "stat");
  // Index 12 is read below; a thread that has ended gives no fields and is dropped.
  if (fields.size() < 13) return std::nullopt;
  ThreadSample t;
  t.tid = static_cast<pid_t>(std::stol(dir.filename().string()));
  t.name = comm(dir);
  t.ticks = number(fields[11]) + number(fields[12]);
  t.run_ns = number(read_all(dir / "schedstat"));
  t.switches = static_cast<uint64_t>(field_value(read_all(dir / "status"), "voluntary_ctxt_switches"));
  return t;
}

bool is_number(const std::string& name) {
  return !name.empty() && name.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

double tick_ms() {
  // At 100 ticks per second a tick is 10 ms.
  return 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<ProcessSample> sample_tree(pid_t root) {
  std::map<pid_t, pid_t> parents;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (!is_number(name)) continue;
    const auto fields = stat_fields(entry.path() / "stat");
    if (fields.size() > 1) parents[std::stoi(name)] = static_cast<pid_t>(std::stol(fields[1]));
  }
  std::vector<ProcessSample> result;
  for (const auto& [pid, ppid] : parents) {
    bool below = pid == root;
    // Climbs until it meets the root, or gives up at pid 1, 0 or a parent missing from the map.
    // With 300 under 200 under 100 and root 100, pid 300 tests 200, then 100, and is kept.
    for (pid_t p = ppid; !below && p > 1;) {
      below = p == root;
      const auto up = parents.find(p);
      p = up == parents.end() ? 0 : up->second;
    }
    if (!below) continue;
    const fs::path dir = "/proc/" + std::to_string(pid);
    ProcessSample process;
    process.pid = pid;
    process.name = comm(dir);
    const std::string rollup = read_all(dir / "smaps_rollup");
    process.rss_mb = field_value(rollup, "Rss") / 1024.0;
    process.pss_mb = field_value(rollup, "Pss") / 1024.0;
    process.uss_mb = (field_value(rollup, "Private_Clean") + field_value(rollup, "Private_Dirty")) / 1024.0;
    for (const auto& task : fs::directory_iterator(dir / "task", ec)) {
      if (!is_number(task.path().filename())) continue;
      if (auto thread = sample_thread(task.path())) process.threads[thread->tid] = std::move(*thread);
    }
    // A process that ended after the first pass has no readable threads left.
    if (!process.threads.empty()) result.push_back(std::move(process));
  }
  return result;
}

std::vector<ProcessUsage> usage_between(const std::vector<ProcessSample>& before,
                                        const std::vector<ProcessSample>& after) {
  std::vector<ProcessUsage> result;
  for (const auto& now : after) {
    const auto then =
        std::find_if(before.begin(), before.end(), [&](const auto& p) { return p.pid == now.pid; });
    ProcessUsage usage;
    usage.pid = now.pid;
    usage.name = now.name;
    usage.thread_count = now.threads.size();
    usage.rss_mb = now.rss_mb;
    usage.pss_mb = now.pss_mb;
    usage.uss_mb = now.uss_mb;
    for (const auto& [tid, t] : now.threads) {
      ThreadSample start;
      if (then != before.end()) {
        if (auto found = then->threads.find(tid); found != then->threads.end()) start = found->second;
      }
      // The counters are unsigned, so swapped samples would wrap. From 5,000,000 to 8,000,000 ns
      // is 3 ms.
      ThreadUsage thread{tid, t.name, static_cast<double>(t.run_ns - start.run_ns) / 1e6,
                         t.ticks - start.ticks, t.switches - start.switches};
      // The process totals are sums over the threads in the later sample, so the work of a thread
      // that ended in between is missing from them.
      usage.cpu_ms += thread.cpu_ms;
      usage.ticks += thread.ticks;
      usage.wakeups += thread.wakeups;
      usage.threads.push_back(std::move(thread));
    }
    std::sort(usage.threads.begin(), usage.threads.end(),
              [](const auto& a, const auto& b) { return a.cpu_ms > b.cpu_ms; });
    result.push_back(std::move(usage));
  }
  return result;
}

}  // namespace tolvane::e2e
