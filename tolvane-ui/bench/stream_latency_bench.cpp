// Latency of the notification road: from the fake agent writing a WatchNotifications batch to the batch
// (converted) arriving on the registry's notification channel, next to the round trip of an empty unary
// call on the same connection. Prints median and p99 of each over 1,000 samples, and their ratio.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "fake-agent/fake_agent.h"
#include "proto/agent.h"
#include "runtime/runtime.h"
#include "src/connection/conn.h"
#include "src/connection/grpc/client.h"
#include "src/connection/grpc/streams/registry.h"
#include "windows/platform_root.h"

namespace {

using namespace tolvane;
using Clock = std::chrono::steady_clock;
constexpr int kSamples = 1000;
constexpr const char* kPipe = "\\\\.\\pipe\\Velmora\\bench";

struct Figures {
  double median_us, p99_us;
};

// Taken by value, because the sort reorders the samples and the caller's vector keeps its order.
// The vector must not be empty, since both results index into it.
Figures figures(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  // With 1,000 samples the median is element 500, the upper of the two middle ones, and p99 is
  // element 990, the tenth largest.
  return {us[us.size() / 2], us[static_cast<size_t>(us.size() * 0.99)]};
}

agent::v1::WatchNotificationsResponse batch(int i) {
  agent::v1::WatchNotificationsResponse r;
  for (int k = 0; k < 3; ++k) {
    agent::v1::Notification n;
    // Ids differ across batches and within one: batch(7) carries n-7-0, n-7-1 and n-7-2.
    n.id = "n-" + std::to_string(i) + "-" + std::to_string(k);
    n.type = 2;
    n.status = 1;
    n.deadline_at = agent::v1::Timestamp{1700000000 + i, 0};
    n.packages = {{"Browser", "120.1", true}, {"Editor", "3.4", false}};
    r.notifications.push_back(std::move(n));
  }
  return r;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/stream-bench-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl has to be a writable array.
  const std::filesystem::path root = ::mkdtemp(tmpl);
  ::setenv("TOLVANE_PLATFORM_ROOT", root.c_str(), 1);
  ::setenv("TOLVANE_UI_PIPE", kPipe, 1);

  fake_agent::FakeAgent agent;
  if (!agent.start(win::pipe_path(kPipe))) return 1;
  auto runtime = rt::Runtime::create({"bench", nullptr, nullptr});

  // The lambda captures main's locals by reference, which holds because join() keeps main waiting
  // until it has returned. Its result becomes the exit status: 2 to 5 name the step that failed,
  // and 1 is the agent's failed start above.
  int status =
      runtime
          ->spawn([&]() -> int {
            connection::streams::StreamRegistry registry;
            // Subscribed before the streams start, so the receiver is in place before the first
            // batch can arrive.
            auto receiver = registry
                                .subscribe<connection::streams::NotificationBatch>(
                                    connection::streams::StreamKind::Notification)
                                .value();
            auto token = registry.start_streams();
            if (!token) return 2;
            // Waiting for the agent to see the stream keeps connection setup out of the first
            // sample.
            if (!agent.wait_for_open_streams(fake_agent::Method::WatchNotifications, 1,
                                             std::chrono::seconds(10)))
              return 3;
            // All 1,050 messages are encoded up front, so that building them is not timed.
            std::vector<std::string> wire;
            for (int i = 0; i < kSamples + 50; ++i)
              wire.push_back(agent::v1::encode(batch(i)));

            std::vector<double> stream_us;
            // One batch is under way at a time: the next push waits for recv(), so no sample
            // includes queueing behind an earlier batch.
            for (int i = 0; i < kSamples + 50; ++i) {
              const auto t0 = Clock::now();
              agent.push(fake_agent::Method::WatchNotifications, wire[i]);
              auto got = receiver.recv();
              const auto t1 = Clock::now();
              if (!got || got->size() != 3) return 4;
              // The first 50 rounds are warm-up and dropped; rounds 50 to 1049 leave exactly
              // kSamples values.
              if (i >= 50) stream_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }

            connection::TolvaneUIServiceClient client(connection::connection().value());
            std::vector<double> unary_us;
            for (int i = 0; i < kSamples + 50; ++i) {
              const auto t0 = Clock::now();
              auto answer = client.health_check();
              const auto t1 = Clock::now();
              if (!answer) return 5;
              if (i >= 50) unary_us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            }

            const Figures s = figures(stream_us);
            const Figures u = figures(unary_us);
            std::printf("notification batch, agent write -> channel: median %8.1f us   p99 %8.1f us\n",
                        s.median_us, s.p99_us);
            std::printf("empty unary call round trip:                median %8.1f us   p99 %8.1f us\n",
                        u.median_us, u.p99_us);
            // Quotients of the two summaries, not a summary of per-sample quotients: medians of
            // 300 and 150 us print 2.00.
            std::printf("ratio stream/unary:                         median %8.2f      p99 %8.2f\n",
                        s.median_us / u.median_us, s.p99_us / u.p99_us);
            // Informational only: a missed target still returns 0.
            std::printf("target p99 < 2000 us: %s\n", s.p99_us < 2000 ? "met" : "NOT met");
            // The wait for the streams to end is bounded to a second and its result dropped, so a
            // slow shutdown does not change the status.
            token->cancel();
            (void)registry.wait_for_streams_complete(std::chrono::seconds(1));
            return 0;
          })
          .join()
          .value();
  agent.stop();
  std::filesystem::remove_all(root);
  return status;
}
