/*
 * Plays scripted answers to gRPC calls through one generic callback service, so unary and
 * streaming methods take the same path. Service makes a Reactor per call; once its read ends,
 * begin() records the request and picks a script. advance() then lets step_locked() choose the
 * next operation under the mutex and perform() hand it to grpc with the mutex released. The end of
 * that operation leads back to advance(), as do a cancellation, an expired delay, push() and
 * close_streams(). stop() waits for the last reactor before it destroys the server.
 */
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
  // finish() returns an lvalue reference to the temporary; std::move lets the result take over its
  // steps instead of copying them.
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

// method_of() searches only this list, so a Method left out of it would be answered UNIMPLEMENTED.
const Method kMethods[] = {Method::HealthCheck, Method::AcceptNotification, Method::WatchNotifications,
                           Method::WatchCommands};

std::optional<Method> method_of(std::string_view p) {
  for (Method m : kMethods) {
    if (p == path(m)) return m;
  }
  return std::nullopt;
}

// Joins the slices, since grpc may hold one message in several pieces. A failed Dump gives an
// empty string, which is recorded as a message that arrived empty.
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
  // The Slice constructor copied the bytes, so the buffer outlives `bytes`; step_locked() needs
  // this when it writes a message it has just popped from `pushed`.
  return ::grpc::ByteBuffer(&slice, 1);
}

class Reactor;
using Clock = std::chrono::steady_clock;

// One call and where its script stands. Guarded by the agent's mutex. The script advances from grpc's
// reactions (the request read, a write done, a cancellation), from push() and close_streams(), and from
// the agent's one timer thread for delays: no thread belongs to a call.
struct Call {
  Reactor* reactor = nullptr;  // valid until `done`
  std::optional<Method> method;
  Script script;
  size_t next = 0;          // the step to run next
  bool started = false;     // the request has arrived
  bool op_pending = false;  // a send is with grpc; the script goes on when it is done
  // A write sets this too, because grpc sends the headers along with the first message.
  bool headers_sent = false;
  // Holds the script at a delay until run_timers() clears it; a cancellation overrides it.
  bool timer_pending = false;
  // Stays set once true; the next step then ends the call whatever the script says.
  bool cancelled = false;
  bool finishing = false;  // Finish has been (or is being) issued
  bool done = false;
  bool streaming = false;  // its script has an open step not yet left: pushes are kept for it
  bool open = false;       // at the open step
  // Filled by push() and drained one write at a time, only at the open step.
  std::deque<std::string> pushed;
  // Set once by close_streams(). It takes effect when `pushed` is empty, and from then on push()
  // passes the call over.
  std::optional<Script::Finish> close;
  ::grpc::ByteBuffer writing;  // the message of the write in progress
};

// What to ask of grpc once the agent's mutex is released (grpc may run a reaction inline).
struct Action {
  enum class Kind { None, Headers, Write, Finish, Reset } kind = Kind::None;
  ::grpc::Status status;
};

}  // namespace

class FakeAgent::Impl {
 public:
  class Service;

  // Guards the members below and the state in each Call. It is released around grpc operations and
  // the observer, since both can lead back into code that locks it.
  mutable std::mutex mu;
  // Shared by waiters with different conditions (requests, open streams, live reactors, timers),
  // hence notify_all and a fresh check after each wake.
  mutable std::condition_variable cv;

  std::unique_ptr<Service> service;
  std::unique_ptr<::grpc::Server> server;
  std::filesystem::path socket;

  std::map<Method, std::deque<Script>> queued;
  std::map<Method, Script> defaults;
  std::vector<std::shared_ptr<Call>> calls;  // every call whose reactor is live
  std::vector<RecordedRequest> requests;
  std::function<void(const RecordedRequest&)> observer;
  // Counts reactors from construction to OnDone(); stop() waits for zero.
  size_t live_reactors = 0;

  // Delays: one thread for every call's timers.
  std::multimap<Clock::time_point, std::weak_ptr<Call>> timers;
  std::thread timer_thread;
  bool stopping_timers = false;

  Impl() {
    agent::v1::HealthCheckResponse health;
    health.set_version("0.0.0-fake");
    health.set_healthy(true);
    defaults[Method::HealthCheck] = Script::reply(health);
    defaults[Method::AcceptNotification] = Script::reply(std::string());
    defaults[Method::WatchNotifications] = std::move(Script().open());
    defaults[Method::WatchCommands] = std::move(Script().open());
  }

  // The request has arrived (or none did, when the client sent no message).
  void begin(const std::shared_ptr<Call>& call, RecordedRequest request);
  // With the mutex held: runs the call's script up to its next wait and says what to ask of grpc.
  Action step_locked(const std::shared_ptr<Call>& shared);
  // Asks grpc for `action`, without the mutex.
  static void perform(Call& call, Reactor* reactor, const Action& action);
  // With the mutex held: whether the script can go on now.
  static bool can_step(const Call& call) {
    // A cancellation cuts a delay short but still waits for a send in progress, whose completion
    // steps the call again. `finishing` keeps Finish from being issued twice.
    return call.started && !call.op_pending && !call.finishing && (!call.timer_pending || call.cancelled);
  }
  // Steps the call if it can, then performs what that asks for.
  void advance(const std::shared_ptr<Call>& call, std::unique_lock<std::mutex>& lock);
  void run_timers();
};

namespace {

// Ties grpc's reactions for one call to its Call. It owns itself and is deleted in OnDone(); the
// Call is shared, so push() or the timer thread can still hold it after that.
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
    // Started once the call is registered, as OnReadDone() passes call_ to begin(). No second read
    // follows: one request message per call is taken.
    StartRead(&request_);
  }

  ::grpc::GenericCallbackServerContext* context() { return ctx_; }

  void OnReadDone(bool ok) override {
    RecordedRequest request{ctx_->method(), ctx_->host(), std::nullopt};
    if (ok) request.message = to_bytes(request_);
    agent_->begin(call_, std::move(request));
  }
  void OnSendInitialMetadataDone(bool ok) override { sent(ok); }
  void OnWriteDone(bool ok) override { sent(ok); }
  // May come before begin() has chosen a script or during a send. advance() then does nothing, and
  // the flag is acted on at the next step.
  void OnCancel() override {
    std::unique_lock lock(agent_->mu);
    call_->cancelled = true;
    agent_->cv.notify_all();
    agent_->advance(call_, lock);
  }
  void OnDone() override {
    {
      std::lock_guard lock(agent_->mu);
      call_->done = true;
      call_->reactor = nullptr;
      --agent_->live_reactors;
      std::erase(agent_->calls, call_);
      agent_->cv.notify_all();
    }
    // Touches nothing of the agent: once the lock is released, stop() may have seen the count
    // reach zero and gone on.
    delete this;
  }

 private:
  void sent(bool ok) {
    std::unique_lock lock(agent_->mu);
    call_->op_pending = false;
    if (!ok) call_->cancelled = true;  // the client is gone
    agent_->advance(call_, lock);
  }

  FakeAgent::Impl* agent_;
  ::grpc::GenericCallbackServerContext* ctx_;
  std::shared_ptr<Call> call_;
  ::grpc::ByteBuffer request_;
};

}  // namespace

// Receives calls for every path, known or not; begin() sorts them out by method.
class FakeAgent::Impl::Service : public ::grpc::CallbackGenericService {
 public:
  explicit Service(FakeAgent::Impl* agent) : agent_(agent) {}
  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
    // Not a leak: the reactor deletes itself in OnDone().
    return new Reactor(agent_, ctx);
  }

 private:
  FakeAgent::Impl* agent_;
};

// The request is recorded and announced before a script is chosen, so an enqueue() made from the
// observer can still answer this very call.
void FakeAgent::Impl::begin(const std::shared_ptr<Call>& call, RecordedRequest request) {
  std::function<void(const RecordedRequest&)> notify;
  {
    std::lock_guard lock(mu);
    requests.push_back(request);
    cv.notify_all();
    notify = observer;
  }
  // Called on a copy and without the mutex, so the observer may use the agent or replace itself.
  // The call's answer waits until it returns.
  if (notify) notify(request);

  std::unique_lock lock(mu);
  if (!call->method) {
    call->script = Script::refuse(::grpc::StatusCode::UNIMPLEMENTED, "");
  } else if (auto& queue = queued[*call->method]; !queue.empty()) {
    call->script = std::move(queue.front());
    queue.pop_front();
  } else {
    // Copied, not moved, because the default has to answer later calls too.
    call->script = defaults[*call->method];
  }
  // Until this is set push() skips the call, so a message pushed before the request arrived is not
  // kept for it.
  call->streaming = std::any_of(call->script.steps().begin(), call->script.steps().end(),
                                [](const auto& step) { return std::holds_alternative<Script::Open>(step); });
  call->started = true;
  advance(call, lock);
}

// Issues at most one operation and does not loop; the reaction to that operation calls it again.
// The lock is held again on return, which the loops in push(), close_streams() and run_timers()
// depend on.
void FakeAgent::Impl::advance(const std::shared_ptr<Call>& call, std::unique_lock<std::mutex>& lock) {
  if (!can_step(*call)) return;
  Action action = step_locked(call);
  if (action.kind == Action::Kind::None) return;
  // Read under the mutex, as OnDone() clears it. The reactor stays alive until perform() uses it,
  // because OnDone() cannot come before Finish.
  Reactor* reactor = call->reactor;
  lock.unlock();
  perform(*call, reactor, action);
  lock.lock();
}

// Takes steps until one needs grpc or has to wait. For reply(), steps are Message and Finish: the
// first pass sets next to 1 and returns Write; when the write is done, the second sets next to 2
// and returns Finish.
Action FakeAgent::Impl::step_locked(const std::shared_ptr<Call>& shared) {
  Call& call = *shared;
  auto finish = [&](::grpc::Status status) {
    call.finishing = true;
    call.streaming = false;
    call.open = false;
    cv.notify_all();
    return Action{Action::Kind::Finish, std::move(status)};
  };
  auto write = [&](const std::string& bytes) {
    // Kept in the Call because StartWrite() takes a pointer to it; op_pending stops the next write
    // from replacing it too early.
    call.writing = to_buffer(bytes);
    call.headers_sent = true;
    call.op_pending = true;
    return Action{Action::Kind::Write, {}};
  };
  auto headers = [&] {
    call.headers_sent = true;
    call.op_pending = true;
    return Action{Action::Kind::Headers, {}};
  };
  if (call.cancelled) return finish(::grpc::Status::CANCELLED);
  const auto& steps = call.script.steps();
  while (call.next < steps.size()) {
    const auto& step = steps[call.next];
    if (std::holds_alternative<Script::Headers>(step)) {
      ++call.next;
      // If the headers have already gone, the loop moves straight on to the next step.
      if (!call.headers_sent) return headers();
    } else if (const auto* m = std::get_if<Script::Message>(&step)) {
      ++call.next;
      return write(m->bytes);
    } else if (const auto* d = std::get_if<Script::Delay>(&step)) {
      ++call.next;
      call.timer_pending = true;
      timers.emplace(Clock::now() + d->duration, shared);
      cv.notify_all();
      return {};
    } else if (const auto* f = std::get_if<Script::Finish>(&step)) {
      call.next = steps.size();
      return finish(::grpc::Status(f->code, f->message));
    } else if (std::holds_alternative<Script::Hang>(step)) {
      return {};  // until the client cancels or the agent stops
    } else if (std::holds_alternative<Script::Open>(step)) {
      // `next` stays on this step, so each completed send comes back here. With two messages
      // pushed and a close set, the passes give headers, first message, second message, then the
      // closing status; steps after an open are not reached.
      if (!call.headers_sent) return headers();
      if (!call.open) {
        call.open = true;
        cv.notify_all();
      }
      if (!call.pushed.empty()) {
        std::string bytes = std::move(call.pushed.front());
        call.pushed.pop_front();
        return write(bytes);
      }
      if (call.close) return finish(::grpc::Status(call.close->code, call.close->message));
      return {};  // until a push or a close
    } else if (std::holds_alternative<Script::Reset>(step)) {
      // Reset counts as finishing because perform() calls Finish for it as well.
      call.finishing = true;
      call.streaming = false;
      return Action{Action::Kind::Reset, ::grpc::Status::CANCELLED};
    }
  }
  // The steps ran out, or there were none: an empty script answers with OK at once.
  return finish(::grpc::Status::OK);
}

void FakeAgent::Impl::perform(Call& call, Reactor* reactor, const Action& action) {
  switch (action.kind) {
    case Action::Kind::None:
      return;
    case Action::Kind::Headers:
      reactor->StartSendInitialMetadata();
      return;
    case Action::Kind::Write:
      reactor->StartWrite(&call.writing);
      return;
    case Action::Kind::Reset:
      reactor->context()->TryCancel();
      // Still needed after TryCancel(): without Finish, OnDone() would not come and stop() would
      // wait forever.
      reactor->Finish(action.status);
      return;
    case Action::Kind::Finish:
      reactor->Finish(action.status);  // the reactor may be gone once this returns
      return;
  }
}

// Body of the timer thread. Each wait ends in `continue`, so the stop flag and the earliest entry
// are read afresh after a wake, be it spurious, for a new earlier delay or for stop().
void FakeAgent::Impl::run_timers() {
  std::unique_lock lock(mu);
  for (;;) {
    if (stopping_timers) return;
    if (timers.empty()) {
      cv.wait(lock);
      continue;
    }
    auto first = timers.begin();
    if (Clock::now() < first->first) {
      // A copy: wait_until reads the deadline again after waking, when stop() may have freed the entry.
      const Clock::time_point deadline = first->first;
      cv.wait_until(lock, deadline);
      continue;
    }
    // The map holds weak pointers, so a delay does not keep a finished call alive; if the call was
    // cancelled and is finishing, advance() ignores it.
    std::shared_ptr<Call> call = first->second.lock();
    timers.erase(first);
    if (!call) continue;
    call->timer_pending = false;
    advance(call, lock);
  }
}

FakeAgent::FakeAgent() : impl_(std::make_unique<Impl>()) {}

// The timer thread must be joined before Impl goes, since destroying a joinable std::thread
// terminates the program.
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
  // On failure the locals are destroyed, server before service, and impl_ is left as it was, so
  // start() can be tried again.
  if (!server || bound == 0) {
    return fail(ErrorKind::Io, "the fake agent cannot listen on " + socket.string());
  }
  std::lock_guard lock(impl_->mu);
  impl_->service = std::move(service);
  impl_->server = std::move(server);
  impl_->socket = socket;
  impl_->stopping_timers = false;
  // Calls may arrive before this thread runs; their delays wait in `timers` and are found on its
  // first pass.
  impl_->timer_thread = std::thread([impl = impl_.get()] { impl->run_timers(); });
  return {};
}

// The order matters: cancel the calls, wait for their reactors, end the timer thread, then destroy
// the server before the service it points to. Shutdown, the join and Wait run without the mutex,
// which the reactions and the timer thread need to finish.
void FakeAgent::stop() {
  std::unique_ptr<::grpc::Server> server;
  std::unique_ptr<Impl::Service> service;
  std::filesystem::path socket;
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->server) return;
    // Moved out under the mutex, so running() turns false at once and a second stop() returns
    // early.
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
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping_timers = true;
    impl_->timers.clear();
    impl_->cv.notify_all();
  }
  impl_->timer_thread.join();
  server->Wait();
  server.reset();
  service.reset();
  std::error_code ec;
  std::filesystem::remove(socket, ec);
}

// Queued scripts, defaults, recorded requests and the observer carry over, as stop() does not
// clear them.
Status FakeAgent::restart() {
  const std::filesystem::path socket = socket_path();
  stop();
  return start(socket);
}

bool FakeAgent::running() const {
  std::lock_guard lock(impl_->mu);
  return impl_->server != nullptr;
}

// Keeps the last path after stop(); empty before the first successful start().
std::filesystem::path FakeAgent::socket_path() const {
  std::lock_guard lock(impl_->mu);
  return impl_->socket;
}

void FakeAgent::enqueue(Method method, Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->queued[method].push_back(std::move(script));
}

// Calls that have begun keep the copy they were given.
void FakeAgent::set_default(Method method, Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->defaults[method] = std::move(script);
}

size_t FakeAgent::push(Method method, std::string bytes) {
  std::unique_lock lock(impl_->mu);
  std::vector<std::shared_ptr<Call>> to;
  for (auto& call : impl_->calls) {
    if (call->streaming && call->method == method && !call->close) {
      call->pushed.push_back(bytes);
      to.push_back(call);
    }
  }
  // Steps a separate list because advance() releases the mutex, and OnDone() may then erase from
  // `calls`. The shared pointers keep each Call alive meanwhile.
  for (auto& call : to)
    impl_->advance(call, lock);
  // Counts the calls the message was queued for, not deliveries: a client may still cancel first.
  return to.size();
}

size_t FakeAgent::push(Method method, const google::protobuf::MessageLite& m) {
  return push(method, m.SerializeAsString());
}

// A call that has not reached its open step keeps the status until it does, like a pushed message.
size_t FakeAgent::close_streams(Method method, ::grpc::StatusCode code, std::string message) {
  std::unique_lock lock(impl_->mu);
  std::vector<std::shared_ptr<Call>> to;
  for (auto& call : impl_->calls) {
    if (call->streaming && call->method == method && !call->close) {
      call->close = Script::Finish{code, message};
      to.push_back(call);
    }
  }
  for (auto& call : to)
    impl_->advance(call, lock);
  return to.size();
}

size_t FakeAgent::open_streams(Method method) const {
  std::lock_guard lock(impl_->mu);
  size_t n = 0;
  for (const auto& call : impl_->calls) {
    if (call->open && call->method == method && !call->close) ++n;
  }
  return n;
}

// A stream counts only after its headers were sent. Returns false on timeout; more than `count`
// streams also satisfies it, and a count of 0 does so at once.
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

// Counts what is recorded now, so requests dropped by clear_requests() no longer count towards
// `count`.
bool FakeAgent::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->requests.size() >= count; });
}

void FakeAgent::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->requests.clear();
}

// A begin() that has already copied the old observer may still call it after this returns.
void FakeAgent::on_request(std::function<void(const RecordedRequest&)> observer) {
  std::lock_guard lock(impl_->mu);
  impl_->observer = std::move(observer);
}

}  // namespace tolvane::fake_agent
