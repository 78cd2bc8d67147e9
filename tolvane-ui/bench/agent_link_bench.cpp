// HealthCheck round trip: our client (the typed client on our HTTP/2 channel over the pipe transport)
// against a grpc++ client (protoc's stub), both over the same Unix socket to the same fake agent.
// Prints the time per call of each and the ratio ours / grpc++ (target: at most 1.0).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "agent_v1_pb/agent.grpc.pb.h"
#include "fake-agent/fake_agent.h"
#include "src/connection/conn.h"
#include "src/connection/grpc/client.h"
#include "windows/platform_root.h"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double micros_per_call(int calls, F&& call) {
  auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    if (!call()) {
      std::fprintf(stderr, "call failed\n");
      std::exit(1);
    }
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int calls = argc > 1 ? std::atoi(argv[1]) : 2000;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 7;

  char tmpl[] = "/tmp/agent-link-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  ::setenv("TOLVANE_PLATFORM_ROOT", tmpl, 1);
  const char* pipe = "\\\\.\\pipe\\Velmora\\bench";
  ::setenv("TOLVANE_UI_PIPE", pipe, 1);
  auto socket = tolvane::win::pipe_path(pipe);

  tolvane::fake_agent::FakeAgent agent;
  if (!agent.start(socket)) return 1;

  auto channel = tolvane::connection::connection();
  if (!channel) {
    std::fprintf(stderr, "%s\n", channel.error().debug().c_str());
    return 1;
  }
  tolvane::connection::TolvaneUIServiceClient ours(*channel);
  auto reference_channel = grpc::CreateChannel("unix:" + socket.string(), grpc::InsecureChannelCredentials());
  auto reference = agent::v1::TolvaneUIService::NewStub(reference_channel);

  auto ours_call = [&] { return ours.health_check().has_value(); };
  auto reference_call = [&] {
    grpc::ClientContext context;
    agent::v1::HealthCheckRequest request;
    agent::v1::HealthCheckResponse response;
    return reference->HealthCheck(&context, request, &response).ok();
  };

  micros_per_call(calls / 4, ours_call);  // warm-up: connections, allocators, caches
  micros_per_call(calls / 4, reference_call);
  std::vector<double> ours_us, reference_us;
  for (int r = 0; r < rounds; ++r) {
    ours_us.push_back(micros_per_call(calls, ours_call));
    reference_us.push_back(micros_per_call(calls, reference_call));
  }
  double a = median(ours_us), b = median(reference_us);
  std::printf("HealthCheck round trip, median of %d rounds of %d calls\n", rounds, calls);
  std::printf("  ours (nghttp2 channel): %8.1f us/call\n", a);
  std::printf("  grpc++ client:          %8.1f us/call\n", b);
  std::printf("  ratio ours / grpc++:    %8.2f\n", a / b);

  agent.stop();
  std::filesystem::remove_all(tmpl);
  std::fflush(stdout);
  std::_Exit(0);
}
