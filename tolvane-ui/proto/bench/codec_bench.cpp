// Decode time of one notification batch (10 notifications of 5 packages each) by the codec against
// libprotobuf's parse of the same bytes, in one run; prints the ratios at the end.
//
//   tolvane_ui_proto_codec_bench [--benchmark_repetitions=N ...]

#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "agent_v1_pb/agent.pb.h"
#include "proto/agent.h"

namespace {

std::string batch_bytes() {
  ::agent::v1::WatchNotificationsResponse batch;
  batch.set_action(static_cast<::agent::v1::NotificationAction>(1));
  const char* names[] = {"Mozilla Firefox", "Google Chrome", "7-Zip", "Notepad++", "Adobe Acrobat Reader DC"};
  const char* versions[] = {"128.0.3", "127.0.6533.120", "24.08", "8.6.9", "24.002.21005"};
  for (int i = 0; i < 10; ++i) {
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

const std::string& bytes() {
  static const std::string b = batch_bytes();
  return b;
}

void Codec(benchmark::State& state) {
  for (auto _ : state) {
    auto decoded = tolvane::agent::v1::decode<tolvane::agent::v1::WatchNotificationsResponse>(bytes());
    benchmark::DoNotOptimize(decoded);
    if (!decoded) state.SkipWithError("decode failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(Codec);

// A new message per parse, as the codec makes a new value per decode.
void Libprotobuf(benchmark::State& state) {
  for (auto _ : state) {
    ::agent::v1::WatchNotificationsResponse m;
    const bool ok = m.ParseFromString(bytes());
    benchmark::DoNotOptimize(m);
    if (!ok) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(Libprotobuf);

// libprotobuf's best case: one message parsed into again and again, reusing its allocations.
void LibprotobufReused(benchmark::State& state) {
  ::agent::v1::WatchNotificationsResponse m;
  for (auto _ : state) {
    const bool ok = m.ParseFromString(bytes());
    benchmark::DoNotOptimize(m);
    if (!ok) state.SkipWithError("parse failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes().size()));
}
BENCHMARK(LibprotobufReused);

// Keeps the time per iteration of each benchmark (the mean when repeated) for the summary.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& run : runs) {
      if (run.error_occurred) continue;
      const bool aggregate = run.run_type == Run::RT_Aggregate;
      if (aggregate && run.aggregate_name != "mean") continue;
      const std::string name = run.run_name.function_name;
      if (!aggregate && seen_aggregate_.count(name)) continue;
      if (aggregate) seen_aggregate_[name] = true;
      ns_[name] = run.GetAdjustedRealTime();
    }
  }
  double ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
  std::map<std::string, bool> seen_aggregate_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();

  const double ours = recorder.ns("Codec");
  const double fresh = recorder.ns("Libprotobuf");
  const double reused = recorder.ns("LibprotobufReused");
  std::printf("\nbatch of 10 notifications x 5 packages: %zu bytes\n", bytes().size());
  if (ours > 0 && fresh > 0) std::printf("codec / libprotobuf parse (new message):    %.2fx\n", ours / fresh);
  if (ours > 0 && reused > 0)
    std::printf("codec / libprotobuf parse (reused message): %.2fx\n", ours / reused);
  return 0;
}
