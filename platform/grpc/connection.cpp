#include "grpc/connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/strings.h"

namespace tolvane::grpc::detail {

namespace {

// The connection window is given back as data arrives; only stream windows hold a slow reader back.
constexpr int32_t kConnectionWindow = 16 * 1024 * 1024;
constexpr size_t kReadBuffer = 256 * 1024;
// How long the thread that starts reading for a call first waits in recv itself before it falls back to
// a wait that other events can interrupt (abort, deadline, a select's other branches). Most replies come
// sooner, and then cost no poll.
constexpr std::chrono::microseconds kDirectRead{2000};
// The longest a reader goes on reading while data keeps coming before it hands back to its wait, which
// then looks at its deadline, an abort and a select's other branches, and reads on: a peer that floods the
// connection cannot keep a call past its deadline.
constexpr std::chrono::milliseconds kReadSlice{2};
// The most header bytes a call takes in, over all its header blocks, each field counted as HPACK does
// (name, value and 32): grpc-core's hard limit. An agent's longest error text fits many times over; past
// it the call ends, so a peer cannot make a call keep more (a small HPACK block can expand to hundreds of
// megabytes of fields).
constexpr size_t kMaxHeaderBytes = 16 * 1024;
// A connection nobody has read for this long is checked before a call goes out on it, so that a server
// that closed it meanwhile is seen before the call is sent. A connection read more recently is used as
// is: a request the closed transport does not take goes out again on a new connection.
constexpr std::chrono::milliseconds kIdleCheck{100};
// How long the reading stays reserved to a stream's reader that took a message (see unregister): long
// enough for its task to handle even a large batch and come back (another thread that read it meanwhile
// would hand the batch over cold, from another core and another allocator arena), short enough that no
// other call notices.
constexpr std::chrono::milliseconds kReaderGrace{5};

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

// Fields that belong to HTTP/2 and gRPC framing rather than to the application: not metadata.
bool is_transport_field(std::string_view name) {
  return name.starts_with(':') || name.starts_with("grpc-") || name == "content-type" || name == "te" ||
         name == "user-agent";
}

nghttp2_nv header(std::string_view name, std::string_view value) {
  return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                    NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::start(UniqueFd fd, std::string authority) {
  // A socket stays blocking, with a receive timeout, so that a reader can wait in recv itself; every
  // other read and write passes MSG_DONTWAIT. Anything else is made non-blocking.
  int type = 0;
  socklen_t type_size = sizeof type;
  const bool socket = ::getsockopt(fd.get(), SOL_SOCKET, SO_TYPE, &type, &type_size) == 0;
  timeval direct{0, static_cast<suseconds_t>(kDirectRead.count())};
  const bool can_wait =
      socket && ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &direct, sizeof direct) == 0;
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, can_wait ? flags & ~O_NONBLOCK : flags | O_NONBLOCK) < 0) {
    return fail(Error::from_errno(errno, "could not set up the transport's blocking mode"));
  }
  std::shared_ptr<Connection> conn(new Connection(std::move(fd), std::move(authority)));
  conn->is_socket_ = socket;
  conn->can_wait_in_recv_ = can_wait;
  conn->in_.resize(kReadBuffer);
  // Without the timer a reader's reading is simply never reserved.
  conn->grace_timer_.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));

  nghttp2_session_callbacks* made_callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&made_callbacks) != 0) return fail(ErrorKind::Internal, "out of memory");
  const UniqueHandle<nghttp2_session_callbacks, nghttp2_session_callbacks_del> callbacks(made_callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &Connection::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &Connection::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &Connection::on_frame_recv);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks.get(),
                                                               &Connection::on_invalid_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &Connection::on_data_chunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &Connection::on_stream_close);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks.get(), &Connection::on_frame_send);
  nghttp2_option* made_option = nullptr;
  if (nghttp2_option_new(&made_option) != 0) return fail(ErrorKind::Internal, "out of memory");
  const UniqueHandle<nghttp2_option, nghttp2_option_del> option(made_option);
  // Window is given back as the caller takes messages, not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(option.get(), 1);
  nghttp2_session* session = nullptr;
  int rv = nghttp2_session_client_new2(&session, callbacks.get(), conn.get(), option.get());
  if (rv != 0) {
    return fail(ErrorKind::Internal, fmt::format("HTTP/2 set-up failed: {}", nghttp2_strerror(rv)));
  }
  conn->session_.reset(session);

  // The client preface and our SETTINGS go out before the channel is handed back.
  nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
                                       {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow}};
  std::lock_guard lock(conn->mu_);
  rv = nghttp2_submit_settings(conn->session_.get(), NGHTTP2_FLAG_NONE, settings, std::size(settings));
  if (rv == 0)
    rv = nghttp2_session_set_local_window_size(conn->session_.get(), NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  if (rv != 0) {
    return fail(ErrorKind::Internal, fmt::format("HTTP/2 set-up failed: {}", nghttp2_strerror(rv)));
  }
  conn->flush_locked(nullptr);
  if (conn->dead_ || conn->write_failed_) {
    const int code = conn->write_errno_;
    Error error(ErrorKind::Io, fmt::format("HTTP/2 handshake failed: {}",
                                           code != 0 ? std::strerror(code) : "the transport took no bytes"));
    if (code != 0) error = std::move(error).with_os_code(code);
    return fail(std::move(error));
  }
  return conn;
}

Connection::~Connection() = default;

bool Connection::usable() {
  std::unique_lock lock(mu_);
  if (!dead_ && reader_ == nullptr && !checking_ && !reserved_for_another_locked(nullptr) &&
      std::chrono::steady_clock::now() - last_read_ >= kIdleCheck) {
    checking_ = true;
    read_locked(lock, nullptr, Want::Final);
    checking_ = false;
    pass_on_locked();
  }
  return !dead_ && !write_failed_ && nghttp2_session_check_request_allowed(session_.get()) != 0;
}

CallResult<void> Connection::submit(const std::shared_ptr<CallState>& call) {
  std::lock_guard lock(mu_);
  if (dead_ || write_failed_) {
    call->unsent = true;
    return tl::unexpected(transport_status("connection closed"));
  }
  const uint64_t written = bytes_written_;
  pending_.push_back(call);
  submit_pending_locked();
  flush_locked(nullptr);
  // Nothing at all went out: the server closed the connection before the request reached it.
  if (call->submitted && write_failed_ && bytes_written_ == written) call->unsent = true;
  return {};
}

std::string Connection::take_unsent(CallState& call) {
  std::lock_guard lock(mu_);
  if (call.submitted && !dead_) {
    nghttp2_session_set_stream_user_data(session_.get(), call.stream_id, nullptr);
    calls_.erase(call.stream_id);
  }
  call.request_sent = 0;
  return std::exchange(call.request, std::string());
}

void Connection::cancel(CallState& call, Status status) {
  std::lock_guard lock(mu_);
  if (!call.final) call.final = std::move(status);
  call.messages.clear();
  call.owed.clear();
  if (!call.submitted) {
    // Never sent: nothing of it stays behind.
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const auto& p) { return p.get() == &call; });
    if (it != pending_.end()) pending_.erase(it);
    return;
  }
  reset_locked(call);
  flush_locked(nullptr);
}

std::optional<std::string> Connection::take_refused(CallState& call) {
  std::lock_guard lock(mu_);
  if (!call.refused) return std::nullopt;
  call.request_sent = 0;
  return std::exchange(call.request, std::string());
}

CallResult<std::string> Connection::unary_result(CallState& call) {
  std::lock_guard lock(mu_);
  if (!call.final->ok()) return tl::unexpected(*call.final);
  if (call.messages.empty()) return fail_status(Code::Internal, "Missing response message.");
  return std::move(call.messages.front());
}

CallResult<void> Connection::headers_result(CallState& call) {
  std::lock_guard lock(mu_);
  if (!call.headers_ok && !call.final->ok()) return tl::unexpected(*call.final);
  return {};
}

size_t Connection::calls_in_progress() {
  std::lock_guard lock(mu_);
  return calls_.size() + pending_.size();
}

bool Connection::ready(const CallState& call, Want want) {
  switch (want) {
    case Want::Final:
      return call.final.has_value();
    case Want::Headers:
      return call.headers_ok || call.final.has_value();
    case Want::Message:
      return !call.messages.empty() || call.final.has_value();
  }
  return true;
}

void Connection::take_locked(CallState& call, Want want, std::optional<StreamItem>* out) {
  if (want != Want::Message || out == nullptr) return;
  if (call.messages.empty()) {
    if (call.final->ok()) {
      out->emplace(std::optional<std::string>());
    } else {
      out->emplace(tl::unexpect, *call.final);
    }
    return;
  }
  out->emplace(std::optional<std::string>(std::move(call.messages.front())));
  call.messages.pop_front();
  give_back_locked(call, call.owed.front());
  call.owed.pop_front();
  if (call.messages.empty()) release_partial_locked(call);
  flush_locked(nullptr);
}

bool Connection::poll(CallState& call, Want want, std::optional<StreamItem>* out, Waiter& w, bool& reading) {
  std::unique_lock lock(mu_);
  // A stream's reader back from handling its last message takes its reading up again.
  const bool back = reserved_ == &w;
  if (back) {
    reserved_ = nullptr;
    reader_ = &w;
    reader_watches_out_ = false;
  }
  if (ready(call, want)) {
    if (reader_ != &w && want == Want::Message && !call.messages.empty() && !in_read_ && !checking_ &&
        !reserved_for_another_locked(&w)) {
      // This stream's messages were read by another thread while this one handled the last: the data
      // that comes is this stream's, so this thread reads it from now on. A reader between two reads is
      // woken once to stop watching the socket.
      if (reader_ != nullptr) reader_->wake();
      reader_ = &w;
      reader_watches_out_ = false;
    }
    // A reader that works through messages already queued still reads the socket once it has gone a
    // grace unread: the other calls' data behind them does not wait for the end of the queue.
    if (reader_ == &w && std::chrono::steady_clock::now() - last_read_ >= kReaderGrace) {
      in_read_ = true;
      read_locked(lock, nullptr, want);
      in_read_ = false;
      handoff_ = nullptr;
    }
    take_locked(call, want, out);
    reading = reader_ == &w;
    sync_grace_timer_locked();
    return true;
  }
  bool first = back;
  if (reader_ == nullptr && !checking_ && !dead_ && !reserved_for_another_locked(&w)) {
    // Becomes the reader, and reads at once, waiting in recv for a while: a reply that comes soon
    // costs no poll. Later passes read what the watched socket has.
    reader_ = &w;
    reader_watches_out_ = false;
    first = true;
  }
  bool more = false;
  if (reader_ == &w) {
    stop_waiting_locked(call, w);
    handoff_ = nullptr;
    in_read_ = true;
    more = read_locked(lock, &call, want, first);
    in_read_ = false;
    // What came was another stream's message and nothing for this call: that stream's wait, woken for
    // it anyway, reads from now on. So each stream's messages go from the socket to the thread that
    // waits for them, with no other thread in between, whichever stream's wait began reading.
    if (reader_ == &w && handoff_ != nullptr && !ready(call, want)) hand_reading_to_locked(*handoff_);
    handoff_ = nullptr;
  }
  // The wait looks at its deadline and the rest, then comes straight back to read on.
  if (more && reader_ == &w) w.wake();
  const bool done = ready(call, want);
  if (done) {
    take_locked(call, want, out);
  } else if (reader_ != &w && call.waiter != &w) {
    call.waiter = &w;
    call.waiter_want = want;
    waiting_.push_back(&w);
  }
  reading = reader_ == &w;
  sync_grace_timer_locked();
  return done;
}

void Connection::unregister(CallState& call, Waiter& w, bool& reading, bool coming_back) {
  std::lock_guard lock(mu_);
  stop_waiting_locked(call, w);
  reading = false;
  if (reserved_ == &w) reserved_ = nullptr;  // it left again without coming back for its stream
  if (reader_ == &w) {
    reader_ = nullptr;
    reader_watches_out_ = false;
    // A stream's reader that took a message waits for the next one as soon as it has handled it, and
    // then reads on: for a grace the reading stays reserved to it and nobody is woken. The grace timer,
    // not the reader, ends the reservation: whatever its thread does meanwhile, the others take the
    // reading over once the grace is out.
    if (coming_back && grace_timer_) {
      reserved_ = &w;
      reserved_until_ = std::chrono::steady_clock::now() + kReaderGrace;
    }
  }
  // A wait that was handed the reading but ended before it took it up passes it on here too.
  pass_on_locked();
  sync_grace_timer_locked();
}

bool Connection::reserved_for_another_locked(const Waiter* w) {
  if (reserved_ == nullptr || reserved_ == w) return false;
  if (std::chrono::steady_clock::now() < reserved_until_) return true;
  reserved_ = nullptr;  // out of grace: the reading is free
  return false;
}

void Connection::sync_grace_timer_locked() {
  if (!grace_timer_) return;
  const auto now = std::chrono::steady_clock::now();
  const bool fired = timer_armed_ && timer_due_ <= now;
  if (reserved_ != nullptr && !waiting_.empty()) {
    // Rearmed only once it has fired: a reservation taken again meanwhile is looked at when it does.
    if ((!timer_armed_ || fired) && !arm_grace_timer_locked(reserved_until_)) {
      // Nothing would end the reservation: there is none.
      reserved_ = nullptr;
      pass_on_locked();
    }
  } else if (fired) {
    arm_grace_timer_locked(std::nullopt);
  }
}

bool Connection::arm_grace_timer_locked(std::optional<std::chrono::steady_clock::time_point> due) {
  itimerspec spec{};
  if (due) {
    // Zero would disarm it: one nanosecond after the clock's origin is as good.
    const int64_t ns = std::max<int64_t>(
        1, std::chrono::duration_cast<std::chrono::nanoseconds>(due->time_since_epoch()).count());
    spec.it_value = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  }
  if (::timerfd_settime(grace_timer_.get(), due ? TFD_TIMER_ABSTIME : 0, &spec, nullptr) != 0) return false;
  timer_armed_ = due.has_value();
  if (due) timer_due_ = *due;
  return true;
}

void Connection::hand_reading_to_locked(Waiter& next) {
  // The wait must still wait for a stream here: the socket was read with the lock let go, so it may
  // have taken its message and ended, or be waiting again, meanwhile.
  for (auto& [id, waiting] : calls_) {
    if (waiting->waiter != &next || waiting->waiter_want != Want::Message) continue;
    reader_ = &next;
    reader_watches_out_ = false;
    // Taken already: it waits for the next one, and now has to read for it.
    if (waiting->messages.empty()) next.wake();
    return;
  }
}

void Connection::pass_on_locked() {
  if (reader_ == nullptr && !checking_ && !waiting_.empty() &&
      !reserved_for_another_locked(waiting_.front())) {
    waiting_.front()->wake();
  }
}

bool Connection::watch(rt::detail::WatchedFd& fd, bool reading) {
  std::lock_guard lock(mu_);
  if (dead_) return false;
  if (!reading) {
    // A wait that does not read learns from the grace timer that a reservation has run out.
    if (!grace_timer_) return false;
    fd.fd = grace_timer_.get();
    fd.events = POLLIN;
    return true;
  }
  // The reader watches the socket itself: nothing is reserved that the timer would have to end.
  if (timer_armed_ && reserved_ == nullptr) arm_grace_timer_locked(std::nullopt);
  fd.fd = fd_.get();
  fd.events = POLLIN;
  reader_watches_out_ = out_written_ != out_.size();
  if (reader_watches_out_) fd.events |= POLLOUT;
  return true;
}

void Connection::stop_waiting_locked(CallState& call, Waiter& w) {
  if (call.waiter != &w) return;
  call.waiter = nullptr;
  auto it = std::find(waiting_.begin(), waiting_.end(), &w);
  if (it != waiting_.end()) waiting_.erase(it);
}

// Reads whatever the socket holds until `target` is ready (when given), for up to about kReadSlice once
// data has come. Without `wait` it never blocks; with it, recv may wait up to kDirectRead at a time, for
// about as long, while nothing is left to write.
bool Connection::read_locked(std::unique_lock<std::mutex>& lock, const CallState* target, Want want,
                             bool wait) {
  using std::chrono::steady_clock;
  const steady_clock::time_point wait_until =
      wait && can_wait_in_recv_ ? steady_clock::now() + kDirectRead : steady_clock::time_point();
  steady_clock::time_point slice_end = steady_clock::time_point::max();  // set by the first bytes
  bool looked = false;  // a recv that could wait went without waiting first
  for (;;) {
    flush_locked(reader_);
    if (dead_ || (target != nullptr && ready(*target, want))) return false;
    if (last_read_ >= slice_end) return true;
    bool block = wait && can_wait_in_recv_ && !write_failed_ && out_written_ == out_.size() &&
                 steady_clock::now() < wait_until;
    if (block && timer_armed_) {
      // The grace timer must not wake the others while the reader waits in recv: it goes once the socket
      // proves empty, so a reader that finds data pays nothing for it.
      if (!looked) {
        looked = true;
        block = false;
      } else {
        arm_grace_timer_locked(std::nullopt);
      }
    }
    lock.unlock();
    ssize_t n = is_socket_ ? ::recv(fd_.get(), in_.data(), in_.size(), block ? 0 : MSG_DONTWAIT)
                           : ::read(fd_.get(), in_.data(), in_.size());
    const int error = errno;
    lock.lock();
    last_read_ = steady_clock::now();
    if (n > 0) {
      if (slice_end == steady_clock::time_point::max()) slice_end = last_read_ + kReadSlice;
      ssize_t rv = nghttp2_session_mem_recv(session_.get(), in_.data(), static_cast<size_t>(n));
      if (rv < 0) {
        // nghttp2 has queued a GOAWAY; try to tell the server before giving up.
        flush_locked(reader_);
        fail_locked(transport_status(fmt::format("HTTP/2 protocol error: {}", nghttp2_strerror(int(rv)))));
        return false;
      }
      if (end_if_over_locked()) return false;
      continue;
    }
    if (n == 0) {
      fail_locked(transport_status("connection closed by the server"));
      return false;
    }
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // After a failed write nothing more will come that the calls could use.
      if (write_failed_) {
        fail_locked(write_failure());
        return false;
      }
      if (looked && last_read_ < wait_until) continue;  // it looked: now it waits in recv
      return false;
    }
    if (error == EINTR) continue;
    fail_locked(transport_status(std::strerror(error)));
    return false;
  }
}

void Connection::flush_locked(const Waiter* self) {
  write_locked(self);
  // A GOAWAY that ends the session has just gone out.
  end_if_over_locked();
}

// Over when nghttp2 wants neither to read nor to write: both sides said goodbye (GOAWAY) and no stream is
// left, or nghttp2 ended the session after a protocol error of the server (PUSH_PROMISE while push is
// off, DATA on stream 0, a frame above the maximum size, a window overflow). Nothing more will come for
// the calls on it, whether or not the server closes its end: they fail now, and the next call opens a new
// connection.
bool Connection::end_if_over_locked() {
  if (dead_ || nghttp2_session_want_read(session_.get()) != 0 ||
      nghttp2_session_want_write(session_.get()) != 0) {
    return false;
  }
  fail_locked(transport_status(goaway_sent_.empty() ? std::string("connection closed")
                                                    : "HTTP/2 protocol error: " + goaway_sent_));
  return true;
}

// Writes what nghttp2 has queued, as far as the socket takes it, in as few writes as possible.
void Connection::write_locked(const Waiter* self) {
  while (!dead_ && !write_failed_) {
    if (out_written_ == out_.size()) {
      out_.clear();
      out_written_ = 0;
      for (;;) {
        const uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_.get(), &data);
        if (n < 0) {
          fail_locked(transport_status(fmt::format("HTTP/2 error: {}", nghttp2_strerror(int(n)))));
          return;
        }
        if (n == 0) break;
        out_.append(reinterpret_cast<const char*>(data), static_cast<size_t>(n));
      }
      if (out_.empty()) return;
    }
    const char* data = out_.data() + out_written_;
    const size_t size = out_.size() - out_written_;
    ssize_t n = is_socket_ ? ::send(fd_.get(), data, size, MSG_NOSIGNAL | MSG_DONTWAIT)
                           : ::write(fd_.get(), data, size);
    if (n > 0) {
      out_written_ += static_cast<size_t>(n);
      bytes_written_ += static_cast<uint64_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The reader watches for room once it knows there is something to write.
      if (reader_ != nullptr && reader_ != self && !reader_watches_out_) reader_->wake();
      return;
    }
    // The server may have answered and closed before taking what we owe it (a SETTINGS or PING
    // acknowledgement): its answers are still to be read, so the calls end only when the reading does.
    write_errno_ = n < 0 ? errno : 0;
    write_failed_ = true;
    out_.clear();
    out_written_ = 0;
    if (reader_ != nullptr) {
      if (reader_ != self) reader_->wake();
    } else if (!checking_ && !waiting_.empty()) {
      waiting_.front()->wake();
    }
    return;
  }
}

Status Connection::write_failure() const {
  return transport_status(write_errno_ != 0 ? std::strerror(write_errno_) : "the transport took no bytes");
}

void Connection::fail_locked(const Status& status) {
  if (dead_) return;
  dead_ = true;
  for (auto& [id, call] : calls_) {
    call->stream_closed = true;
    if (!call->final) call->final = status;
    wake(*call);
  }
  for (auto& call : pending_) {
    if (!call->final) call->final = status;
    wake(*call);
  }
  // The session is not used again; the calls' states live on in their owners.
  calls_.clear();
  pending_.clear();
}

void Connection::submit_pending_locked() {
  while (!pending_.empty() && !dead_) {
    if (nghttp2_session_check_request_allowed(session_.get()) == 0) {
      // The server is going away (GOAWAY): these were never sent, so they fail as unsent.
      for (auto& call : pending_) {
        if (!call->final) call->final = transport_status("the server is closing the connection");
        call->refused = true;
        wake(*call);
      }
      pending_.clear();
      return;
    }
    const uint32_t most =
        nghttp2_session_get_remote_settings(session_.get(), NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
    if (calls_.size() >= most) return;
    std::shared_ptr<CallState> call = std::move(pending_.front());
    pending_.pop_front();
    submit_locked(call);
  }
}

void Connection::submit_locked(const std::shared_ptr<CallState>& call) {
  nghttp2_nv headers[] = {
      header(":method", "POST"),
      header(":scheme", "http"),
      header(":path", call->path),
      header(":authority", authority_),
      header("content-type", "application/grpc"),
      header("te", "trailers"),
  };
  nghttp2_data_provider body;
  body.source.ptr = call.get();
  body.read_callback = &Connection::read_request;
  int32_t id =
      nghttp2_submit_request(session_.get(), nullptr, headers, std::size(headers), &body, call.get());
  if (id < 0) {
    call->final = transport_status(nghttp2_strerror(id));
    wake(*call);
    return;
  }
  call->stream_id = id;
  call->submitted = true;
  calls_[id] = call;
}

void Connection::reset_locked(CallState& call) {
  if (dead_ || call.stream_closed || call.reset_sent || !call.submitted) return;
  call.reset_sent = true;
  nghttp2_submit_rst_stream(session_.get(), NGHTTP2_FLAG_NONE, call.stream_id, NGHTTP2_CANCEL);
}

// Ends the call at once with `status` and resets its stream; what it received is kept.
void Connection::end_locked(CallState& call, Status status) {
  if (!call.final) call.final = std::move(status);
  reset_locked(call);
  wake(call);
}

void Connection::give_back_locked(CallState& call, size_t n) {
  if (n == 0 || call.stream_closed || dead_) return;
  nghttp2_session_consume_stream(session_.get(), call.stream_id, n);
}

// With no message queued, the frame being received is what the caller waits for: its bytes go back to
// the window as they come, so that a message larger than the window can complete.
void Connection::release_partial_locked(CallState& call) {
  const size_t partial = call.decoder.partial_bytes();
  if (partial > call.partial_released) {
    give_back_locked(call, partial - call.partial_released);
    call.partial_released = partial;
  }
}

void Connection::finish_locked(CallState& call) {
  if (call.final) return;
  Status status;
  std::string details;
  if (call.grpc_details) {
    if (auto decoded = decode_base64(*call.grpc_details)) {
      details = std::move(*decoded);
    } else {
      call.metadata.emplace_back("grpc-status-details-bin", *call.grpc_details);
    }
  }
  if (call.grpc_status) {
    auto code = parse_code(*call.grpc_status);
    status = Status(code.value_or(Code::Unknown), tolvane::percent_decode(call.grpc_message),
                    std::move(details), std::move(call.metadata));
  } else if (call.http_status != 200) {
    status =
        Status(code_for_http_status(call.http_status),
               fmt::format("grpc-status header missing, mapped from HTTP status code {}", call.http_status),
               std::move(details), std::move(call.metadata));
  } else {
    status = Status(Code::Unknown, "the response ended without a grpc-status", std::move(details),
                    std::move(call.metadata));
  }
  if (status.ok() && !call.decoder.at_boundary()) {
    status = Status(Code::Internal, "the response ended inside a message");
  }
  call.final = std::move(status);
  wake(call);
}

ssize_t Connection::read_request(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                                 nghttp2_data_source* source, void*) {
  auto* call = static_cast<CallState*>(source->ptr);
  size_t n = std::min(length, call->request.size() - call->request_sent);
  std::memcpy(buf, call->request.data() + call->request_sent, n);
  call->request_sent += n;
  // The request is kept until the call ends: one the transport did not take goes out again.
  if (call->request_sent == call->request.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

int Connection::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void*) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  if (CallState* call = call_of(session, frame->hd.stream_id)) call->metadata.clear();
  return 0;
}

int Connection::on_header(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name,
                          size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  CallState* call = call_of(session, frame->hd.stream_id);
  if (call == nullptr || call->final) return 0;
  call->header_bytes += namelen + valuelen + 32;
  if (call->header_bytes > kMaxHeaderBytes) {
    // Nothing of the headers is kept. nghttp2 resets the stream and passes the rest of the block by.
    call->metadata.clear();
    call->grpc_message.clear();
    call->grpc_details.reset();
    call->reset_sent = true;
    static_cast<Connection*>(self)->end_locked(
        *call,
        Status(Code::ResourceExhausted, fmt::format("Received header fields larger than max ({} vs. {})",
                                                    call->header_bytes, kMaxHeaderBytes)));
    return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  }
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
  } else if (key == "grpc-status-details-bin") {
    call->grpc_details = std::string(val);
  } else if (!is_transport_field(key)) {
    call->metadata.emplace_back(key, val);
  }
  return 0;
}

int Connection::on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* conn = static_cast<Connection*>(self);
  if (frame->hd.type == NGHTTP2_SETTINGS || frame->hd.type == NGHTTP2_GOAWAY) {
    // The server may now allow more streams, or none.
    conn->submit_pending_locked();
    return 0;
  }
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  CallState* call = call_of(session, frame->hd.stream_id);
  if (call == nullptr) return 0;
  bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_RESPONSE) {
    if (call->http_status >= 100 && call->http_status < 200) return 0;  // informational; more follow
    if (!end_stream) {
      if (call->http_status == 200) {
        call->headers_ok = true;
        wake(*call);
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

int Connection::on_invalid_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, int error,
                                      void*) {
  // nghttp2 resets the stream itself (a malformed header, trailers that do not end the stream, a window
  // overrun); the call must not blame the server's reset for it.
  CallState* call = call_of(session, frame->hd.stream_id);
  if (call != nullptr && call->refused_by_us == 0) call->refused_by_us = error;
  return 0;
}

int Connection::on_data_chunk(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
                              size_t len, void* self) {
  auto* conn = static_cast<Connection*>(self);
  // Only stream windows hold the server back; the connection's goes back at once.
  nghttp2_session_consume_connection(session, len);
  CallState* call = call_of(session, stream_id);
  if (call == nullptr || call->final) return 0;
  const size_t before = call->messages.size();
  auto refused =
      call->decoder.feed(std::string_view(reinterpret_cast<const char*>(data), len), call->messages);
  const size_t completed = call->messages.size() - before;
  for (size_t i = 0; i < completed; ++i) {
    const size_t wire = kFrameHeaderSize + call->messages[before + i].size();
    call->owed.push_back(wire - (i == 0 ? call->partial_released : 0));
  }
  if (completed > 0) call->partial_released = 0;
  call->messages_received += completed;
  if (refused) {
    conn->end_locked(*call, std::move(*refused));
    return 0;
  }
  // On a unary call any byte after the one message starts a second message: the call ends there.
  if (call->unary &&
      (call->messages_received > 1 || (call->messages_received == 1 && call->decoder.partial_bytes() > 0))) {
    conn->end_locked(*call,
                     Status(Code::Internal, "the server sent a second response message on a unary call"));
    return 0;
  }
  if (call->messages.empty()) conn->release_partial_locked(*call);
  if (completed > 0) {
    // A stream's wait that does not read got a message: it may take the reading over (see poll).
    if (call->waiter != nullptr && call->waiter_want == Want::Message && conn->handoff_ == nullptr) {
      conn->handoff_ = call->waiter;
    }
    wake(*call);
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
    if (call->refused_by_us != 0) {
      call->final =
          Status(Code::Internal, fmt::format("stream reset by this client: the response was malformed ({})",
                                             nghttp2_strerror(call->refused_by_us)));
    } else if (error_code == NGHTTP2_NO_ERROR) {
      call->final = Status(Code::Internal, "stream closed without a status");
    } else {
      call->final = reset_status(error_code);
      call->refused = error_code == NGHTTP2_REFUSED_STREAM && call->http_status == 0;
    }
  }
  wake(*call);
  if (auto it = conn->calls_.find(stream_id); it != conn->calls_.end()) {
    auto keep = std::move(it->second);  // outlives the erase: `call` points into it
    conn->calls_.erase(it);
    conn->submit_pending_locked();
  }
  return 0;
}

int Connection::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* conn = static_cast<Connection*>(self);
  if (frame->hd.type != NGHTTP2_GOAWAY || frame->goaway.error_code == NGHTTP2_NO_ERROR) return 0;
  conn->goaway_sent_ = nghttp2_http2_strerror(frame->goaway.error_code);
  if (frame->goaway.opaque_data_len > 0) {
    conn->goaway_sent_ +=
        fmt::format(" ({})", std::string_view(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                              frame->goaway.opaque_data_len));
  }
  return 0;
}

}  // namespace tolvane::grpc::detail
