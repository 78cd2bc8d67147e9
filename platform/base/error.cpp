/*
 * Builds errors from errno codes or other errors and renders them as text. A cause is held through
 * a shared pointer to a const Error, so copies of an error share one chain. own_length_ links
 * building and printing: wrap records how much of the message is its own, with_cause clears that,
 * and debug and chain cut the message there so that the cause's text is not repeated.
 */
#include "base/error.h"

#include <cstring>

#include <fmt/format.h>

namespace tolvane {

const char* to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Other:
      return "Other";
    case ErrorKind::Io:
      return "Io";
    case ErrorKind::NotFound:
      return "NotFound";
    case ErrorKind::PermissionDenied:
      return "PermissionDenied";
    case ErrorKind::AlreadyExists:
      return "AlreadyExists";
    case ErrorKind::InvalidInput:
      return "InvalidInput";
    case ErrorKind::InvalidData:
      return "InvalidData";
    case ErrorKind::TimedOut:
      return "TimedOut";
    case ErrorKind::Cancelled:
      return "Cancelled";
    case ErrorKind::Unavailable:
      return "Unavailable";
    case ErrorKind::Unsupported:
      return "Unsupported";
    case ErrorKind::Internal:
      return "Internal";
  }
  // Reached only by a value outside the enum. The switch has no default, so a compiler can warn
  // about a kind left out.
  return "Other";
}

namespace {
ErrorKind kind_of_errno(int code) {
  switch (code) {
    case ENOENT:
      return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
      return ErrorKind::PermissionDenied;
    case EEXIST:
      return ErrorKind::AlreadyExists;
    case EINVAL:
      return ErrorKind::InvalidInput;
    case ETIMEDOUT:
      return ErrorKind::TimedOut;
    case ECANCELED:
      return ErrorKind::Cancelled;
    case ECONNREFUSED:
    case EAGAIN:
      return ErrorKind::Unavailable;
    default:
      return ErrorKind::Io;
  }
}
}  // namespace

Error Error::from_errno(int code, std::string context) {
  std::string text = std::strerror(code);
  Error e(kind_of_errno(code), context.empty() ? text : fmt::format("{}: {}", context, text));
  e.os_code_ = code;
  return e;
}

Error Error::wrap(std::string context, Error cause) {
  // Reads the cause before it is moved from below. The OS code is not copied up: os_code() on the
  // wrapper is empty, and the code is found through cause().
  Error e(cause.kind(), context + cause.message());
  e.own_length_ = context.size();
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::join(const std::vector<Error>& errors) {
  std::string text;
  for (const Error& e : errors) {
    if (!text.empty()) text += '\n';
    text += e.chain();
  }
  return Error(errors.empty() ? ErrorKind::Other : errors.front().kind(), std::move(text));
}

Error&& Error::with_cause(Error cause) && {
  cause_ = std::make_shared<const Error>(std::move(cause));
  // The new cause's text is not part of message_; a length kept from an earlier wrap would make
  // chain() cut off text that nothing else prints.
  own_length_.reset();
  return std::move(*this);
}

Error& Error::with_cause(Error cause) & {
  cause_ = std::make_shared<const Error>(std::move(cause));
  own_length_.reset();
  return *this;
}

Error&& Error::with_os_code(int code) && {
  os_code_ = code;
  return std::move(*this);
}

std::string Error::debug() const {
  std::string out = fmt::format("Error {{ kind: {}, message: \"{}\"", to_string(kind_),
                                own_length_ ? message_.substr(0, *own_length_) : message_);
  if (os_code_) out += fmt::format(", os_code: {}", *os_code_);
  if (cause_) out += fmt::format(", cause: {}", cause_->debug());
  out += " }";
  return out;
}

std::string Error::chain() const {
  // A wrapping error's message ends with its cause's text already.
  if (own_length_ && cause_) return message_.substr(0, *own_length_) + cause_->chain();
  std::string out = message_;
  for (const Error* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    // A wrapping cause prints everything below itself, so the walk ends here: "save" caused by
    // "open: " wrapped around "denied" gives "save: open: denied".
    if (c->own_length_ && c->cause_) return out + c->chain();
    out += c->message();
  }
  return out;
}

}  // namespace tolvane
