/*
 * Runs an HTTP/2 server on nghttp2 inside the test process and records what the client does.
 * connector() makes a socketpair, gives one end to the client and starts a thread in serve() on
 * the other, where nghttp2 turns received bytes into calls on Conn. Once a request is complete,
 * on_frame_recv() records it, asks the handler for a response and submits it; read_body() then
 * supplies the body and chooses how the stream ends. mu_ guards the records and the connection
 * list, and cv_ wakes waiting tests.
 */
#include "h2_server.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include <linux/sockios.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/handle.h"

namespace tolvane::grpc::testing {

// The first match wins and case counts, so ask for the lower-case names HTTP/2 uses. An absent
// header and an empty one both give "".
std::string Request::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return "";
}

namespace {

// Lives in Conn::streams from the request's HEADERS until the stream closes. `sent` counts the
// body bytes already handed to nghttp2.
struct StreamState {
  Request request;
  Response response;
  size_t sent = 0;
};

// The entries point into the strings of `headers`, which must outlive the submit call. With
// NGHTTP2_NV_FLAG_NONE nghttp2 copies names and values there, so both can go afterwards.
std::vector<nghttp2_nv> to_nv(const Headers& headers) {
  std::vector<nghttp2_nv> out;
  for (const auto& [k, v] : headers) {
    out.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                   reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                   NGHTTP2_NV_FLAG_NONE});
  }
  return out;
}

}  // namespace

// The length field has 24 bits, so the payload must stay below 16 MiB. All numbers are big-endian:
// 300 bytes give 00 01 2c.
std::string frame(uint8_t type, uint8_t flags, int32_t stream_id, std::string_view payload) {
  const auto length = static_cast<uint32_t>(payload.size());
  const auto id = static_cast<uint32_t>(stream_id);
  std::string out = {
      static_cast<char>(length >> 16), static_cast<char>(length >> 8), static_cast<char>(length),
      static_cast<char>(type),         static_cast<char>(flags),       static_cast<char>(id >> 24),
      static_cast<char>(id >> 16),     static_cast<char>(id >> 8),     static_cast<char>(id)};
  out.append(payload);
  return out;
}

// Shared by conns_ and the serving thread, so the socket stays open until both let go. The
// session, the streams and close_after_send are used by the serving thread alone; `mute` is
// accessed under send_mu.
struct ScriptedServer::Conn {
  UniqueFd fd;
  std::mutex send_mu;  // whole frames, from the serving thread or send_raw()
  // Stays valid while the thread runs, because the server's destructor joins it.
  ScriptedServer* owner = nullptr;
  UniqueHandle<nghttp2_session, nghttp2_session_del> session;
  std::map<int32_t, StreamState> streams;
  // Set by read_body() and acted on by serve() after the send pass, so that queued frames go out
  // before the shutdown.
  bool close_after_send = false;
  // The client ended the session (GOAWAY): from then on the server sends nothing but keeps its end open,
  // as a peer that never answers again does.
  bool mute = false;

  static Conn& of(void* p) { return *static_cast<Conn*>(p); }

  // When muted it reports the bytes as sent, so nghttp2 discards them and the session goes on; an
  // error would end serve(). After a short write nghttp2 calls again with the rest.
  static ssize_t on_send(nghttp2_session*, const uint8_t* data, size_t length, int, void* self) {
    std::lock_guard lock(of(self).send_mu);
    if (of(self).mute) return static_cast<ssize_t>(length);
    ssize_t n = ::send(of(self).fd.get(), data, length, MSG_NOSIGNAL);
    return n < 0 ? ssize_t{NGHTTP2_ERR_CALLBACK_FAILURE} : n;
  }
  // Keeps the lock over all partial writes, so nothing from the serving thread lands inside
  // `bytes`. MSG_NOSIGNAL turns a closed peer into a false result instead of SIGPIPE.
  bool send_all(std::string_view bytes) {
    std::lock_guard lock(send_mu);
    while (!bytes.empty()) {
      ssize_t n = ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // The header block in HEADERS and CONTINUATION frames of at most the default frame size.
  void send_header_block(int32_t stream_id, std::string_view block, bool end_stream) {
    // A block of 40000 bytes becomes HEADERS with 16384, CONTINUATION with 16384 and CONTINUATION
    // with 7232. END_HEADERS goes on the last frame, END_STREAM on the first, as CONTINUATION has
    // no such flag.
    constexpr size_t kMaxFrame = 16384;
    constexpr uint8_t kHeaders = 0x1, kContinuation = 0x9, kEndStream = 0x1, kEndHeaders = 0x4;
    std::string frames;
    bool first = true;
    do {
      std::string_view piece = block.substr(0, kMaxFrame);
      block.remove_prefix(piece.size());
      uint8_t flags = block.empty() ? kEndHeaders : 0;
      if (first && end_stream) flags |= kEndStream;
      frames += frame(first ? kHeaders : kContinuation, flags, stream_id, piece);
      first = false;
    } while (!block.empty());
    // Sent in one call because HTTP/2 allows no other frame between HEADERS and its CONTINUATION
    // frames.
    send_all(frames);
  }
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    // Only a HEADERS frame that opens a request creates an entry; the other callbacks look streams
    // up and ignore unknown ones.
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      of(self).streams[frame->hd.stream_id].request.stream_id = frame->hd.stream_id;
    }
    return 0;
  }
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* self) {
    auto it = of(self).streams.find(frame->hd.stream_id);
    if (it != of(self).streams.end()) {
      it->second.request.headers.emplace_back(std::string(reinterpret_cast<const char*>(name), namelen),
                                              std::string(reinterpret_cast<const char*>(value), valuelen));
    }
    return 0;
  }
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* self) {
    auto it = of(self).streams.find(stream_id);
    if (it != of(self).streams.end())
      it->second.request.body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int on_frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
    Conn& conn = of(self);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      std::lock_guard lock(conn.send_mu);
      conn.mute = true;
      return 0;
    }
    if (frame->hd.type == NGHTTP2_RST_STREAM) {
      std::lock_guard lock(conn.owner->mu_);
      conn.owner->resets_.push_back({frame->hd.stream_id, frame->rst_stream.error_code});
      conn.owner->cv_.notify_all();
      return 0;
    }
    // Goes on only when the client has ended its side, with HEADERS for a request without body or
    // with the last DATA frame.
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
      return 0;
    }
    auto it = conn.streams.find(frame->hd.stream_id);
    if (it == conn.streams.end()) return 0;
    StreamState& stream = it->second;
    {
      // Recorded before the handler runs, so wait_for_requests() can return before there is a
      // response. The lock is released first, which lets a handler call the server's own
      // accessors.
      std::lock_guard lock(conn.owner->mu_);
      conn.owner->requests_.push_back(stream.request);
      conn.owner->cv_.notify_all();
    }
    stream.response = conn.owner->handler_(stream.request);
    // These bytes bypass nghttp2, whose session does not learn that a response was sent.
    if (!stream.response.raw_header_block.empty()) {
      conn.send_header_block(frame->hd.stream_id, stream.response.raw_header_block,
                             stream.response.end == Response::End::TrailersOnly);
      return 0;
    }
    if (stream.response.end == Response::End::GoAway) {
      // Client stream ids are odd, so the one before stream 5 is 3; for stream 1 the result is
      // held at 0, meaning that no stream was processed.
      nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, std::max(0, frame->hd.stream_id - 2),
                            NGHTTP2_NO_ERROR, nullptr, 0);
      return 0;
    }
    auto nv = to_nv(stream.response.headers);
    if (stream.response.end == Response::End::TrailersOnly) {
      // Without a data provider nghttp2 puts END_STREAM on the response headers.
      nghttp2_submit_response(session, frame->hd.stream_id, nv.data(), nv.size(), nullptr);
      return 0;
    }
    nghttp2_data_provider body;
    // Map nodes do not move, so the pointer holds until on_stream_close() erases the entry, even
    // as other streams come and go.
    body.source.ptr = &stream;
    body.read_callback = &Conn::read_body;
    nghttp2_submit_response(session, frame->hd.stream_id, nv.data(), nv.size(), &body);
    return 0;
  }
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* self) {
    of(self).streams.erase(stream_id);
    return 0;
  }
  // nghttp2 calls this for each DATA frame it can send. A 10-byte body with chunk 4 goes out as 4,
  // 4 and 2, and the last call sets EOF.
  static ssize_t read_body(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void* self) {
    auto& stream = *static_cast<StreamState*>(source->ptr);
    const Response& r = stream.response;
    // Deferring parks the stream; nothing here resumes it, so it stays open without an end.
    if (stream.sent == r.body.size() && r.end == Response::End::Hang) return NGHTTP2_ERR_DEFERRED;
    // `length` is what nghttp2 allows for this frame, so flow control can make a piece smaller
    // than `chunk`.
    size_t n = std::min({length, r.chunk, r.body.size() - stream.sent});
    std::memcpy(buf, r.body.data() + stream.sent, n);
    stream.sent += n;
    {
      std::lock_guard lock(of(self).owner->mu_);
      of(self).owner->data_sent_ += n;
    }
    if (stream.sent < r.body.size() || r.end == Response::End::Hang) return static_cast<ssize_t>(n);
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    // EOF alone would put END_STREAM on this DATA frame. The cases that end otherwise add
    // NO_END_STREAM, leaving the stream open for what they submit or for the shutdown.
    switch (r.end) {
      case Response::End::Trailers: {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nv = to_nv(r.trailers);
        nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size());
        break;
      }
      case Response::End::Reset:
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, stream_id, r.reset_code);
        break;
      case Response::End::PingThenClose:
        nghttp2_submit_ping(session, NGHTTP2_FLAG_NONE, nullptr);
        [[fallthrough]];
      case Response::End::CloseConnection:
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        of(self).close_after_send = true;
        break;
      case Response::End::TrailersOpen: {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        auto nv = to_nv(r.trailers);
        // Submitted as plain HEADERS without END_STREAM, because nghttp2_submit_trailer() would
        // set that flag.
        nghttp2_submit_headers(session, NGHTTP2_FLAG_NONE, stream_id, nullptr, nv.data(), nv.size(), nullptr);
        break;
      }
      // DataEndStream comes here; the remaining ends have returned earlier.
      default:
        break;
    }
    return static_cast<ssize_t>(n);
  }
};

ScriptedServer::ScriptedServer(Handler handler, ServerSettings settings)
    : handler_(std::move(handler)), settings_(settings) {}

// The shutdown makes each blocked recv() return, so the threads finish and can be joined.
// Connectors hold a pointer to this server and must not be called any more.
ScriptedServer::~ScriptedServer() {
  drop_connections();
  for (auto& t : threads_)
    t.join();
}

Connector ScriptedServer::connector() {
  return [this](const std::string&) -> Result<UniqueFd> {
    // Held until the connection and its thread are both listed, so drop_connections() cannot miss
    // one that is half set up.
    std::lock_guard lock(mu_);
    if (!refusing_.empty()) return fail(ErrorKind::NotFound, refusing_);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return fail(Error::from_errno(errno));
    auto conn = std::make_shared<Conn>();
    conn->fd = UniqueFd(fds[1]);
    conn->owner = this;
    ++connections_;
    conns_.push_back(conn);
    threads_.emplace_back([this, conn] { serve(conn); });
    return UniqueFd(fds[0]);
  };
}

void ScriptedServer::refuse_connections(std::string why) {
  std::lock_guard lock(mu_);
  refusing_ = std::move(why);
}

// Counts connections ever opened; dropping them does not lower it, and refused attempts are not
// included.
int ScriptedServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<Request> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<Reset> ScriptedServer::resets() const {
  std::lock_guard lock(mu_);
  return resets_;
}

// `n` is a total since the start, not a number of new resets, so earlier arrivals count. False
// means the time ran out.
bool ScriptedServer::wait_for_resets(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return resets_.size() >= n; });
}

bool ScriptedServer::wait_for_requests(size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return requests_.size() >= n; });
}

// Takes mu_ and then each send_mu. Callbacks hold just one of the two at a time, and must keep to
// that to avoid a deadlock.
void ScriptedServer::send_raw(const std::string& bytes) {
  std::lock_guard lock(mu_);
  for (auto& conn : conns_)
    conn->send_all(bytes);
}

// Stops at the first failure, so connections earlier in the list may already have the larger
// buffer.
bool ScriptedServer::grow_send_buffers(size_t bytes) {
  std::lock_guard lock(mu_);
  const int size = static_cast<int>(bytes);
  for (auto& conn : conns_) {
    if (::setsockopt(conn->fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0) return false;
  }
  return true;
}

size_t ScriptedServer::unread() const {
  std::lock_guard lock(mu_);
  size_t total = 0;
  for (const auto& conn : conns_) {
    int queued = 0;
    if (::ioctl(conn->fd.get(), SIOCOUTQ, &queued) == 0) total += static_cast<size_t>(queued);
  }
  return total;
}

// Shuts down instead of closing, since the serving threads still use the descriptors; each thread
// then leaves its loop and releases its Conn.
void ScriptedServer::drop_connections() {
  std::lock_guard lock(mu_);
  for (auto& conn : conns_)
    ::shutdown(conn->fd.get(), SHUT_RDWR);
  conns_.clear();
}

size_t ScriptedServer::data_sent() const {
  std::lock_guard lock(mu_);
  return data_sent_;
}

// stalled_ is never cleared, so after the first stall this returns true at once.
bool ScriptedServer::wait_for_window_stall() const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return stalled_; });
}

// Runs after a send pass, when body left over may mean a used-up window. With 100000 bytes and a
// window of 65535, `sent` stops at 65535 and the window is 0. It can even be negative after the
// client lowers its initial window, hence <= 0.
void ScriptedServer::note_stalls(Conn& conn) {
  bool stalled = false;
  for (const auto& [id, stream] : conn.streams) {
    if (stream.sent < stream.response.body.size() &&
        nghttp2_session_get_stream_remote_window_size(conn.session.get(), id) <= 0) {
      stalled = true;
    }
  }
  if (!stalled) return;
  std::lock_guard lock(mu_);
  stalled_ = true;
  cv_.notify_all();
}

void ScriptedServer::serve(std::shared_ptr<Conn> conn) {
  nghttp2_session_callbacks* made_callbacks = nullptr;
  nghttp2_session_callbacks_new(&made_callbacks);
  const UniqueHandle<nghttp2_session_callbacks, nghttp2_session_callbacks_del> callbacks(made_callbacks);
  nghttp2_session_callbacks* cb = callbacks.get();
  nghttp2_session_callbacks_set_send_callback(cb, &Conn::on_send);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Conn::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(cb, &Conn::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Conn::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Conn::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Conn::on_stream_close);
  nghttp2_session* made_session = nullptr;
  // Passes the Conn as user data, which the callbacks get back as `self`. nghttp2 copies the
  // callback table, so it need not outlive this function.
  nghttp2_session_server_new(&made_session, cb, conn.get());
  conn->session.reset(made_session);
  std::vector<nghttp2_settings_entry> settings;
  if (settings_.max_concurrent_streams) {
    settings.push_back({NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, *settings_.max_concurrent_streams});
  }
  // SETTINGS has to be the server's first frame, so it goes out before anything is read, even with
  // no entries.
  nghttp2_submit_settings(conn->session.get(), NGHTTP2_FLAG_NONE, settings.data(), settings.size());
  nghttp2_session_send(conn->session.get());

  uint8_t buf[16384];
  // Sending happens only after a read: callbacks queue the answers during mem_recv, and
  // session_send writes them. A WINDOW_UPDATE from the client therefore also restarts a held-back
  // body.
  for (;;) {
    ssize_t n = ::recv(conn->fd.get(), buf, sizeof buf, 0);
    if (n <= 0) break;
    if (nghttp2_session_mem_recv(conn->session.get(), buf, static_cast<size_t>(n)) < 0) break;
    if (nghttp2_session_send(conn->session.get()) != 0) break;
    note_stalls(*conn);
    if (conn->close_after_send) {
      ::shutdown(conn->fd.get(), SHUT_RDWR);
      break;
    }
  }
  // Frees the session on the thread that used it. The socket stays open as long as conns_ still
  // lists the Conn.
  conn->session.reset();
}

}  // namespace tolvane::grpc::testing
