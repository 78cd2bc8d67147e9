#include "grpc/channel.h"

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "grpc/framing.h"
#include "runtime/runtime.h"

namespace tolvane::grpc {

namespace detail {

// What one call has received so far. Guarded by its connection's mutex; the waiting caller is woken
// through `notify` after every change.
struct CallState {
  std::string request;  // framed
  size_t request_sent = 0;
  int32_t stream_id = -1;

  int http_status = 0;
  std::optional<std::string> grpc_status;
  std::string grpc_message;
  bool headers_ok = false;  // 200 response headers that did not end the stream
  bool stream_closed = false;
  bool reset_sent = false;
  MessageDecoder decoder;
  std::deque<std::string> messages;
  std::optional<Status> final;

  rt::Notify notify;
};

namespace {

const char* kTransportError = "transport error";

Status transport_status(std::string_view what) {
  return Status(Code::Unavailable, fmt::format("{}: {}", kTransportError, what));
}

Status reset_status(uint32_t error_code) {
  switch (error_code) {
    case NGHTTP2_REFUSED_STREAM:
      return Status(Code::Unavailable, "stream refused by the server");
    case NGHTTP2_CANCEL:
      return Status(Code::Cancelled, "stream cancelled by the server");
    default:
      return Status(Code::Internal,
                    fmt::format("stream reset by the server: {}", nghttp2_http2_strerror(error_code)));
  }
}

}  // namespace

class Connection {
 public:
  static Result<std::shared_ptr<Connection>> start(UniqueFd fd);
  ~Connection();

  bool usable() {
    std::lock_guard lock(mu_);
    return !dead_ && nghttp2_session_check_request_allowed(session_) != 0;
  }

  tl::expected<void, Status> submit(const std::shared_ptr<CallState>& call, std::string_view path,
                                    std::string_view authority);
  void cancel(CallState& call, Status status);

  // Waits (abortably) until `ready(call)` holds.
  template <class Pred>
  void wait(CallState& call, Pred ready) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (ready()) return;
      }
      call.notify.notified();
    }
  }

  std::mutex& mutex() { return mu_; }

 private:
  Connection(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}
  void run();
  void wake();
  void send_locked();
  void fail_locked(const Status& status);
  void finish_locked(CallState& call);
  void reset_locked(CallState& call);

  static CallState* call_of(nghttp2_session* session, int32_t stream_id) {
    return static_cast<CallState*>(nghttp2_session_get_stream_user_data(session, stream_id));
  }
  static ssize_t on_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* self);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self);
  static ssize_t read_request(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*);

  UniqueFd fd_;
  UniqueFd wake_;
  std::mutex mu_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, std::shared_ptr<CallState>> calls_;
  bool dead_ = false;
  bool stopping_ = false;
  int send_errno_ = 0;
  // The I/O thread is detached (the process-wide channel lives until _exit) and says when it has ended.
  struct Exit {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<Exit> exit_ = std::make_shared<Exit>();
  std::thread::id io_thread_;
  bool io_started_ = false;
};

Result<std::shared_ptr<Connection>> Connection::start(UniqueFd fd) {
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return fail(Error::from_errno(errno, "could not make the transport non-blocking"));
  }
  UniqueFd wake(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wake) return fail(Error::from_errno(errno, "could not create the connection's wake-up descriptor"));

  std::shared_ptr<Connection> conn(new Connection(std::move(fd), std::move(wake)));

  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return fail(ErrorKind::Internal, "out of memory");
  nghttp2_session_callbacks_set_send_callback(callbacks, &Connection::on_send);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
  int rv = nghttp2_session_client_new(&conn->session_, callbacks, conn.get());
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0)
    return fail(ErrorKind::Internal, fmt::format("HTTP/2 set-up failed: {}", nghttp2_strerror(rv)));

  // The client preface and our SETTINGS go out before the channel is handed back.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  {
    std::lock_guard lock(conn->mu_);
    rv = nghttp2_submit_settings(conn->session_, NGHTTP2_FLAG_NONE, settings, 1);
    if (rv == 0) rv = nghttp2_session_send(conn->session_);
    if (rv != 0) {
      std::string why = conn->send_errno_ != 0 ? std::strerror(conn->send_errno_) : nghttp2_strerror(rv);
      Error error(ErrorKind::Io, fmt::format("HTTP/2 handshake failed: {}", why));
      if (conn->send_errno_ != 0) error = std::move(error).with_os_code(conn->send_errno_);
      conn->dead_ = true;
      return fail(std::move(error));
    }
  }
  {
    // The thread's first step takes the lock, so it sees io_thread_ set.
    std::lock_guard lock(conn->mu_);
    std::thread io([raw = conn.get(), exit = conn->exit_] {
      raw->run();
      {
        std::lock_guard done(exit->mu);
        exit->done = true;
      }
      exit->cv.notify_all();
    });
    conn->io_thread_ = io.get_id();
    conn->io_started_ = true;
    io.detach();
  }
  return conn;
}

Connection::~Connection() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake();
  if (io_started_) {
    std::unique_lock lock(exit_->mu);
    exit_->cv.wait(lock, [&] { return exit_->done; });
  }
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void Connection::wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void Connection::send_locked() {
  if (dead_) return;
  int rv = nghttp2_session_send(session_);
  if (rv != 0) {
    fail_locked(transport_status(send_errno_ != 0 ? std::strerror(send_errno_) : nghttp2_strerror(rv)));
    wake();
    return;
  }
  // Whatever the socket did not take now goes out from the I/O thread once it is writable.
  if (nghttp2_session_want_write(session_) != 0 && std::this_thread::get_id() != io_thread_) wake();
}

void Connection::fail_locked(const Status& status) {
  dead_ = true;
  for (auto& [id, call] : calls_) {
    call->stream_closed = true;
    if (!call->final) call->final = status;
    call->notify.notify_one();
  }
}

void Connection::run() {
  std::vector<uint8_t> buf(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    {
      std::lock_guard lock(mu_);
      if (stopping_ || dead_) return;
      bool want_read = nghttp2_session_want_read(session_) != 0;
      bool want_write = nghttp2_session_want_write(session_) != 0;
      if (!want_read && !want_write) {
        // Both sides said goodbye (GOAWAY) and no stream is left.
        fail_locked(transport_status("connection closed"));
        return;
      }
      if (want_write) fds[0].events |= POLLOUT;
    }
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      std::lock_guard lock(mu_);
      fail_locked(transport_status(std::strerror(errno)));
      return;
    }
    if (fds[1].revents != 0) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_.get(), &count, sizeof count);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      ssize_t n = ::recv(fd_.get(), buf.data(), buf.size(), 0);
      if (n < 0 && errno == ENOTSOCK) n = ::read(fd_.get(), buf.data(), buf.size());
      std::lock_guard lock(mu_);
      if (n > 0) {
        ssize_t rv = nghttp2_session_mem_recv(session_, buf.data(), static_cast<size_t>(n));
        if (rv < 0) {
          // nghttp2 has queued a GOAWAY; try to tell the server before giving up.
          nghttp2_session_send(session_);
          fail_locked(transport_status(fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(int(rv)))));
          return;
        }
        send_locked();
      } else if (n == 0) {
        fail_locked(transport_status("connection closed by the server"));
        return;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        fail_locked(transport_status(std::strerror(errno)));
        return;
      }
    }
    if ((fds[0].revents & POLLOUT) != 0) {
      std::lock_guard lock(mu_);
      send_locked();
    }
  }
}

tl::expected<void, Status> Connection::submit(const std::shared_ptr<CallState>& call, std::string_view path,
                                              std::string_view authority) {
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  nghttp2_nv headers[] = {
      nv(":method", "POST"),
      nv(":scheme", "http"),
      nv(":path", path),
      nv(":authority", authority),
      nv("content-type", "application/grpc"),
      nv("te", "trailers"),
  };
  nghttp2_data_provider body;
  body.source.ptr = call.get();
  body.read_callback = &Connection::read_request;

  std::lock_guard lock(mu_);
  if (dead_) return tl::unexpected(transport_status("connection closed"));
  int32_t id = nghttp2_submit_request(session_, nullptr, headers, std::size(headers), &body, call.get());
  if (id < 0) return tl::unexpected(transport_status(nghttp2_strerror(id)));
  call->stream_id = id;
  calls_[id] = call;
  send_locked();
  return {};
}

void Connection::cancel(CallState& call, Status status) {
  std::lock_guard lock(mu_);
  if (!call.final) call.final = std::move(status);
  reset_locked(call);
  call.notify.notify_one();
}

void Connection::reset_locked(CallState& call) {
  if (dead_ || call.stream_closed || call.reset_sent || call.stream_id < 0) return;
  call.reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
  send_locked();
}

void Connection::finish_locked(CallState& call) {
  if (call.final) return;
  Status status;
  if (call.grpc_status) {
    auto code = parse_code(*call.grpc_status);
    status = Status(code.value_or(Code::Unknown), tolvane::percent_decode(call.grpc_message));
  } else if (call.http_status != 200) {
    status =
        Status(code_for_http_status(call.http_status),
               fmt::format("grpc-status header missing, mapped from HTTP status code {}", call.http_status));
  } else {
    status = Status(Code::Unknown, "the response ended without a grpc-status");
  }
  if (status.ok() && !call.decoder.at_boundary()) {
    status = Status(Code::Internal, "the response ended inside a message");
  }
  call.final = std::move(status);
  call.notify.notify_one();
}

ssize_t Connection::on_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* self) {
  auto* conn = static_cast<Connection*>(self);
  ssize_t n = ::send(conn->fd_.get(), data, length, MSG_NOSIGNAL);
  if (n < 0 && errno == ENOTSOCK) n = ::write(conn->fd_.get(), data, length);
  if (n >= 0) return n;
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return NGHTTP2_ERR_WOULDBLOCK;
  conn->send_errno_ = errno;
  return NGHTTP2_ERR_CALLBACK_FAILURE;
}

ssize_t Connection::read_request(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                 nghttp2_data_source* source, void*) {
  auto* call = static_cast<CallState*>(source->ptr);
  size_t n = std::min(length, call->request.size() - call->request_sent);
  std::memcpy(buf, call->request.data() + call->request_sent, n);
  call->request_sent += n;
  if (call->request_sent == call->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                          size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = call_of(session, frame->hd.stream_id);
  if (call == nullptr) return 0;
  std::string_view key(reinterpret_cast<const char*>(name), namelen);
  std::string_view val(reinterpret_cast<const char*>(value), valuelen);
  if (key == ":status") {
    int code = 0;
    for (char c : val)
      code = (c >= '0' && c <= '9') ? code * 10 + (c - '0') : -1000;
    call->http_status = code;
  } else if (key == "grpc-status") {
    call->grpc_status = std::string(val);
  } else if (key == "grpc-message") {
    call->grpc_message = std::string(val);
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* conn = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  CallState* call = call_of(session, frame->hd.stream_id);
  if (call == nullptr) return 0;
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    if (call->http_status >= 100 && call->http_status < 200) return 0;  // informational; more follow
    if (!end_stream) {
      if (call->http_status == 200) {
        call->headers_ok = true;
        call->notify.notify_one();
      } else if (!call->grpc_status) {
        // Not a gRPC answer: end the call at once and drop the rest of the response.
        conn->finish_locked(*call);
        conn->reset_locked(*call);
      }
      return 0;
    }
  }
  if (end_stream) conn->finish_locked(*call);
  return 0;
}

int Connection::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                              size_t len, void* self) {
  auto* conn = static_cast<Connection*>(self);
  CallState* call = call_of(session, stream_id);
  if (call == nullptr || call->final) return 0;
  size_t before = call->messages.size();
  auto refused =
      call->decoder.feed(std::string_view(reinterpret_cast<const char*>(data), len), call->messages);
  if (refused) {
    call->final = std::move(*refused);
    conn->reset_locked(*call);
    call->notify.notify_one();
  } else if (call->messages.size() != before) {
    call->notify.notify_one();
  }
  return 0;
}

int Connection::on_stream_close(nghttp2_session* session, int32_t stream_id, uint32_t error_code,
                                void* self) {
  auto* conn = static_cast<Connection*>(self);
  CallState* call = call_of(session, stream_id);
  if (call == nullptr) return 0;
  call->stream_closed = true;
  if (!call->final) {
    call->final = error_code == NGHTTP2_NO_ERROR ? Status(Code::Internal, "stream closed without a status")
                                                 : reset_status(error_code);
  }
  call->notify.notify_one();
  conn->calls_.erase(stream_id);
  return 0;
}

// A call in progress: its connection and what it received. Ending the call early resets its stream.
struct Call {
  std::shared_ptr<Connection> conn;
  std::shared_ptr<CallState> state = std::make_shared<CallState>();

  ~Call() {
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

  Result<std::shared_ptr<Connection>> connection() {
    std::shared_ptr<Connection> cached;
    {
      std::lock_guard lock(mu);
      cached = conn;
    }
    if (cached && cached->usable()) return cached;
    cached.reset();
    auto guard = connecting.lock();
    std::shared_ptr<Connection> current;
    {
      std::lock_guard lock(mu);
      current = conn;
    }
    if (current && current->usable()) return current;
    auto opened = open();
    if (!opened) return opened;
    {
      std::lock_guard lock(mu);
      std::swap(conn, current);
      conn = *opened;
    }
    current.reset();  // a dead connection's thread has ended; joining it is quick
    return opened;
  }

  Result<std::shared_ptr<Connection>> open() {
    auto fd = connector(uri);
    if (!fd) return fail(Error(ErrorKind::Io, kTransportError).with_cause(std::move(fd.error())));
    auto started = Connection::start(std::move(*fd));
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

Result<Channel> Channel::connect(std::string_view endpoint_uri, Connector connector) {
  auto authority = authority_of(endpoint_uri);
  if (!authority) {
    return fail(ErrorKind::InvalidInput, fmt::format("invalid endpoint URI \"{}\"", endpoint_uri));
  }
  auto state = std::make_shared<detail::ChannelState>();
  state->uri = std::string(endpoint_uri);
  state->authority = std::move(*authority);
  state->connector = std::move(connector);
  auto conn = state->open();
  if (!conn) return fail(std::move(conn.error()));
  state->conn = std::move(*conn);
  return Channel(std::move(state));
}

tolvane::Status Channel::ready() const {
  auto conn = state_->connection();
  if (!conn) return fail(std::move(conn.error()));
  return {};
}

const std::string& Channel::authority() const {
  return state_->authority;
}

CallResult<std::shared_ptr<detail::Call>> Channel::start_call(std::string_view path,
                                                              std::string_view request) const {
  auto conn = state_->connection();
  if (!conn) return fail_status(Code::Unknown, "Service was not ready: " + conn.error().chain());
  auto call = std::make_shared<detail::Call>();
  call->state->request = frame_message(request);
  auto submitted = (*conn)->submit(call->state, path, state_->authority);
  if (!submitted) return tl::unexpected(std::move(submitted.error()));
  call->conn = std::move(*conn);
  return call;
}

CallResult<std::string> Channel::unary(std::string_view path, std::string_view request) const {
  auto call = start_call(path, request);
  if (!call) return tl::unexpected(std::move(call.error()));
  auto& state = *(*call)->state;
  (*call)->conn->wait(state, [&] { return state.final.has_value(); });
  std::lock_guard lock((*call)->conn->mutex());
  if (!state.final->ok()) return tl::unexpected(*state.final);
  if (state.messages.empty()) return fail_status(Code::Internal, "Missing response message.");
  return std::move(state.messages.front());
}

CallResult<ResponseStream> Channel::server_streaming(std::string_view path, std::string_view request) const {
  auto call = start_call(path, request);
  if (!call) return tl::unexpected(std::move(call.error()));
  auto& state = *(*call)->state;
  (*call)->conn->wait(state, [&] { return state.headers_ok || state.final.has_value(); });
  {
    std::lock_guard lock((*call)->conn->mutex());
    if (!state.headers_ok && !state.final->ok()) return tl::unexpected(*state.final);
  }
  return ResponseStream(std::move(*call));
}

ResponseStream::ResponseStream(std::shared_ptr<detail::Call> call) : call_(std::move(call)) {}
ResponseStream::ResponseStream(ResponseStream&&) noexcept = default;
ResponseStream& ResponseStream::operator=(ResponseStream&&) noexcept = default;
ResponseStream::~ResponseStream() = default;

CallResult<std::optional<std::string>> ResponseStream::message() {
  if (!call_) return fail_status(Code::Cancelled, "call cancelled");
  auto& state = *call_->state;
  call_->conn->wait(state, [&] { return !state.messages.empty() || state.final.has_value(); });
  std::lock_guard lock(call_->conn->mutex());
  if (!state.messages.empty()) {
    std::string message = std::move(state.messages.front());
    state.messages.pop_front();
    return std::optional<std::string>(std::move(message));
  }
  if (state.final->ok()) return std::optional<std::string>();
  return tl::unexpected(*state.final);
}

void ResponseStream::cancel() {
  if (call_) call_->conn->cancel(*call_->state, Status(Code::Cancelled, "call cancelled"));
}

}  // namespace tolvane::grpc
