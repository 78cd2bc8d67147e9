#pragma once
// gRPC status codes and the status value every call ends with.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/error.h"

namespace tolvane::grpc {

enum class Code : int {
  Ok = 0,
  Cancelled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "OK", "CANCELLED", ... "UNAUTHENTICATED".
const char* code_name(Code code);

// Response header fields, in arrival order, as received (names lower-case; "-bin" values in base64).
using Metadata = std::vector<std::pair<std::string, std::string>>;

class Status {
 public:
  Status() = default;
  Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}
  // `details`: the decoded grpc-status-details-bin bytes; `metadata`: the other fields that came with
  // the status.
  Status(Code code, std::string message, std::string details, Metadata metadata)
      : code_(code),
        message_(std::move(message)),
        details_(std::move(details)),
        metadata_(std::move(metadata)) {}

  Code code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::string& details() const { return details_; }
  const Metadata& metadata() const { return metadata_; }
  bool ok() const { return code_ == Code::Ok; }

  // The rendering logs and the page receive, on one line, every text quoted with quotes, backslashes
  // and control characters escaped:
  //   status: NOT_FOUND, message: "no such thing", details: "\x08\x05", metadata: {"x-id": "7"}
  std::string debug() const;

  friend bool operator==(const Status&, const Status&) = default;

 private:
  Code code_ = Code::Ok;
  std::string message_;
  std::string details_;
  Metadata metadata_;
};

template <class T>
using CallResult = tl::expected<T, Status>;

inline tl::unexpected<Status> fail_status(Code code, std::string message) {
  return tl::unexpected<Status>(Status(code, std::move(message)));
}

// The code for a `grpc-status` header value; nullopt when it is not a decimal number. Numbers outside the
// known range read as Unknown.
std::optional<Code> parse_code(std::string_view value);

// The code a response gets from its HTTP status when it carries no grpc-status.
Code code_for_http_status(int http_status);

// Standard base64 (RFC 4648), padding optional, as gRPC sends "-bin" header values; nullopt when the
// text is not base64.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace tolvane::grpc

namespace tolvane {

// Lets TRY and ASSIGN_OR_RETURN pass a call's status up in functions that return a CallResult.
inline tl::unexpected<grpc::Status> fail(grpc::Status status) {
  return tl::unexpected<grpc::Status>(std::move(status));
}

namespace detail {
template <class T>
T take_value(tl::expected<T, grpc::Status>&& r) {
  return std::move(*r);
}
inline void take_value(tl::expected<void, grpc::Status>&&) {}
}  // namespace detail

}  // namespace tolvane
