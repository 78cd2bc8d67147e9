/*
 * Runs gRPC calls over one cached connection, which is opened on connect and replaced when a
 * caller finds it unusable. A call's state is submitted to that connection, a CallBranch then
 * waits for headers, a message or the end, and the outcome is read back from the same connection.
 * A request that was never sent is submitted once more, and a unary request the server refused is
 * also repeated once. The call holds its own reference to its connection, so replacing the cached
 * one does not take it away from calls in progress.
 */
#include "grpc/channel.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "grpc/connection.h"
#include "grpc/framing.h"

namespace tolvane::grpc {

namespace detail {

// A call in progress: its connection and what it received. Ending the call early resets its stream.
struct Call {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<CallState> state = std::make_shared<CallState>();

  ~Call() {
    // conn stays null until submission has succeeded, so a call dropped before that has nothing to
    // cancel.
    if (conn) conn->cancel(*state, Status(Code::Cancelled, "call cancelled"));
  }
};

struct ChannelState {
  std::string uri;
  std::string authority;
  Connector connector;

  std::mutex mu;  // guards `conn`, for a copy or a swap
  std::shared_ptr<Connection> conn;
  rt::Mutex<int> connecting;  // one connection attempt at a time

  // Looks at the cached connection first without queueing on `connecting`. If it is unusable,
  // callers line up there and look again, because the one ahead may already have opened a
  // replacement; without the second look each would open its own.
  Result<std::shared_ptr<Connection>> connection() {
    std::shared_ptr<Connection> cached;
    {
      std::lock_guard lock(mu);
      cached = conn;
    }
    if (cached && cached->usable()) return cached;
    // Drops this caller's reference before a possibly long wait, so that it does not keep the dead
    // connection alive.
    cached.reset();
    auto guard = connecting.lock();
    std::shared_ptr<Connection> current;
    {
      std::lock_guard lock(mu);
      current = conn;
    }
    if (current && current->usable()) return current;
    ASSIGN_OR_RETURN(std::shared_ptr<Connection> opened, open());
    {
      std::lock_guard lock(mu);
      // The swap leaves the old connection in `current`, which outlives this block, so its
      // reference is released only after `mu` is unlocked.
      std::swap(conn, current);
      conn = opened;
    }
    return opened;
  }

  std::shared_ptr<Connection> current() {
    std::lock_guard lock(mu);
    return conn;
  }

  Result<std::shared_ptr<Connection>> open() {
    auto fd = connector(uri);
    if (!fd) return fail(Error(ErrorKind::Io, kTransportError).with_cause(std::move(fd.error())));
    auto started = Connection::start(std::move(*fd), authority);
    if (!started) return fail(Error(ErrorKind::Io, kTransportError).with_cause(std::move(started.error())));
    return started;
  }
};

}  // namespace detail

namespace {

// "http://[::]:50051" -> "[::]:50051".
std::optional<std::string> authority_of(std::string_view uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  auto rest = uri.substr(scheme_end + 3);
  auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  return std::string(authority);
}

}  // namespace

CallBranch::CallBranch(std::shared_ptr<detail::Call> call, detail::Want want, std::optional<StreamItem>* out)
    : call_(std::move(call)), want_(want), out_(out) {}

bool CallBranch::poll(rt::detail::Waiter& w) {
  // A branch without a call completes at once, so a waiter cannot hang on it.
  if (!call_) {
    if (out_ != nullptr) out_->emplace(fail_status(Code::Cancelled, "call cancelled"));
    return true;
  }
  took_message_ = false;
  if (!call_->conn->poll(*call_->state, want_, out_, w, reading_)) return false;
  // True only if the output is filled, is no error and holds a message. It is recomputed on each
  // poll, and unregister passes it on to the connection.
  took_message_ = want_ == detail::Want::Message && out_ != nullptr && out_->has_value() &&
                  (*out_)->has_value() && (**out_)->has_value();
  return true;
}

void CallBranch::unregister(rt::detail::Waiter& w) {
  if (call_) call_->conn->unregister(*call_->state, w, reading_, took_message_);
}

bool CallBranch::watch(rt::detail::WatchedFd& fd) {
  return call_ && call_->conn->watch(fd, reading_);
}

Result<Channel> Channel::connect(std::string_view endpoint_uri, Connector connector) {
  auto authority = authority_of(endpoint_uri);
  if (!authority) {
    return fail(ErrorKind::InvalidInput, fmt::format("invalid endpoint URI \"{}\"", endpoint_uri));
  }
  auto state = std::make_shared<detail::ChannelState>();
  state->uri = std::string(endpoint_uri);
  state->authority = std::move(*authority);
  state->connector = std::move(connector);
  // Opens directly, without the locks, because no one else can see the state yet. A failure here
  // means no channel is returned.
  ASSIGN_OR_RETURN(state->conn, state->open());
  return Channel(std::move(state));
}

tolvane::Status Channel::ready() const {
  TRY(state_->connection());
  return {};
}

const std::string& Channel::authority() const {
  return state_->authority;
}

// Counts on the cached connection only and never opens one; calls still running on a replaced
// connection are left out.
size_t Channel::calls_in_progress() const {
  auto conn = state_->current();
  return conn ? conn->calls_in_progress() : 0;
}

CallResult<std::shared_ptr<detail::Call>> Channel::start_call(std::string_view path, std::string framed,
                                                              bool unary) const {
  for (int attempt = 0;; ++attempt) {
    auto conn = state_->connection();
    if (!conn) return fail_status(Code::Unknown, "Service was not ready: " + conn.error().chain());
    auto call = std::make_shared<detail::Call>();
    call->state->path = std::string(path);
    call->state->request = std::move(framed);
    call->state->unary = unary;
    auto submitted = (*conn)->submit(call->state);
    // The server closed the connection before the request reached it: once more, on a new connection.
    if (call->state->unsent && attempt == 0) {
      // The request was moved into the call's state, so it has to be taken back before the loop
      // can submit it again.
      framed = (*conn)->take_unsent(*call->state);
      continue;
    }
    TRY(submitted);
    // Set only after a successful submission; this is what makes the call's destructor cancel it.
    call->conn = std::move(*conn);
    return call;
  }
}

CallResult<std::string> Channel::unary(std::string_view path, std::string_view request) const {
  return unary_framed(path, frame_message(request));
}

CallResult<std::string> Channel::unary_framed(std::string_view path, std::string framed_request) const {
  for (int attempt = 0;; ++attempt) {
    ASSIGN_OR_RETURN(std::shared_ptr<detail::Call> call, start_call(path, std::move(framed_request), true));
    CallBranch ended(call, detail::Want::Final);
    rt::detail::wait_one(ended);
    // A server going away refuses the streams it will not serve; such a request was not processed, so
    // it goes out once more, on a new connection when the refusal came with a GOAWAY.
    if (attempt == 0) {
      // take_refused hands back the framed request, which was moved away by start_call. On the
      // second attempt this is skipped and the result is returned whatever it is.
      if (auto again = call->conn->take_refused(*call->state)) {
        framed_request = std::move(*again);
        continue;
      }
    }
    return call->conn->unary_result(*call->state);
  }
}

CallResult<ResponseStream> Channel::server_streaming(std::string_view path, std::string_view request) const {
  return server_streaming_framed(path, frame_message(request));
}

CallResult<ResponseStream> Channel::server_streaming_framed(std::string_view path,
                                                            std::string framed_request) const {
  ASSIGN_OR_RETURN(std::shared_ptr<detail::Call> call, start_call(path, std::move(framed_request), false));
  CallBranch headers(call, detail::Want::Headers);
  rt::detail::wait_one(headers);
  // On failure the local `call` goes out of scope on return, which cancels the stream.
  TRY(call->conn->headers_result(*call->state));
  return ResponseStream(std::move(call));
}

ResponseStream::ResponseStream(std::shared_ptr<detail::Call> call) : call_(std::move(call)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

StreamItem ResponseStream::message() {
  std::optional<StreamItem> out;
  CallBranch next = on_message(out);
  rt::detail::wait_one(next);
  // Relies on the finished wait having filled `out`; for a stream without a call, poll puts a
  // Cancelled status there.
  return std::move(*out);
}

// The branch keeps a pointer to `out`, so `out` must outlive it.
CallBranch ResponseStream::on_message(std::optional<StreamItem>& out) {
  return CallBranch(call_, detail::Want::Message, &out);
}

void ResponseStream::cancel() {
  if (call_) call_->conn->cancel(*call_->state, Status(Code::Cancelled, "call cancelled"));
}

}  // namespace tolvane::grpc
