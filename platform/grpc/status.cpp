/*
 * Turns what a response carries into status values, and status values into text. parse_code reads
 * a grpc-status field, code_for_http_status stands in when there is none, and decode_base64
 * recovers binary header values. Status::debug goes the other way, building one line from
 * code_name and the quoting helpers. The functions share no state.
 */
#include "grpc/status.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace tolvane::grpc {

const char* code_name(Code code) {
  switch (code) {
    case Code::Ok:
      return "OK";
    case Code::Cancelled:
      return "CANCELLED";
    case Code::Unknown:
      return "UNKNOWN";
    case Code::InvalidArgument:
      return "INVALID_ARGUMENT";
    case Code::DeadlineExceeded:
      return "DEADLINE_EXCEEDED";
    case Code::NotFound:
      return "NOT_FOUND";
    case Code::AlreadyExists:
      return "ALREADY_EXISTS";
    case Code::PermissionDenied:
      return "PERMISSION_DENIED";
    case Code::ResourceExhausted:
      return "RESOURCE_EXHAUSTED";
    case Code::FailedPrecondition:
      return "FAILED_PRECONDITION";
    case Code::Aborted:
      return "ABORTED";
    case Code::OutOfRange:
      return "OUT_OF_RANGE";
    case Code::Unimplemented:
      return "UNIMPLEMENTED";
    case Code::Internal:
      return "INTERNAL";
    case Code::Unavailable:
      return "UNAVAILABLE";
    case Code::DataLoss:
      return "DATA_LOSS";
    case Code::Unauthenticated:
      return "UNAUTHENTICATED";
  }
  // Reached only by a value that is no enumerator, which a cast from an integer can produce.
  // Without a default case, compilers can warn when a new code is missing above.
  return "UNKNOWN";
}

namespace {

// Binary bytes between quotes: printable ASCII as it is (quote and backslash escaped), anything else
// as \xNN.
std::string quoted_bytes(std::string_view bytes) {
  std::string out = "\"";
  // Taken as unsigned, bytes from 0x80 up fail the printable test by being too large and format as
  // two hex digits, not as negative numbers.
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

}  // namespace

std::string Status::debug() const {
  std::string out = fmt::format("status: {}, message: {}, details: {}, metadata: {{", code_name(code_),
                                quoted_debug(message_), quoted_bytes(details_));
  bool first = true;
  for (const auto& [name, value] : metadata_) {
    out += first ? "" : ", ";
    out += quoted_debug(name);
    out += ": ";
    out += quoted_debug(value);
    first = false;
  }
  return out + "}";
}

std::optional<std::string> decode_base64(std::string_view text) {
  while (!text.empty() && text.back() == '=')
    text.remove_suffix(1);
  // Four characters carry three bytes, and a rest of two or three carries one or two. A single
  // character left over holds six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Older bits shift out of the top unharmed, as only the lowest `bits` bits are still owed.
    // "TWE=" loses its padding, gives 'M' after the second character and 'a' after the third, and
    // the two bits left are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<Code> parse_code(std::string_view value) {
  // Nine digits at most keep n below 1,000,000,000, so the sum below can't overflow an int.
  if (value.empty() || value.size() > 9) return std::nullopt;
  int n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // 16 is still Unauthenticated, while 17 becomes Unknown, so the cast below yields only declared
  // codes.
  if (n > static_cast<int>(Code::Unauthenticated)) return Code::Unknown;
  return static_cast<Code>(n);
}

Code code_for_http_status(int http_status) {
  switch (http_status) {
    case 400:
      return Code::Internal;
    case 401:
      return Code::Unauthenticated;
    case 403:
      return Code::PermissionDenied;
    case 404:
      return Code::Unimplemented;
    case 429:
    case 502:
    case 503:
    case 504:
      return Code::Unavailable;
    // This takes in 200 as well: a response that succeeded as HTTP but brought no grpc-status is
    // Unknown, not Ok.
    default:
      return Code::Unknown;
  }
}

}  // namespace tolvane::grpc
