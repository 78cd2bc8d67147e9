// Decode by the codec against libprotobuf's parse of the same bytes, in one run; prints the ratios at the
// end:
//   - notification batches of 10 and of 1,000 notifications (5 packages each): about 2.5 KB and 250 KB;
//   - worst cases, 4 MiB of the smallest elements a repeated field holds (empty packages in one
//     notification, empty notifications): the time of one decode and the memory it adds, each in a
//     process of its own (the median of three), since the first decode into fresh memory is what such a
//     batch costs.
//
//   tolvane_ui_proto_codec_bench [--no-worst-cases] [--benchmark_repetitions=N ...]
//   tolvane_ui_proto_codec_bench --worst-case packages|notifications codec|libprotobuf
//                                  one worst-case decode: prints its nanoseconds and the KiB it added

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "agent_v1_pb/agent.pb.h"
#include "proto/agent.h"

namespace {

std::string batch_bytes(int notifications) {
  ::agent::v1::WatchNotificationsResponse batch;
  batch.set_action(static_cast<::agent::v1::NotificationAction>(1));
  const char* names[] = {"Mozilla Firefox", "Google Chrome", "7-Zip", "Notepad++", "Adobe Acrobat Reader DC"};
  const char* versions[] = {"128.0.3", "127.0.6533.120", "24.08", "8.6.9", "24.002.21005"};
  for (int i = 0; i < notifications; ++i) {
    auto* n = batch.add_notifications();
    n->set_id("3f0c6a52-9d1e-4b7a-8c2f-" + std::to_string(100000000000 + i));
    n->set_type(static_cast<::agent::v1::NotificationType>(i % 3));
    n->set_policy_id("policy-" + std::to_string(4000 + i));
    n->mutable_created_at()->set_seconds(1734300000 + i);
    n->mutable_created_at()->set_nanos(123456789);
    n->mutable_deadline_at()->set_seconds(1734400000 + i);
    if (i % 2) n->mutable_last_reminded_at()->set_seconds(1734350000 + i);
    n->set_status(static_cast<::agent::v1::NotificationStatus>(1));
    if (i % 3 == 0) n->set_custom_message("Your organisation requires these updates before the deadline.");
    n->set_do_not_disturb(i % 2 == 0);
    for (int p = 0; p < 5; ++p) {
      auto* package = n->add_packages();
      package->set_name(names[p]);
      package->set_version(versions[p]);
      package->set_is_first_party(p == 0);
    }
  }
  return batch.SerializeAsString();
}

constexpr int kSizes[] = {10, 1000};

const std::string& bytes(int notifications) {
  static const std::map<int, std::string> all = [] {
    std::map<int, std::string> m;
    for (int n : kSizes)
      m[n] = batch_bytes(n);
    return m;
  }();
  return all.at(notifications);
}

void Codec(benchmark::State& state) {
  const std::string& b = bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto decoded = tolvane::agent::v1::decode<tolvane::agent::v1::WatchNotificationsResponse>(b);
    benchmark::DoNotOptimize(decoded);
    if (!decoded) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// A new message per parse, as the codec makes a new value per decode.
void Libprotobuf(benchmark::State& state) {
  const std::string& b = bytes(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ::agent::v1::WatchNotificationsResponse m;
    const bool ok = m.ParseFromString(b);
    benchmark::DoNotOptimize(m);
    if (!ok) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

// libprotobuf's best case: one message parsed into again and again, reusing its allocations.
void LibprotobufReused(benchmark::State& state) {
  const std::string& b = bytes(static_cast<int>(state.range(0)));
  ::agent::v1::WatchNotificationsResponse m;
  for (auto _ : state) {
    const bool ok = m.ParseFromString(b);
    benchmark::DoNotOptimize(m);
    if (!ok) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * b.size()));
}

BENCHMARK(Codec)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(Libprotobuf)->Arg(kSizes[0])->Arg(kSizes[1]);
BENCHMARK(LibprotobufReused)->Arg(kSizes[0])->Arg(kSizes[1]);

// Keeps the time per iteration of each benchmark (the mean when repeated) for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "mean") continue;
      const std::string name = run.run_name.function_name + "/" + run.run_name.args;
      if (!aggregate && seen_aggregate_.count(name)) continue;
      if (aggregate) seen_aggregate_[name] = true;
      ns_[name] = run.GetAdjustedRealTime();
    }
  }
  double ns(const std::string& function, int arg) const {
    auto it = ns_.find(function + "/" + std::to_string(arg));
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, bool> seen_aggregate_;
};

// ---------------------------------------------------------------------------------------------------
// Worst cases

constexpr size_t kWorstBytes = 4 << 20;

// One notification (key, 4-byte length) holding empty packages (key 11, length 0) up to 4 MiB.
std::string empty_packages() {
  const size_t count = (kWorstBytes - 5) / 2;
  const size_t len = 2 * count;
  std::string out;
  out.reserve(5 + len);
  out += '\x12';
  for (int i = 0; i < 4; ++i)
    out += static_cast<char>(((len >> (7 * i)) & 0x7F) | (i < 3 ? 0x80 : 0));
  for (size_t i = 0; i < count; ++i)
    out.append("\x5a\x00", 2);
  return out;
}

// Empty notifications (key 2, length 0), 4 MiB of them.
std::string empty_notifications() {
  std::string out;
  out.reserve(kWorstBytes);
  for (size_t i = 0; i < kWorstBytes / 2; ++i)
    out.append("\x12\x00", 2);
  return out;
}

struct WorstCase {
  const char* name;
  const char* label;
  std::string (*bytes)();
  size_t elements;  // what a decode must find, checked by the child
};
const WorstCase kWorstCases[] = {
    {"packages", "4 MiB: empty packages in one notification", empty_packages, (kWorstBytes - 5) / 2},
    {"notifications", "4 MiB: empty notifications", empty_notifications, kWorstBytes / 2},
};

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line))
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':')
      return std::atol(line.c_str() + n + 1);
  return -1;
}

size_t decoded_elements(const tolvane::agent::v1::WatchNotificationsResponse& m) {
  return m.notifications.size() == 1 ? m.notifications[0].packages.size() : m.notifications.size();
}
size_t decoded_elements(const ::agent::v1::WatchNotificationsResponse& m) {
  return m.notifications_size() == 1 ? static_cast<size_t>(m.notifications(0).packages_size())
                                     : static_cast<size_t>(m.notifications_size());
}

// One decode in this process: its time, and the resident memory it added at its peak (the high-water
// mark is reset first, with the input already in place).
int worst_case_child(const std::string& name, const std::string& side) {
  const WorstCase* c = nullptr;
  for (const auto& w : kWorstCases)
    if (name == w.name) c = &w;
  if (!c || (side != "codec" && side != "libprotobuf")) return 2;
  const std::string input = c->bytes();
  {
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
  }
  const long before = status_kib("VmRSS");
  size_t found = 0;
  const auto start = std::chrono::steady_clock::now();
  if (side == "codec") {
    auto decoded = tolvane::agent::v1::decode<tolvane::agent::v1::WatchNotificationsResponse>(input);
    if (!decoded) return 1;
    benchmark::DoNotOptimize(decoded);
    found = decoded_elements(*decoded);
  } else {
    ::agent::v1::WatchNotificationsResponse m;
    if (!m.ParseFromString(input)) return 1;
    benchmark::DoNotOptimize(m);
    found = decoded_elements(m);
  }
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  if (found != c->elements) return 1;
  std::printf("%lld %ld\n", static_cast<long long>(ns.count()), status_kib("VmHWM") - before);
  return 0;
}

struct Sample {
  double ms = 0, mib = 0;
};

// One decode of case `c` by `side` in a child process; false when it failed.
bool run_worst_case(const WorstCase& c, const char* side, Sample& out) {
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string command = "'" + self + "' --worst-case " + c.name + " " + side;
  FILE* child = popen(command.c_str(), "r");
  if (!child) return false;
  long long ns = 0;
  long kib = 0;
  const bool read = std::fscanf(child, "%lld %ld", &ns, &kib) == 2;
  if (pclose(child) != 0 || !read) return false;
  out = {static_cast<double>(ns) / 1e6, static_cast<double>(kib) / 1024};
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--worst-case") == 0) return worst_case_child(argv[2], argv[3]);
  const bool worst_cases = !(argc > 1 && std::strcmp(argv[1], "--no-worst-cases") == 0);
  if (!worst_cases) {
    std::copy(argv + 2, argv + argc, argv + 1);
    --argc;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  std::printf("\n");
  for (int n : kSizes) {
    const double ours = recorder.ns("Codec", n);
    const double fresh = recorder.ns("Libprotobuf", n);
    const double reused = recorder.ns("LibprotobufReused", n);
    std::printf("batch of %d notifications x 5 packages: %zu bytes\n", n, bytes(n).size());
    if (ours > 0 && fresh > 0)
      std::printf("  codec / libprotobuf parse (new message):    %.2fx\n", ours / fresh);
    if (ours > 0 && reused > 0)
      std::printf("  codec / libprotobuf parse (reused message): %.2fx\n", ours / reused);
  }

  if (!worst_cases) return 0;
  constexpr int kRuns = 3;
  std::printf("\nworst cases, one decode per process (median of %d)\n", kRuns);
  std::printf("%-44s %9s %9s %6s %9s %9s %6s\n", "", "codec ms", "libpb ms", "ratio", "codec MiB",
              "libpb MiB", "ratio");
  int status = 0;
  for (const auto& c : kWorstCases) {
    // The sides take turns, so that neither always runs on a machine the other has just warmed.
    std::vector<double> ours_ms, ours_mib, theirs_ms, theirs_mib;
    bool ok = true;
    for (int i = 0; i < kRuns && ok; ++i) {
      Sample ours, theirs;
      ok = run_worst_case(c, "codec", ours) && run_worst_case(c, "libprotobuf", theirs);
      ours_ms.push_back(ours.ms);
      ours_mib.push_back(ours.mib);
      theirs_ms.push_back(theirs.ms);
      theirs_mib.push_back(theirs.mib);
    }
    if (!ok) {
      std::printf("%-44s failed\n", c.label);
      status = 1;
      continue;
    }
    const double om = median(ours_ms), tm = median(theirs_ms), omib = median(ours_mib),
                 tmib = median(theirs_mib);
    std::printf("%-44s %9.1f %9.1f %5.2fx %9.1f %9.1f %5.2fx\n", c.label, om, tm, om / tm, omib, tmib,
                omib / tmib);
  }
  return status;
}
