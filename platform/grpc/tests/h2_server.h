#pragma once
// A scripted HTTP/2 server (nghttp2) for client tests: each connection is one end of a socketpair served
// by its own thread; every request gets the response its handler scripts, byte for byte, so tests can
// produce answers a real gRPC server never gives (odd HTTP statuses, split frames, resets, raw frames).
// After the client's GOAWAY a connection sends nothing more and stays open, as a peer that never answers.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "grpc/channel.h"

namespace tolvane::grpc::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Headers headers;  // in arrival order, pseudo-headers included
  std::string body;
  int32_t stream_id = 0;
  std::string header(const std::string& name) const;
};

struct Response {
  enum class End {
    Trailers,         // trailers after the body
    DataEndStream,    // the last DATA frame ends the stream, no trailers
    TrailersOnly,     // the headers carry END_STREAM; no body
    Reset,            // RST_STREAM with `reset_code` after the body
    Hang,             // the body, then nothing
    CloseConnection,  // the body, then the connection is shut down
    PingThenClose,    // the body, a PING the client owes an answer to, then the connection is shut down
    TrailersOpen,     // the body, then trailers that do not end the stream (malformed)
    GoAway,           // no answer: a GOAWAY naming the stream before this one as the last, socket kept open
  };
  Headers headers = {{":status", "200"}, {"content-type", "application/grpc"}};
  // When set, the response is this header block as it stands (HPACK bytes, in a HEADERS frame and as
  // many CONTINUATION frames as it needs), to send what nghttp2's encoder never would; the stream then
  // ends with it (End::TrailersOnly) or hangs (any other end).
  std::string raw_header_block;
  std::string body;      // raw DATA bytes (framed messages)
  size_t chunk = 16384;  // the largest DATA frame to send
  Headers trailers = {{"grpc-status", "0"}};
  End end = End::Trailers;
  uint32_t reset_code = 0;
};

struct Reset {
  int32_t stream_id;
  uint32_t error_code;
};

struct ServerSettings {
  std::optional<uint32_t> max_concurrent_streams;
};

// One HTTP/2 frame: the 9-byte frame header, then `payload`.
std::string frame(uint8_t type, uint8_t flags, int32_t stream_id, std::string_view payload);

class ScriptedServer {
 public:
  using Handler = std::function<Response(const Request&)>;
  explicit ScriptedServer(Handler handler, ServerSettings settings = {});
  ~ScriptedServer();

  // A connector for grpc::Channel: every call opens a new served connection, unless refusing.
  Connector connector();
  void refuse_connections(std::string why);  // empty: accept again

  int connections() const;
  std::vector<Request> requests() const;
  std::vector<Reset> resets() const;
  // Waits (real time, up to 10 s) until `n` RST_STREAM frames have arrived.
  bool wait_for_resets(size_t n) const;
  // Waits until `n` requests have arrived.
  bool wait_for_requests(size_t n) const;
  // Shuts down every open connection, as a server that goes away does.
  void drop_connections();
  // Writes `bytes` (whole frames) on every open connection, between the frames the server sends.
  void send_raw(const std::string& bytes);
  // Lets every open connection hold `bytes` the client has not read (SO_SNDBUFFORCE); false without the
  // privilege.
  bool grow_send_buffers(size_t bytes);
  // Bytes sent on the open connections that the client has not read yet.
  size_t unread() const;
  // DATA bytes sent so far, over every connection.
  size_t data_sent() const;
  // Waits (real time, up to 10 s) until a response with body left to send is held back by the client's
  // flow-control window (the stream's window is exhausted).
  bool wait_for_window_stall() const;

 private:
  struct Conn;
  void serve(std::shared_ptr<Conn> conn);
  void note_stalls(Conn& conn);

  Handler handler_;
  ServerSettings settings_;
  mutable std::mutex mu_;
  size_t data_sent_ = 0;
  bool stalled_ = false;
  mutable std::condition_variable cv_;
  std::string refusing_;
  int connections_ = 0;
  std::vector<Request> requests_;
  std::vector<Reset> resets_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> threads_;
};

}  // namespace tolvane::grpc::testing
