#pragma once
// A gRPC client channel: HTTP/2 without TLS (prior knowledge) over a byte stream that the caller's
// connector opens. One connection carries every call as its own HTTP/2 stream; clones of a channel share
// it. When the connection is lost, the calls on it fail and the next call runs the connector again.
//
// Calls wait only through the runtime's abortable waits: aborting the calling task (or an rt::timeout
// around the call) unwinds it, and dropping a call that has not ended resets its stream with CANCEL.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "grpc/status.h"

namespace tolvane::grpc {

using tolvane::UniqueFd;

// Opens a connected, bidirectional byte stream (a socket) for the endpoint URI; called once per
// connection attempt.
using Connector = std::function<Result<UniqueFd>(const std::string& endpoint_uri)>;

class ResponseStream;

namespace detail {
struct Call;
struct ChannelState;
}  // namespace detail

class Channel {
 public:
  // Parses the endpoint ("http://host:port"; only its authority is used), runs the connector once and
  // starts HTTP/2 on the stream before returning. A failure is a transport error whose cause is the
  // connector's or the HTTP/2 set-up's error.
  static Result<Channel> connect(std::string_view endpoint_uri, Connector connector);

  // Waits until a request can be sent: reuses the live connection or opens a new one with the connector.
  // The error is a transport error ("transport error", caused by what failed).
  tolvane::Status ready() const;

  // One request message, one response message. Readiness failures end the call with UNKNOWN
  // "Service was not ready: " and the transport error's text.
  CallResult<std::string> unary(std::string_view path, std::string_view request) const;

  // One request message; returns once the response headers have arrived.
  CallResult<ResponseStream> server_streaming(std::string_view path, std::string_view request) const;

  // The `:authority` sent with every request.
  const std::string& authority() const;

  // True when both handles are clones of one channel.
  friend bool operator==(const Channel& a, const Channel& b) { return a.state_ == b.state_; }

 private:
  explicit Channel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  CallResult<std::shared_ptr<detail::Call>> start_call(std::string_view path, std::string_view request) const;

  std::shared_ptr<detail::ChannelState> state_;
};

// The responses of a server-streaming call. Dropping it before the end resets the stream (CANCEL).
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  // The next message; nullopt when the server ended the stream with OK; otherwise the final status.
  CallResult<std::optional<std::string>> message();

  // Resets the stream (CANCEL) unless it has ended; later reads give CANCELLED.
  void cancel();

 private:
  friend class Channel;
  explicit ResponseStream(std::shared_ptr<detail::Call> call);
  std::shared_ptr<detail::Call> call_;
};

}  // namespace tolvane::grpc
