#pragma once
// gRPC message framing: a compressed-flag byte, a 4-byte big-endian length, then the message.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "grpc/status.h"

namespace tolvane::grpc {

// The largest message a call accepts, as gRPC clients do by default.
inline constexpr size_t kDefaultMaxReceiveMessage = 4 * 1024 * 1024;

inline constexpr size_t kFrameHeaderSize = 5;

// The framed form of one uncompressed message.
std::string frame_message(std::string_view message);

// Framing in place, so that a message is encoded straight into the buffer that goes out: begin_frame()
// gives the prefix, the caller appends the message, end_frame() writes its length into the prefix.
std::string begin_frame();
void end_frame(std::string& framed);

// Splits a response body, arriving in arbitrary pieces, into messages. The length of each message is
// checked against the limit before any room is made for it. After a refusal the decoder takes no more.
class MessageDecoder {
 public:
  explicit MessageDecoder(size_t max_message = kDefaultMaxReceiveMessage) : max_(max_message) {}

  // Appends every message completed by `bytes` to `out`; a refused frame gives its status.
  std::optional<Status> feed(std::string_view bytes, std::deque<std::string>& out);

  // True when no frame is partly received.
  bool at_boundary() const { return header_fill_ == 0 && !in_body_; }
  // The bytes of the frame received so far but not yet completed (prefix included).
  size_t partial_bytes() const { return in_body_ ? kFrameHeaderSize + body_.size() : header_fill_; }

 private:
  size_t max_;
  unsigned char header_[5] = {};
  size_t header_fill_ = 0;
  bool in_body_ = false;
  bool failed_ = false;
  size_t body_size_ = 0;
  std::string body_;
};

}  // namespace tolvane::grpc
