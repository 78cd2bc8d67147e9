#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace tolvane {

// What went wrong, independent of the words used to say it. Callers branch on the kind, people read the
// message.
enum class ErrorKind {
  Other,
  Io,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  InvalidInput,
  InvalidData,
  TimedOut,
  Cancelled,
  Unavailable,
  Unsupported,
  Internal,
};

const char* to_string(ErrorKind kind);

// An error value: a display text, a kind, an optional OS error code and an optional cause.
// display() is the error's own message only; debug() names the kind, the code and the whole cause chain.
class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit Error(std::string message) : Error(ErrorKind::Other, std::move(message)) {}

  // An error from an errno value; the message is the given context, or the system's text when empty.
  static Error from_errno(int code, std::string context = {});

  Error&& with_cause(Error cause) &&;
  Error& with_cause(Error cause) &;
  Error&& with_os_code(int code) &&;

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& display() const { return message_; }
  std::optional<int> os_code() const { return os_code_; }
  const Error* cause() const { return cause_.get(); }

  // e.g. Error { kind: Io, message: "connect failed", os_code: 2, cause: Error { ... } }
  std::string debug() const;

  // The message followed by every cause's message, joined with ": ".
  std::string chain() const;

 private:
  ErrorKind kind_;
  std::string message_;
  std::optional<int> os_code_;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = tl::expected<T, Error>;
using Status = tl::expected<void, Error>;

inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}
inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

}  // namespace tolvane
