// The agent link side by side with a grpc++ client, in one run, against one plain grpc++ server (a sync
// service of protoc's stub, in a child process, on the Unix socket the pipe name maps to), with a raw
// Unix-socket exchange of the same bytes as the floor:
//
//   - HealthCheck round trip: median and p99, and the CPU per call of each process; the floor moves the
//     bytes one of our calls puts on the wire in each direction, counted through a relay;
//   - a notification batch from the server's write to the registry's channel at one batch per
//     millisecond: median and p99. Both roads hand over what the registry carries, the tray program's
//     converted batch: ours is the stream task, decode and conversion; grpc++'s is its reader thread and
//     libprotobuf's parse into a reused message, each notification copied out and put through the same
//     conversion, then a channel of the same capacity;
//   - back-to-back batches of 2.5 KB and of 245 KB through the same roads: batches per second, and for
//     the 2.5 KB run the CPU time of the client process (the server's apart) and the times its threads
//     blocked; and the 2.5 KB run once more through a grpc++ road that only parses and reads the first
//     deadline, which shows what building the batch costs any client;
//   - encode and decode of a 2.5 KB batch against libprotobuf.
//
// Prints a table with the ratios ours / grpc++ and ours / floor per repeat, the sides taking turns going
// first, and with several repeats each row's median over them. Not run by the tests.
//
//   tolvane_ui_agent_link_bench [repeats]
//   tolvane_ui_agent_link_bench --serve ROOT [START]  the server alone, for the platform root ROOT;
//                                                     commands on stdin, ends at its end
//   tolvane_ui_agent_link_bench --calls ours|grpc++ N ROOT
//                                                     N HealthCheck calls against that server, e.g. to
//                                                     count system calls per call with strace -f -c
//   tolvane_ui_agent_link_bench --burst ours|grpc++|grpc++-parse N
//                                                     N back-to-back 2.5 KB batches through one road
//                                                     alone, with a server of its own, e.g. to profile it

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iostream>

#include "agent_v1_pb/agent.grpc.pb.h"
#include "proto/agent.h"
#include "runtime/runtime.h"
#include "src/connection/conn.h"
#include "src/connection/grpc/client.h"
#include "src/connection/grpc/streams/reader.h"
#include "src/connection/grpc/streams/registry.h"
#include "windows/platform_root.h"

namespace {

namespace pb = ::agent::v1;
using namespace tolvane;
using Clock = std::chrono::steady_clock;
using connection::streams::NotificationBatch;

constexpr const char* kPipe = "\\\\.\\pipe\\Velmora\\bench";
constexpr int kUnaryCalls = 4000;
constexpr int kPacedBatches = 2000;
constexpr int kSmallBatches = 20000;
constexpr int kLargeBatches = 300;
constexpr size_t kRegistryCapacity = 1000;  // the registry's notification channel

// Microseconds since the bench started: small enough to travel as a Timestamp's seconds.
// The bench's start on the monotonic clock, which both processes share.
int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}
int64_t g_start_ns = monotonic_ns();

int64_t now_us() {
  return (monotonic_ns() - g_start_ns) / 1000;
}

struct Figures {
  double median = 0, p99 = 0;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() / 2], v[std::min(v.size() - 1, static_cast<size_t>(v.size() * 0.99))]};
}

void die(const std::string& what) {
  std::fprintf(stderr, "agent_link_bench: %s\n", what.c_str());
  std::exit(1);
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) die("write");
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// A batch of about `bytes` encoded bytes; the first notification's deadline carries the send time.
pb::WatchNotificationsResponse batch_of(size_t bytes) {
  pb::WatchNotificationsResponse batch;
  batch.set_action(static_cast<pb::NotificationAction>(1));
  const char* names[] = {"Office Suite", "Web Browser", "Archiver", "Text Editor", "Document Reader"};
  const char* versions[] = {"128.0.3", "127.0.6533.120", "24.08", "8.6.9", "24.002.21005"};
  for (int i = 0; batch.ByteSizeLong() < bytes; ++i) {
    auto* n = batch.add_notifications();
    n->set_id("3f0c6a52-9d1e-4b7a-8c2f-" + std::to_string(100000000000 + i));
    n->set_type(static_cast<pb::NotificationType>(1 + i % 3));
    n->set_policy_id("policy-" + std::to_string(4000 + i));
    n->mutable_created_at()->set_seconds(1734300000 + i);
    n->mutable_deadline_at()->set_seconds(1734400000 + i);
    n->set_status(static_cast<pb::NotificationStatus>(1));
    if (i % 3 == 0) n->set_custom_message("Your organisation requires these updates before the deadline.");
    for (int p = 0; p < 5; ++p) {
      auto* package = n->add_packages();
      package->set_name(names[p]);
      package->set_version(versions[p]);
      package->set_is_first_party(p == 0);
    }
  }
  return batch;
}

// ---------------------------------------------------------------------------------------------------
// The server: HealthCheck answers at once; WatchNotifications plays the jobs the bench hands it.

struct Job {
  pb::WatchNotificationsResponse batch;
  int count = 0;
  bool paced = false;  // one batch per millisecond; otherwise back to back
};

class Service final : public pb::TolvaneUIService::Service {
 public:
  ::grpc::Status HealthCheck(::grpc::ServerContext*, const pb::HealthCheckRequest*,
                             pb::HealthCheckResponse* response) override {
    response->set_version("1.2.3");
    response->set_healthy(true);
    return ::grpc::Status::OK;
  }

  ::grpc::Status WatchNotifications(::grpc::ServerContext* context, const pb::WatchNotificationsRequest*,
                                    ::grpc::ServerWriter<pb::WatchNotificationsResponse>* writer) override {
    {
      std::lock_guard lock(mu_);
      ++open_;
      cv_.notify_all();
    }
    for (;;) {
      std::optional<Job> job;
      {
        std::unique_lock lock(mu_);
        while (!jobs_.empty() || !context->IsCancelled()) {
          if (!jobs_.empty()) break;
          cv_.wait_for(lock, std::chrono::milliseconds(20));
        }
        if (jobs_.empty()) break;
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      auto next = Clock::now();
      for (int i = 0; i < job->count; ++i) {
        if (job->paced) {
          next += std::chrono::milliseconds(1);
          std::this_thread::sleep_until(next);
        }
        job->batch.mutable_notifications(0)->mutable_deadline_at()->set_seconds(now_us());
        if (!writer->Write(job->batch)) break;
      }
    }
    std::lock_guard lock(mu_);
    --open_;
    cv_.notify_all();
    return ::grpc::Status::OK;
  }

  ::grpc::Status WatchCommands(::grpc::ServerContext* context, const pb::WatchCommandsRequest*,
                               ::grpc::ServerWriter<pb::WatchCommandsResponse>*) override {
    while (!context->IsCancelled())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return ::grpc::Status::OK;
  }

  void play(Job job) {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    cv_.notify_all();
  }

  void wait_open(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ == n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> jobs_;
  int open_ = 0;
};

double cpu_seconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The times this process's threads blocked so far (voluntary context switches: wake-ups, not preemption).
double context_switches() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_nvcsw);
}

void use_root(const std::filesystem::path& root) {
  ::setenv("TOLVANE_PLATFORM_ROOT", root.c_str(), 1);
  ::setenv("TOLVANE_UI_PIPE", kPipe, 1);
}

// The server process: serves on the pipe's socket under `root` and plays what stdin asks, one answer line
// per command: "play small|large COUNT PACED", "open N" (answers once N streams are open), "cpu" (its CPU
// seconds). Ends when stdin ends.
int serve(const std::filesystem::path& root, int64_t start_ns) {
  g_start_ns = start_ns;
  use_root(root);
  const std::filesystem::path socket = win::pipe_path(kPipe);
  std::filesystem::create_directories(socket.parent_path());
  Service service;
  ::grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket.string(), ::grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server) die("the grpc++ server did not start");
  const pb::WatchNotificationsResponse small = batch_of(2500);
  const pb::WatchNotificationsResponse large = batch_of(245 * 1000);
  std::printf("ready\n");
  std::fflush(stdout);
  std::string command;
  while (std::cin >> command) {
    if (command == "play") {
      std::string which;
      int count = 0, paced = 0;
      std::cin >> which >> count >> paced;
      service.play({which == "large" ? large : small, count, paced != 0});
      std::printf("ok\n");
    } else if (command == "open") {
      int n = 0;
      std::cin >> n;
      service.wait_open(n);
      std::printf("ok\n");
    } else if (command == "cpu") {
      std::printf("%.6f\n", cpu_seconds(RUSAGE_SELF));
    } else {
      die("unknown command " + command);
    }
    std::fflush(stdout);
  }
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  return 0;
}

// The bench's handle on the server process.
class ServerProcess {
 public:
  ServerProcess(const char* self, const std::filesystem::path& root) {
    int to[2], from[2];
    if (::pipe2(to, O_CLOEXEC) != 0 || ::pipe2(from, O_CLOEXEC) != 0) die("pipe");
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) die("fork");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(1);
      ::dup2(to[0], STDIN_FILENO);
      ::dup2(from[1], STDOUT_FILENO);
      const std::string start = std::to_string(g_start_ns);
      ::execl(self, self, "--serve", root.c_str(), start.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to[0]);
    ::close(from[1]);
    to_ = ::fdopen(to[1], "w");
    from_ = ::fdopen(from[0], "r");
    if (answer() != "ready") die("the server process did not start");
  }
  ~ServerProcess() {
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  void play(const std::string& which, int count, bool paced) {
    ask("play " + which + " " + std::to_string(count) + (paced ? " 1" : " 0"));
  }
  void wait_open(int n) { ask("open " + std::to_string(n)); }
  double cpu_seconds() { return std::stod(ask("cpu")); }

 private:
  std::string ask(const std::string& line) {
    std::fprintf(to_, "%s\n", line.c_str());
    std::fflush(to_);
    return answer();
  }
  std::string answer() {
    char line[128];
    if (std::fgets(line, sizeof line, from_) == nullptr) die("the server process ended");
    std::string out = line;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
      out.pop_back();
    return out;
  }

  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

// A connector that puts a relay between the channel and the pipe and counts the bytes each way: the
// bytes one call puts on the wire, for the floor.
class CountingRelay {
 public:
  ~CountingRelay() {
    for (auto& t : threads_)
      t.join();
  }
  tolvane::grpc::Connector connector() {
    return [this](const std::string& uri) -> Result<UniqueFd> {
      ASSIGN_OR_RETURN(UniqueFd pipe, connection::pipe_connector(uri));
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
      threads_.emplace_back(
          [this, pipe = std::move(pipe), near = UniqueFd(fds[1])] { relay(near.get(), pipe.get()); });
      return UniqueFd(fds[0]);
    };
  }
  uint64_t sent() const { return sent_; }
  uint64_t received() const { return received_; }

 private:
  void relay(int client, int server) {
    std::vector<char> buffer(64 * 1024);
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
        if (n <= 0) {
          ::shutdown(fds[1 - i].fd, SHUT_RDWR);
          return;
        }
        write_all(fds[1 - i].fd, std::string_view(buffer.data(), static_cast<size_t>(n)));
        (i == 0 ? sent_ : received_) += static_cast<uint64_t>(n);
      }
    }
  }

  std::atomic<uint64_t> sent_ = 0, received_ = 0;
  std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------------------
// The roads a batch takes to a consumer.

// What the consumer reads per batch: the send time and the batch's size in notifications.
struct Arrival {
  int64_t sent_us;
  size_t notifications;
};

class Road {
 public:
  virtual ~Road() = default;
  virtual Arrival next() = 0;
};

// What the consumer reads of what a road hands it.
Arrival arrival_of(const Arrival& arrival) {
  return arrival;
}
Arrival arrival_of(const NotificationBatch& batch) {
  if (batch.empty() || !batch.front().deadline_at) die("a batch without its send time");
  return {*batch.front().deadline_at, batch.size()};
}

// Ours: the registry's notification stream task over our channel.
class OurRoad final : public Road {
 public:
  explicit OurRoad(connection::ConnectionManager& manager)
      : registry_(connection::streams::agent_stream_openers(manager)) {
    receiver_ = registry_.subscribe<NotificationBatch>(connection::streams::StreamKind::Notification).value();
    auto token = registry_.start_streams();
    if (!token) die("start_streams: " + token.error().message());
    token_ = *token;
  }
  ~OurRoad() override {
    token_.cancel();
    (void)registry_.wait_for_streams_complete(std::chrono::seconds(1));
  }
  Arrival next() override {
    auto batch = receiver_.recv();
    if (!batch) die("our stream ended");
    return arrival_of(*batch);
  }

 private:
  connection::streams::StreamRegistry registry_;
  rt::Receiver<NotificationBatch> receiver_;
  rt::CancellationToken token_;
};

// The registry's batch from a parsed message, as a grpc++ build of the tray program would make it: each
// notification copied out of the message (which the reader reuses) and put through the same conversion.
std::optional<tolvane::agent::v1::Timestamp> timestamp(bool present, const google::protobuf::Timestamp& t) {
  if (!present) return std::nullopt;
  return tolvane::agent::v1::Timestamp{t.seconds(), t.nanos()};
}

NotificationBatch converted(const pb::WatchNotificationsResponse& response) {
  NotificationBatch batch;
  batch.reserve(static_cast<size_t>(response.notifications_size()));
  for (const pb::Notification& n : response.notifications()) {
    tolvane::agent::v1::Notification item;
    item.id = n.id();
    item.type = n.type();
    if (n.has_policy_id()) item.policy_id = n.policy_id();
    item.created_at = timestamp(n.has_created_at(), n.created_at());
    item.last_reminded_at = timestamp(n.has_last_reminded_at(), n.last_reminded_at());
    item.deadline_at = timestamp(n.has_deadline_at(), n.deadline_at());
    item.status = n.status();
    if (n.has_custom_message()) item.custom_message = n.custom_message();
    if (n.has_do_not_disturb()) item.do_not_disturb = n.do_not_disturb();
    item.packages.reserve(static_cast<size_t>(n.packages_size()));
    for (const pb::Package& p : n.packages())
      item.packages.push_back({p.name(), p.version(), p.is_first_party()});
    auto notification = event::convert_notification(std::move(item));
    if (notification) batch.push_back(std::move(*notification));
  }
  return batch;
}

// The first notification's deadline alone: grpc++ without the batch.
Arrival first_deadline(const pb::WatchNotificationsResponse& response) {
  return {response.notifications(0).deadline_at().seconds(),
          static_cast<size_t>(response.notifications_size())};
}

// grpc++: its stub's reader on a thread of its own, then a channel of the registry's capacity carrying
// what `deliver` makes of each message.
template <class Item>
class ReferenceRoad final : public Road {
 public:
  ReferenceRoad(pb::TolvaneUIService::Stub& stub, Item (*deliver)(const pb::WatchNotificationsResponse&)) {
    auto [tx, rx] = rt::channel<Item>(kRegistryCapacity);
    rx_ = std::move(rx);
    reader_ = stub.WatchNotifications(&context_, pb::WatchNotificationsRequest());
    thread_ = std::thread([this, deliver, tx = std::move(tx)]() mutable {
      pb::WatchNotificationsResponse response;
      while (reader_->Read(&response)) {
        if (!tx.send(deliver(response))) break;
      }
    });
  }
  ~ReferenceRoad() override {
    context_.TryCancel();
    thread_.join();
    (void)reader_->Finish();
  }
  Arrival next() override {
    auto item = rx_.recv();
    if (!item) die("the grpc++ stream ended");
    return arrival_of(*item);
  }

 private:
  ::grpc::ClientContext context_;
  std::unique_ptr<::grpc::ClientReader<pb::WatchNotificationsResponse>> reader_;
  rt::Receiver<Item> rx_;
  std::thread thread_;
};

// The floor: the same bytes over a Unix socket pair, written by one thread and read whole by another.
class FloorRoad final : public Road {
 public:
  explicit FloorRoad(size_t bytes) : bytes_(bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
    reader_fd_.reset(fds[0]);
    writer_fd_.reset(fds[1]);
  }
  // Plays `count` messages from a thread of its own, like the server.
  void play(int count, bool paced) {
    if (writer_.joinable()) writer_.join();
    writer_ = std::thread([this, count, paced] {
      std::string message(bytes_, 'x');
      auto next = Clock::now();
      for (int i = 0; i < count; ++i) {
        if (paced) {
          next += std::chrono::milliseconds(1);
          std::this_thread::sleep_until(next);
        }
        const int64_t stamp = now_us();
        std::memcpy(message.data(), &stamp, sizeof stamp);
        write_all(writer_fd_.get(), message);
      }
    });
  }
  ~FloorRoad() override {
    if (writer_.joinable()) writer_.join();
  }
  Arrival next() override {
    std::string message(bytes_, '\0');
    size_t got = 0;
    while (got < bytes_) {
      ssize_t n = ::read(reader_fd_.get(), message.data() + got, bytes_ - got);
      if (n <= 0) die("floor read");
      got += static_cast<size_t>(n);
    }
    int64_t stamp;
    std::memcpy(&stamp, message.data(), sizeof stamp);
    return {stamp, 1};
  }

 private:
  size_t bytes_;
  UniqueFd reader_fd_, writer_fd_;
  std::thread writer_;
};

// Latency of paced batches: send time to arrival, in microseconds.
Figures paced_latency(Road& road, const std::function<void(int)>& play) {
  constexpr int kWarm = 100;
  play(kPacedBatches + kWarm);
  std::vector<double> us;
  for (int i = 0; i < kPacedBatches + kWarm; ++i) {
    Arrival a = road.next();
    if (i >= kWarm) us.push_back(static_cast<double>(now_us() - a.sent_us));
  }
  return figures(us);
}

// Batches per second, from the job's start to the last arrival.
double rate(Road& road, const std::function<void(int)>& play, int count) {
  const auto start = Clock::now();
  play(count);
  for (int i = 0; i < count; ++i)
    road.next();
  return count / std::chrono::duration<double>(Clock::now() - start).count();
}

// ---------------------------------------------------------------------------------------------------
// Unary round trips.

template <class F>
Figures round_trips(F&& call) {
  for (int i = 0; i < kUnaryCalls / 10; ++i)
    if (!call()) die("call failed");
  std::vector<double> us;
  us.reserve(kUnaryCalls);
  for (int i = 0; i < kUnaryCalls; ++i) {
    const auto t0 = Clock::now();
    if (!call()) die("call failed");
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return figures(us);
}

// The floor of a unary call: `request` bytes out, `response` bytes back, over a socket pair to an echoing
// thread.
Figures floor_round_trips(size_t request, size_t response) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) die("socketpair");
  UniqueFd near(fds[0]), far(fds[1]);
  std::thread server([&] {
    std::string in(request, '\0'), out(response, 'y');
    for (;;) {
      size_t got = 0;
      while (got < request) {
        ssize_t n = ::read(far.get(), in.data() + got, request - got);
        if (n <= 0) return;
        got += static_cast<size_t>(n);
      }
      write_all(far.get(), out);
    }
  });
  std::string out(request, 'x'), in(response, '\0');
  auto figures = round_trips([&] {
    write_all(near.get(), out);
    size_t got = 0;
    while (got < response) {
      ssize_t n = ::read(near.get(), in.data() + got, response - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  });
  ::shutdown(near.get(), SHUT_RDWR);
  server.join();
  return figures;
}

// ---------------------------------------------------------------------------------------------------
// The codec.

template <class F>
double nanos_per_op(F&& op) {
  for (int i = 0; i < 2000; ++i)
    op();
  std::vector<double> ns;
  for (int round = 0; round < 9; ++round) {
    constexpr int kOps = 5000;
    const auto t0 = Clock::now();
    for (int i = 0; i < kOps; ++i)
      op();
    ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kOps);
  }
  return figures(ns).median;
}

// ---------------------------------------------------------------------------------------------------

struct Row {
  std::string name;
  double ours, reference, floor;  // floor 0: none
  bool higher_is_better = false;
};

void print(const std::vector<Row>& rows) {
  std::printf("\n%-44s %12s %12s %12s %10s %10s\n", "path", "ours", "grpc++", "floor", "ours/g++",
              "ours/floor");
  for (const Row& r : rows) {
    const double vs_reference = r.higher_is_better ? r.reference / r.ours : r.ours / r.reference;
    std::printf("%-44s %12.1f %12.1f ", r.name.c_str(), r.ours, r.reference);
    if (r.floor > 0) {
      std::printf("%12.1f %10.2f %10.2f\n", r.floor, vs_reference,
                  r.higher_is_better ? r.floor / r.ours : r.ours / r.floor);
    } else {
      std::printf("%12s %10.2f %10s\n", "-", vs_reference, "-");
    }
  }
  std::printf("(times in us or ns, rates in batches/s; ratios > 1.0 mean ours is behind)\n");
  std::fflush(stdout);
}

// Each row's median over the repeats, each side on its own (the ratio is that of the medians).
std::vector<Row> medians(const std::vector<std::vector<Row>>& repeats) {
  std::vector<Row> out = repeats.front();
  for (size_t i = 0; i < out.size(); ++i) {
    std::vector<double> ours, reference, floor;
    for (const auto& rows : repeats) {
      ours.push_back(rows[i].ours);
      reference.push_back(rows[i].reference);
      floor.push_back(rows[i].floor);
    }
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v.size() % 2 == 1 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    };
    out[i].ours = median(ours);
    out[i].reference = median(reference);
    out[i].floor = median(floor);
  }
  return out;
}

// Runs both sides of a measurement, ours first or grpc++ first.
template <class A, class B>
void in_turn(bool ours_first, A&& ours, B&& reference) {
  if (ours_first) {
    ours();
    reference();
  } else {
    reference();
    ours();
  }
}

// N HealthCheck calls by one client against a server already serving under `root`.
int calls(const std::string& who, int n, const std::filesystem::path& root) {
  use_root(root);
  const std::string target = "unix:" + win::pipe_path(kPipe).string();
  if (who == "grpc++") {
    auto stub =
        pb::TolvaneUIService::NewStub(::grpc::CreateChannel(target, ::grpc::InsecureChannelCredentials()));
    for (int i = 0; i < n; ++i) {
      ::grpc::ClientContext context;
      pb::HealthCheckResponse response;
      if (!stub->HealthCheck(&context, pb::HealthCheckRequest(), &response).ok()) die("call failed");
    }
    return 0;
  }
  if (who != "ours") die("--calls ours|grpc++ N ROOT");
  auto runtime = rt::Runtime::create({"bench", nullptr, nullptr});
  return runtime
      ->spawn([&] {
        connection::ConnectionManager manager(&connection::pipe_connector);
        auto channel = manager.connection();
        if (!channel) die(channel.error().debug());
        connection::TolvaneUIServiceClient ours(*channel);
        for (int i = 0; i < n; ++i)
          if (!ours.health_check()) die("call failed");
        return 0;
      })
      .join()
      .value();
}

// The bytes one of our HealthCheck calls puts on the wire, request and response, counted through a relay.
std::pair<size_t, size_t> unary_wire_bytes() {
  constexpr int kWarm = 50, kCounted = 500;
  CountingRelay relay;  // outlives the channel: closing the connection ends the relay
  auto channel = tolvane::grpc::Channel::connect("http://localhost", relay.connector());
  if (!channel) die(channel.error().debug());
  connection::TolvaneUIServiceClient client(*channel);
  for (int i = 0; i < kWarm; ++i)
    if (!client.health_check()) die("call failed");
  const uint64_t sent = relay.sent(), received = relay.received();
  for (int i = 0; i < kCounted; ++i)
    if (!client.health_check()) die("call failed");
  return {(relay.sent() - sent + kCounted / 2) / kCounted,
          (relay.received() - received + kCounted / 2) / kCounted};
}

// N back-to-back 2.5 KB batches through one side's road alone, with a server of its own: a run to profile
// (perf record -g) without the other side in it.
int burst_only(const std::string& who, int n) {
  if (who != "ours" && who != "grpc++" && who != "grpc++-parse") die("--burst ours|grpc++|grpc++-parse N");
  char tmpl[] = "/tmp/agent-link-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::filesystem::path root = tmpl;
  use_root(root);
  int status = 0;
  {
    ServerProcess server("/proc/self/exe", root);
    auto runtime = rt::Runtime::create({"bench", nullptr, nullptr});
    connection::ConnectionManager manager(&connection::pipe_connector);
    auto stub = pb::TolvaneUIService::NewStub(::grpc::CreateChannel("unix:" + win::pipe_path(kPipe).string(),
                                                                    ::grpc::InsecureChannelCredentials()));
    status = runtime
                 ->spawn([&]() -> int {
                   std::unique_ptr<Road> road;
                   if (who == "ours") {
                     road = std::make_unique<OurRoad>(manager);
                   } else if (who == "grpc++") {
                     road = std::make_unique<ReferenceRoad<NotificationBatch>>(*stub, converted);
                   } else {
                     road = std::make_unique<ReferenceRoad<Arrival>>(*stub, first_deadline);
                   }
                   server.wait_open(1);
                   const double before = cpu_seconds(RUSAGE_SELF);
                   const double per_second = rate(
                       *road, [&](int count) { server.play("small", count, false); }, n);
                   std::printf("%s: %.0f batches/s, client CPU %.1f ms\n", who.c_str(), per_second,
                               (cpu_seconds(RUSAGE_SELF) - before) * 1e3);
                   road.reset();
                   server.wait_open(0);
                   return 0;
                 })
                 .join()
                 .value();
  }
  std::filesystem::remove_all(root);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--serve") {
    return serve(argv[2], argc == 4 ? std::atoll(argv[3]) : g_start_ns);
  }
  if (argc == 5 && std::string_view(argv[1]) == "--calls") return calls(argv[2], std::atoi(argv[3]), argv[4]);
  if (argc == 4 && std::string_view(argv[1]) == "--burst") return burst_only(argv[2], std::atoi(argv[3]));
  const int repeats = argc > 1 ? std::atoi(argv[1]) : 1;
  char tmpl[] = "/tmp/agent-link-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path root = tmpl;
  use_root(root);
  const std::filesystem::path socket = win::pipe_path(kPipe);
  std::optional<ServerProcess> serving;
  serving.emplace("/proc/self/exe", root);
  ServerProcess& server = *serving;

  auto runtime = rt::Runtime::create({"bench", nullptr, nullptr});
  connection::ConnectionManager manager(&connection::pipe_connector);
  auto reference_channel =
      ::grpc::CreateChannel("unix:" + socket.string(), ::grpc::InsecureChannelCredentials());
  auto stub = pb::TolvaneUIService::NewStub(reference_channel);

  const pb::WatchNotificationsResponse small = batch_of(2500);
  const pb::WatchNotificationsResponse large = batch_of(245 * 1000);
  const std::string small_bytes = small.SerializeAsString();
  std::printf("batches: %zu bytes (%d notifications), %zu bytes (%d notifications)\n", small_bytes.size(),
              small.notifications_size(), large.ByteSizeLong(), large.notifications_size());

  std::vector<std::vector<Row>> all;
  for (int repeat = 0; repeat < repeats; ++repeat) {
    // The sides take turns going first, so that neither always meets the machine warmer or busier.
    const bool ours_first = repeat % 2 == 0;
    std::vector<Row> rows;
    int status =
        runtime
            ->spawn([&]() -> int {
              auto channel = manager.connection();
              if (!channel) die(channel.error().debug());
              connection::TolvaneUIServiceClient ours(*channel);

              auto cpu = [&](auto&& run, double& client, double& served) {
                const double client_before = cpu_seconds(RUSAGE_SELF), server_before = server.cpu_seconds();
                run();
                client = cpu_seconds(RUSAGE_SELF) - client_before;
                served = server.cpu_seconds() - server_before;
              };
              // Per call: the round trip, and the CPU of each process over the whole run (warm-up included).
              Figures ours_unary, reference_unary;
              double ours_unary_cpu = 0, reference_unary_cpu = 0, ours_unary_server = 0,
                     reference_unary_server = 0;
              in_turn(
                  ours_first,
                  [&] {
                    cpu([&] { ours_unary = round_trips([&] { return ours.health_check().has_value(); }); },
                        ours_unary_cpu, ours_unary_server);
                  },
                  [&] {
                    cpu(
                        [&] {
                          reference_unary = round_trips([&] {
                            ::grpc::ClientContext context;
                            pb::HealthCheckResponse response;
                            return stub->HealthCheck(&context, pb::HealthCheckRequest(), &response).ok();
                          });
                        },
                        reference_unary_cpu, reference_unary_server);
                  });
              const auto [request_bytes, response_bytes] = unary_wire_bytes();
              std::printf("one HealthCheck call on our wire: %zu bytes out, %zu back\n", request_bytes,
                          response_bytes);
              const Figures floor_unary = floor_round_trips(request_bytes, response_bytes);
              rows.push_back({"HealthCheck round trip median (us)", ours_unary.median, reference_unary.median,
                              floor_unary.median});
              rows.push_back(
                  {"HealthCheck round trip p99 (us)", ours_unary.p99, reference_unary.p99, floor_unary.p99});
              constexpr double kPerCall = 1e6 / (kUnaryCalls + kUnaryCalls / 10);
              rows.push_back({"  client process CPU per call (us)", ours_unary_cpu * kPerCall,
                              reference_unary_cpu * kPerCall, 0});
              rows.push_back({"  server process CPU per call (us)", ours_unary_server * kPerCall,
                              reference_unary_server * kPerCall, 0});

              auto job = [&](const char* batch, bool paced) {
                return [&server, batch, paced](int count) { server.play(batch, count, paced); };
              };
              // The CPU seconds of this process and of the server while `run` runs.
              Figures ours_paced, reference_paced, floor_paced;
              double ours_small = 0, reference_small = 0, ours_large = 0, reference_large = 0;
              double ours_cpu = 0, reference_cpu = 0, ours_server_cpu = 0, reference_server_cpu = 0;
              double ours_switches = 0, reference_switches = 0;
              double parsing_small = 0, parsing_cpu = 0, parsing_server_cpu = 0, parsing_switches = 0;
              // The burst: its rate, the CPU of each process and this process's context switches.
              auto burst = [&](Road& road, double& batches_per_second, double& client, double& served,
                               double& switches) {
                const double before = context_switches();
                cpu([&] { batches_per_second = rate(road, job("small", false), kSmallBatches); }, client,
                    served);
                switches = (context_switches() - before) / kSmallBatches;
              };
              in_turn(
                  ours_first,
                  [&] {
                    {
                      OurRoad road(manager);
                      server.wait_open(1);
                      ours_paced = paced_latency(road, job("small", true));
                      burst(road, ours_small, ours_cpu, ours_server_cpu, ours_switches);
                      ours_large = rate(road, job("large", false), kLargeBatches);
                    }
                    server.wait_open(0);
                  },
                  [&] {
                    {
                      ReferenceRoad<NotificationBatch> road(*stub, converted);
                      server.wait_open(1);
                      reference_paced = paced_latency(road, job("small", true));
                      burst(road, reference_small, reference_cpu, reference_server_cpu, reference_switches);
                      reference_large = rate(road, job("large", false), kLargeBatches);
                    }
                    server.wait_open(0);
                    {
                      ReferenceRoad<Arrival> road(*stub, first_deadline);
                      server.wait_open(1);
                      burst(road, parsing_small, parsing_cpu, parsing_server_cpu, parsing_switches);
                    }
                    server.wait_open(0);
                  });
              {
                FloorRoad road(small_bytes.size());
                floor_paced = paced_latency(road, [&](int count) { road.play(count, true); });
              }
              rows.push_back({"2.5 KB batch at 1/ms, write->channel median (us)", ours_paced.median,
                              reference_paced.median, floor_paced.median});
              rows.push_back({"2.5 KB batch at 1/ms, write->channel p99 (us)", ours_paced.p99,
                              reference_paced.p99, floor_paced.p99});
              rows.push_back(
                  {"20,000 x 2.5 KB back to back (batches/s)", ours_small, reference_small, 0, true});
              rows.push_back({"  the same: client process CPU (ms)", ours_cpu * 1e3, reference_cpu * 1e3, 0});
              rows.push_back({"  the same: server process CPU (ms)", ours_server_cpu * 1e3,
                              reference_server_cpu * 1e3, 0});
              rows.push_back(
                  {"  the same: client blocking waits per batch", ours_switches, reference_switches, 0});
              rows.push_back({"300 x 245 KB back to back (batches/s)", ours_large, reference_large, 0, true});
              rows.push_back(
                  {"20,000 x 2.5 KB, grpc++ parsing only (batches/s)", ours_small, parsing_small, 0, true});
              rows.push_back({"  the same: client process CPU (ms)", ours_cpu * 1e3, parsing_cpu * 1e3, 0});
              return 0;
            })
            .join()
            .value();
    if (status != 0) return status;

    // The codec on the 2.5 KB batch: ours against libprotobuf, a new message and a new buffer per op.
    const auto ours_batch =
        tolvane::agent::v1::decode<tolvane::agent::v1::WatchNotificationsResponse>(small_bytes).value();
    const double ours_decode = nanos_per_op([&] {
      auto decoded = tolvane::agent::v1::decode<tolvane::agent::v1::WatchNotificationsResponse>(small_bytes);
      if (!decoded) die("decode failed");
    });
    const double reference_decode = nanos_per_op([&] {
      pb::WatchNotificationsResponse parsed;
      if (!parsed.ParseFromString(small_bytes)) die("parse failed");
    });
    const double ours_encode = nanos_per_op([&] {
      std::string out = tolvane::agent::v1::encode(ours_batch);
      if (out.size() != small_bytes.size()) die("encode size");
    });
    const double reference_encode = nanos_per_op([&] {
      std::string out = small.SerializeAsString();
      if (out.size() != small_bytes.size()) die("serialize size");
    });
    rows.push_back({"decode 2.5 KB batch (ns), vs libprotobuf", ours_decode, reference_decode, 0});
    rows.push_back({"encode 2.5 KB batch (ns), vs libprotobuf", ours_encode, reference_encode, 0});
    std::printf("\nrepeat %d of %d (%s first)", repeat + 1, repeats, ours_first ? "ours" : "grpc++");
    print(rows);
    all.push_back(std::move(rows));
  }
  if (repeats > 1) {
    std::printf("\nmedian of %d repeats", repeats);
    print(medians(all));
  }

  serving.reset();
  std::filesystem::remove_all(root);
  return 0;
}
