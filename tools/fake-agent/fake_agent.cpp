#include "fake-agent/fake_agent.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <google/protobuf/message_lite.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "agent_v1_pb/agent.pb.h"

namespace tolvane::fake_agent {

const char* path(Method method) {
  switch (method) {
    case Method::HealthCheck:
      return "/agent.v1.TolvaneUIService/HealthCheck";
    case Method::AcceptNotification:
      return "/agent.v1.TolvaneUIService/AcceptNotification";
    case Method::WatchNotifications:
      return "/agent.v1.TolvaneUIService/WatchNotifications";
    case Method::WatchCommands:
      return "/agent.v1.TolvaneUIService/WatchCommands";
  }
  return "";
}

Script& Script::headers() {
  steps_.emplace_back(Headers{});
  return *this;
}
Script& Script::message(std::string bytes) {
  steps_.emplace_back(Message{std::move(bytes)});
  return *this;
}
Script& Script::message(const google::protobuf::MessageLite& m) {
  return message(m.SerializeAsString());
}
Script& Script::delay(std::chrono::milliseconds duration) {
  steps_.emplace_back(Delay{duration});
  return *this;
}
Script& Script::finish(::grpc::StatusCode code, std::string message) {
  steps_.emplace_back(Finish{code, std::move(message)});
  return *this;
}
Script& Script::hang() {
  steps_.emplace_back(Hang{});
  return *this;
}
Script& Script::open() {
  steps_.emplace_back(Open{});
  return *this;
}
Script& Script::reset() {
  steps_.emplace_back(Reset{});
  return *this;
}

Script Script::reply(std::string bytes) {
  return std::move(Script().message(std::move(bytes)).finish());
}
Script Script::reply(const google::protobuf::MessageLite& m) {
  return reply(m.SerializeAsString());
}
Script Script::refuse(::grpc::StatusCode code, std::string message, bool after_headers) {
  Script s;
  if (after_headers) s.headers();
  s.finish(code, std::move(message));
  return s;
}

namespace {

const Method kMethods[] = {Method::HealthCheck, Method::AcceptNotification, Method::WatchNotifications,
                           Method::WatchCommands};

std::optional<Method> method_of(std::string_view p) {
  for (Method m : kMethods) {
    if (p == path(m)) return m;
  }
  return std::nullopt;
}

std::string to_bytes(const ::grpc::ByteBuffer& buffer) {
  std::vector<::grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& s : slices)
    out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

::grpc::ByteBuffer to_buffer(const std::string& bytes) {
  ::grpc::Slice slice(bytes.data(), bytes.size());
  return ::grpc::ByteBuffer(&slice, 1);
}

class Reactor;

// What the reactor (grpc's threads) and the call's script thread share; guarded by the agent's mutex.
struct Call {
  Reactor* reactor = nullptr;  // valid until `done`
  std::optional<Method> method;
  bool op_pending = false;
  bool op_ok = false;
  bool cancelled = false;
  bool done = false;
  bool finished_thread = false;
  bool streaming = false;  // its script has an open step not yet left: pushes are kept for it
  bool open = false;       // at the open step
  std::deque<std::string> pushed;
  std::optional<Script::Finish> close;
};

}  // namespace

class FakeAgent::Impl {
 public:
  class Service;

  mutable std::mutex mu;
  mutable std::condition_variable cv;

  std::unique_ptr<Service> service;
  std::unique_ptr<::grpc::Server> server;
  std::filesystem::path socket;

  std::map<Method, std::deque<Script>> queued;
  std::map<Method, Script> defaults;
  std::vector<std::shared_ptr<Call>> calls;  // every call whose reactor or thread is still live
  std::vector<std::pair<std::thread, std::shared_ptr<Call>>> threads;
  std::vector<RecordedRequest> requests;
  std::function<void(const RecordedRequest&)> observer;
  size_t live_reactors = 0;

  Impl() {
    agent::v1::HealthCheckResponse health;
    health.set_version("0.0.0-fake");
    health.set_healthy(true);
    defaults[Method::HealthCheck] = Script::reply(health);
    defaults[Method::AcceptNotification] = Script::reply(std::string());
    defaults[Method::WatchNotifications] = std::move(Script().open());
    defaults[Method::WatchCommands] = std::move(Script().open());
  }

  // Called with a request that has arrived (or with none when the client sent no message).
  void begin(const std::shared_ptr<Call>& call, RecordedRequest request);
  void run(std::shared_ptr<Call> call, Script script, const RecordedRequest& request);

  // Waits, with `lock` held, until the pending operation completes; false when it failed.
  bool wait_op(std::unique_lock<std::mutex>& lock, Call& call) {
    cv.wait(lock, [&] { return !call.op_pending; });
    return call.op_ok;
  }

  void join_finished_threads() {
    std::vector<std::thread> done;
    {
      std::lock_guard lock(mu);
      for (auto it = threads.begin(); it != threads.end();) {
        if (it->second->finished_thread) {
          done.push_back(std::move(it->first));
          it = threads.erase(it);
        } else {
          ++it;
        }
      }
      std::erase_if(calls, [](const auto& c) { return c->done && c->finished_thread; });
    }
    for (auto& t : done)
      t.join();
  }
};

namespace {

class Reactor : public ::grpc::ServerGenericBidiReactor {
 public:
  Reactor(FakeAgent::Impl* agent, ::grpc::GenericCallbackServerContext* ctx) : agent_(agent), ctx_(ctx) {
    call_ = std::make_shared<Call>();
    call_->reactor = this;
    call_->method = method_of(ctx->method());
    {
      std::lock_guard lock(agent_->mu);
      ++agent_->live_reactors;
      agent_->calls.push_back(call_);
    }
    StartRead(&request_);
  }

  ::grpc::GenericCallbackServerContext* context() { return ctx_; }

  void OnReadDone(bool ok) override {
    RecordedRequest request{ctx_->method(), ctx_->host(), std::nullopt};
    if (ok) request.message = to_bytes(request_);
    agent_->begin(call_, std::move(request));
  }
  void OnSendInitialMetadataDone(bool ok) override { complete(ok); }
  void OnWriteDone(bool ok) override { complete(ok); }
  void OnCancel() override {
    std::lock_guard lock(agent_->mu);
    call_->cancelled = true;
    agent_->cv.notify_all();
  }
  void OnDone() override {
    {
      std::lock_guard lock(agent_->mu);
      call_->done = true;
      call_->reactor = nullptr;
      --agent_->live_reactors;
      agent_->cv.notify_all();
    }
    delete this;
  }

 private:
  void complete(bool ok) {
    std::lock_guard lock(agent_->mu);
    call_->op_pending = false;
    call_->op_ok = ok;
    agent_->cv.notify_all();
  }

  FakeAgent::Impl* agent_;
  ::grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<Call> call_;
  ::grpc::ByteBuffer request_;
};

}  // namespace

class FakeAgent::Impl::Service : public ::grpc::CallbackGenericService {
 public:
  explicit Service(FakeAgent::Impl* agent) : agent_(agent) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
    return new Reactor(agent_, ctx);
  }

 private:
  FakeAgent::Impl* agent_;
};

void FakeAgent::Impl::begin(const std::shared_ptr<Call>& call, RecordedRequest request) {
  join_finished_threads();
  Script script;
  {
    std::lock_guard lock(mu);
    requests.push_back(request);
    cv.notify_all();
    if (!call->method) {
      script = Script::refuse(::grpc::StatusCode::UNIMPLEMENTED, "");
    } else if (auto& queue = queued[*call->method]; !queue.empty()) {
      script = std::move(queue.front());
      queue.pop_front();
    } else {
      script = defaults[*call->method];
    }
    call->streaming = std::any_of(script.steps().begin(), script.steps().end(), [](const auto& step) {
      return std::holds_alternative<Script::Open>(step);
    });
    threads.emplace_back(std::thread([this, call, script = std::move(script), request = std::move(request)] {
                           run(call, script, request);
                         }),
                         call);
  }
}

void FakeAgent::Impl::run(std::shared_ptr<Call> call, Script script, const RecordedRequest& request) {
  std::function<void(const RecordedRequest&)> notify;
  {
    std::lock_guard lock(mu);
    notify = observer;
  }
  if (notify) notify(request);

  std::unique_lock lock(mu);
  Reactor* reactor = call->reactor;
  bool headers_sent = false;
  std::optional<::grpc::Status> final_status;
  bool reset = false;

  // The reactor is never called with the mutex held: grpc may run a completion inline.
  auto start_op = [&](auto&& op) {
    call->op_pending = true;
    lock.unlock();
    op();
    lock.lock();
    return wait_op(lock, *call);
  };
  auto send_headers = [&] {
    if (headers_sent) return true;
    headers_sent = true;
    return start_op([&] { reactor->StartSendInitialMetadata(); });
  };
  auto send_message = [&](const std::string& bytes) {
    ::grpc::ByteBuffer buffer = to_buffer(bytes);
    headers_sent = true;
    return start_op([&] { reactor->StartWrite(&buffer); });
  };

  for (const auto& step : script.steps()) {
    if (call->cancelled || final_status || reset) break;
    if (std::holds_alternative<Script::Headers>(step)) {
      if (!send_headers()) break;
    } else if (const auto* m = std::get_if<Script::Message>(&step)) {
      if (!send_message(m->bytes)) break;
    } else if (const auto* d = std::get_if<Script::Delay>(&step)) {
      cv.wait_for(lock, d->duration, [&] { return call->cancelled; });
    } else if (const auto* f = std::get_if<Script::Finish>(&step)) {
      final_status = ::grpc::Status(f->code, f->message);
    } else if (std::holds_alternative<Script::Hang>(step)) {
      cv.wait(lock, [&] { return call->cancelled; });
    } else if (std::holds_alternative<Script::Open>(step)) {
      if (!send_headers()) break;
      call->open = true;
      cv.notify_all();
      for (;;) {
        cv.wait(lock, [&] { return call->cancelled || !call->pushed.empty() || call->close; });
        if (call->cancelled) break;
        if (!call->pushed.empty()) {
          std::string bytes = std::move(call->pushed.front());
          call->pushed.pop_front();
          if (!send_message(bytes)) break;
          continue;
        }
        final_status = ::grpc::Status(call->close->code, call->close->message);
        break;
      }
      call->open = false;
      call->streaming = false;
      cv.notify_all();
    } else if (std::holds_alternative<Script::Reset>(step)) {
      reset = true;
    }
  }

  call->streaming = false;
  const ::grpc::Status status =
      call->cancelled || reset ? ::grpc::Status::CANCELLED : final_status.value_or(::grpc::Status::OK);
  lock.unlock();
  if (reset) reactor->context()->TryCancel();
  reactor->Finish(status);  // the reactor may be gone once this returns
  lock.lock();
  call->finished_thread = true;
  cv.notify_all();
}

FakeAgent::FakeAgent() : impl_(std::make_unique<Impl>()) {}

FakeAgent::~FakeAgent() {
  stop();
}

Status FakeAgent::start(const std::filesystem::path& socket) {
  if (running()) return fail(ErrorKind::AlreadyExists, "the fake agent is already running");
  std::error_code ec;
  if (socket.has_parent_path()) std::filesystem::create_directories(socket.parent_path(), ec);
  std::filesystem::remove(socket, ec);

  auto service = std::make_unique<Impl::Service>(impl_.get());
  ::grpc::ServerBuilder builder;
  int bound = 0;
  builder.AddListeningPort("unix:" + socket.string(), ::grpc::InsecureServerCredentials(), &bound);
  builder.RegisterCallbackGenericService(service.get());
  std::unique_ptr<::grpc::Server> server = builder.BuildAndStart();
  if (!server || bound == 0) {
    return fail(ErrorKind::Io, "the fake agent cannot listen on " + socket.string());
  }
  std::lock_guard lock(impl_->mu);
  impl_->service = std::move(service);
  impl_->server = std::move(server);
  impl_->socket = socket;
  return {};
}

void FakeAgent::stop() {
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<Impl::Service> service;
  std::filesystem::path socket;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->server) return;
    server = std::move(impl_->server);
    service = std::move(impl_->service);
    socket = impl_->socket;
  }
  // A deadline of now cancels every call in progress at once, like an agent that goes away.
  server->Shutdown(std::chrono::system_clock::now());
  {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait(lock, [&] { return impl_->live_reactors == 0; });
  }
  std::vector<std::pair<std::thread, std::shared_ptr<Call>>> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
    impl_->calls.clear();
  }
  for (auto& [t, call] : threads)
    t.join();
  server->Wait();
  server.reset();
  service.reset();
  std::error_code ec;
  std::filesystem::remove(socket, ec);
}

Status FakeAgent::restart() {
  const std::filesystem::path socket = socket_path();
  stop();
  return start(socket);
}

bool FakeAgent::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->server != nullptr;
}

std::filesystem::path FakeAgent::socket_path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->socket;
}

void FakeAgent::enqueue(Method method, Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[method].push_back(std::move(script));
}

void FakeAgent::set_default(Method method, Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[method] = std::move(script);
}

size_t FakeAgent::push(Method method, std::string bytes) {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& call : impl_->calls) {
    if (call->streaming && call->method == method && !call->close) {
      call->pushed.push_back(bytes);
      ++n;
    }
  }
  impl_->cv.notify_all();
  return n;
}

size_t FakeAgent::push(Method method, const google::protobuf::MessageLite& m) {
  return push(method, m.SerializeAsString());
}

size_t FakeAgent::close_streams(Method method, ::grpc::StatusCode code, std::string message) {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (auto& call : impl_->calls) {
    if (call->streaming && call->method == method && !call->close) {
      call->close = Script::Finish{code, message};
      ++n;
    }
  }
  impl_->cv.notify_all();
  return n;
}

size_t FakeAgent::open_streams(Method method) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& call : impl_->calls) {
    if (call->open && call->method == method && !call->close) ++n;
  }
  return n;
}

bool FakeAgent::wait_for_open_streams(Method method, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& call : impl_->calls) {
      if (call->open && call->method == method && !call->close) ++n;
    }
    return n >= count;
  });
}

std::vector<RecordedRequest> FakeAgent::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

bool FakeAgent::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void FakeAgent::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

void FakeAgent::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

}  // namespace tolvane::fake_agent
