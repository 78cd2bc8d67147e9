/*
 * Writes and reads gRPC's length-prefixed messages. A sender either copies a finished message with
 * frame_message or appends it to begin_frame's buffer and closes that with end_frame; both ways
 * give the same bytes. The decoder keeps its place between feeds in its members, so a frame may be
 * cut at any byte, prefix included.
 */
#include "grpc/framing.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace tolvane::grpc {

std::string frame_message(std::string_view message) {
  std::string out;
  out.reserve(5 + message.size());
  auto n = static_cast<uint32_t>(message.size());
  out.push_back('\0');
  out.push_back(static_cast<char>(n >> 24));
  out.push_back(static_cast<char>(n >> 16));
  out.push_back(static_cast<char>(n >> 8));
  out.push_back(static_cast<char>(n));
  out.append(message);
  return out;
}

std::string begin_frame() {
  return std::string(kFrameHeaderSize, '\0');
}

// The buffer must still begin with begin_frame's five bytes, which are not counted: 300 message
// bytes give the prefix 00 00 00 01 2c.
void end_frame(std::string& framed) {
  auto n = static_cast<uint32_t>(framed.size() - kFrameHeaderSize);
  framed[0] = '\0';
  framed[1] = static_cast<char>(n >> 24);
  framed[2] = static_cast<char>(n >> 16);
  framed[3] = static_cast<char>(n >> 8);
  framed[4] = static_cast<char>(n);
}

std::optional<Status> MessageDecoder::feed(std::string_view bytes, std::deque<std::string>& out) {
  // A refusal is reported once, by the feed that met it; later feeds drop their bytes and return
  // nullopt.
  if (failed_) return std::nullopt;
  while (!bytes.empty()) {
    if (!in_body_) {
      size_t take = std::min(bytes.size(), sizeof header_ - header_fill_);
      std::memcpy(header_ + header_fill_, bytes.data(), take);
      header_fill_ += take;
      bytes.remove_prefix(take);
      if (header_fill_ < sizeof header_) break;
      header_fill_ = 0;
      if (header_[0] == 1) {
        failed_ = true;
        return Status(Code::Internal, "Received a compressed message, but compression is not supported");
      }
      if (header_[0] != 0) {
        failed_ = true;
        return Status(Code::Internal, fmt::format("Invalid message compression flag: {}", header_[0]));
      }
      body_size_ = (size_t{header_[1]} << 24) | (size_t{header_[2]} << 16) | (size_t{header_[3]} << 8) |
                   size_t{header_[4]};
      if (body_size_ > max_) {
        failed_ = true;
        return Status(Code::ResourceExhausted,
                      fmt::format("Received message larger than max ({} vs. {})", body_size_, max_));
      }
      body_.clear();
      body_.reserve(body_size_);
      in_body_ = true;
    }
    // For an empty message this takes 0 bytes and the check below completes it in the same pass,
    // even when the prefix ended the input.
    size_t take = std::min(bytes.size(), body_size_ - body_.size());
    body_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (body_.size() == body_size_) {
      out.push_back(std::move(body_));
      body_ = std::string();
      in_body_ = false;
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::grpc
