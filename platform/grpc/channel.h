#pragma once
// A gRPC client channel: HTTP/2 without TLS (prior knowledge) over a byte stream that the caller's
// connector opens. One connection carries every call as its own HTTP/2 stream; clones of a channel share
// it. When the connection is lost, the calls on it fail and the next call runs the connector again.
//
// The channel has no thread of its own. A request goes out from the calling thread, in one write with its
// headers. A thread that waits for a call reads the connection itself, for every call on it, while no
// other waiting thread does: one reader at a time, the others are handed what arrives for them (and the
// reading, when the reader leaves). Calls wait only through the runtime's abortable waits: aborting the
// calling task (or an rt::timeout around the call) unwinds it, and dropping a call that has not ended
// resets its stream with CANCEL.
//
// Flow control: a stream's window is given back only as its messages are taken, so a caller that stops
// reading a stream holds the server back at the HTTP/2 window. A call never holds more than the stream
// window plus one message.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"
#include "grpc/status.h"
#include "runtime/runtime.h"

namespace tolvane::grpc {

using tolvane::UniqueFd;

// Opens a connected, bidirectional byte stream (a socket) for the endpoint URI; called once per
// connection attempt.
using Connector = std::function<Result<UniqueFd>(const std::string& endpoint_uri)>;

// The window a stream may have outstanding: the most unread response data a call holds, beside the one
// message it may be assembling or holding.
inline constexpr uint32_t kStreamWindow = 1024 * 1024;

class ResponseStream;

namespace detail {
struct Call;
struct ChannelState;
enum class Want { Final, Headers, Message };
}  // namespace detail

// The next item of a response stream: a message, the clean end (nullopt) or the final status.
using StreamItem = CallResult<std::optional<std::string>>;

// A wait on a call, for rt::select and the runtime's waits; see ResponseStream::on_message.
class CallBranch final : public rt::detail::Branch {
 public:
  CallBranch(std::shared_ptr<detail::Call> call, detail::Want want, std::optional<StreamItem>* out = nullptr);
  bool poll(rt::detail::Waiter& w) override;
  void unregister(rt::detail::Waiter& w) override;
  bool watch(rt::detail::WatchedFd& fd) override;

 private:
  std::shared_ptr<detail::Call> call_;
  detail::Want want_;
  std::optional<StreamItem>* out_;
  bool reading_ = false;       // this wait is the connection's reader
  bool took_message_ = false;  // the wait ended with a message of the stream
};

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
  // "Service was not ready: " and the transport error's text; a second response message ends it with
  // INTERNAL.
  CallResult<std::string> unary(std::string_view path, std::string_view request) const;
  // The same with a request already framed (begin_frame/end_frame), sent without a copy.
  CallResult<std::string> unary_framed(std::string_view path, std::string framed_request) const;

  // One request message; returns once the response headers have arrived.
  CallResult<ResponseStream> server_streaming(std::string_view path, std::string_view request) const;
  CallResult<ResponseStream> server_streaming_framed(std::string_view path, std::string framed_request) const;

  // The `:authority` sent with every request.
  const std::string& authority() const;

  // Calls whose state the current connection still holds: sent and not yet closed, or waiting for the
  // server to allow another stream. A call that ended or was dropped is released at once.
  size_t calls_in_progress() const;

  // True when both handles are clones of one channel.
  friend bool operator==(const Channel& a, const Channel& b) { return a.state_ == b.state_; }

 private:
  explicit Channel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
  CallResult<std::shared_ptr<detail::Call>> start_call(std::string_view path, std::string framed,
                                                       bool unary) const;

  std::shared_ptr<detail::ChannelState> state_;
};

// The responses of a server-streaming call. Dropping it before the end resets the stream (CANCEL).
class ResponseStream {
 public:
  ResponseStream(ResponseStream&&) noexcept;
  ResponseStream& operator=(ResponseStream&&) noexcept;
  ~ResponseStream();

  // The next message; nullopt when the server ended the stream with OK; otherwise the final status.
  StreamItem message();

  // A branch for rt::select that completes with the next item (written to `out`), like message().
  CallBranch on_message(std::optional<StreamItem>& out);

  // Resets the stream (CANCEL) unless it has ended; later reads give CANCELLED.
  void cancel();

 private:
  friend class Channel;
  explicit ResponseStream(std::shared_ptr<detail::Call> call);
  std::shared_ptr<detail::Call> call_;
};

}  // namespace tolvane::grpc
