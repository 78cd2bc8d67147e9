#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>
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

// An error value: a text, a kind, an optional OS error code and an optional cause.
// message() is the error's text (a wrapping error's ends with its cause's); chain() adds every cause that
// text does not already carry, and is what logs print (formatting an Error with fmt prints it); debug()
// names the kind, the code and the whole cause chain.
class Error {
 public:
  Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  explicit Error(std::string message) : Error(ErrorKind::Other, std::move(message)) {}

  // An error from an errno value; the message is the given context, or the system's text when empty.
  static Error from_errno(int code, std::string context = {});
  // An error whose text is `context` followed directly by the cause's text ("failed to open: " and the
  // cause), with the cause's kind and the cause kept for matching. chain() and debug() print each text
  // once: this error's own part is `context`.
  static Error wrap(std::string context, Error cause);
  // One error for several: their texts one per line, the first one's kind (Other when there are none).
  // The parts are not kept: nothing matches through a joined error.
  static Error join(const std::vector<Error>& errors);

  // A typed detail for callers that match on more than the kind (as Abseil's status payloads): any
  // copyable value, found again by its type anywhere along the cause chain with find_detail<T>().
  template <class T>
  Error&& with_detail(T value) && {
    detail_ = std::make_shared<const std::any>(std::move(value));
    return std::move(*this);
  }
  template <class T>
  const T* find_detail() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->detail_) {
        if (const T* d = std::any_cast<T>(e->detail_.get())) return d;
      }
    }
    return nullptr;
  }

  Error&& with_cause(Error cause) &&;
  Error& with_cause(Error cause) &;
  Error&& with_os_code(int code) &&;

  ErrorKind kind() const { return kind_; }
  const std::string& message() const { return message_; }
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
  std::shared_ptr<const std::any> detail_;
  // For a wrapping error: the length of its own part of message_, which the cause's text follows.
  std::optional<std::size_t> own_length_;
};

// A value or an error. [[nodiscard]]: a result dropped on the floor is a fault the compiler reports; a
// caller that really does not care writes `(void)`.
template <class T>
class [[nodiscard]] Result : public tl::expected<T, Error> {
 public:
  using Base = tl::expected<T, Error>;
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}
};
using Status = Result<void>;

inline tl::unexpected<Error> fail(Error error) {
  return tl::unexpected<Error>(std::move(error));
}
inline tl::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return tl::unexpected<Error>(Error(kind, std::move(message)));
}
inline tl::unexpected<Error> fail(std::string message) {
  return tl::unexpected<Error>(Error(std::move(message)));
}

namespace detail {
template <class T, class E>
T take_value(tl::expected<T, E>&& r) {
  return std::move(*r);
}
template <class E>
void take_value(tl::expected<void, E>&&) {}
}  // namespace detail

}  // namespace tolvane

// `fmt::format("{}", error)` prints the whole chain, so a log line carrying an error loses no cause.
template <>
struct fmt::formatter<tolvane::Error> : fmt::formatter<std::string_view> {
  template <class FormatContext>
  auto format(const tolvane::Error& error, FormatContext& ctx) const {
    return fmt::formatter<std::string_view>::format(error.chain(), ctx);
  }
};

// Lets tl::expected's and_then/or_else accept callables that return a Result.
template <class T>
struct tl::detail::is_expected_impl<tolvane::Result<T>> : std::true_type {};

// Error propagation, as SerenityOS's TRY and Abseil's ASSIGN_OR_RETURN:
//   TRY(expr)                    evaluates a Result (or any tl::expected); on error returns that error,
//                                of whatever type it is, from the enclosing function; otherwise yields
//                                the value (nothing for a Status).
//   TRY_CONTEXT(context, expr)   the same, but an error returns wrapped: `context` followed by the
//                                error's text, the error kept as its cause. `context` is evaluated only
//                                on error.
//   ASSIGN_OR_RETURN(lhs, expr)  declares or assigns lhs from a Result's value, or returns its error.
#define TOLVANE_CONCAT_INNER(a, b) a##b
#define TOLVANE_CONCAT(a, b) TOLVANE_CONCAT_INNER(a, b)

#define TRY(...)                                                       \
  ({                                                                   \
    auto _tolvane_try_result = (__VA_ARGS__);                          \
    if (!_tolvane_try_result) [[unlikely]]                             \
      return ::tl::unexpected(std::move(_tolvane_try_result).error()); \
    ::tolvane::detail::take_value(std::move(_tolvane_try_result));     \
  })

#define TRY_CONTEXT(context, ...)                                                                        \
  ({                                                                                                     \
    auto _tolvane_try_result = (__VA_ARGS__);                                                            \
    if (!_tolvane_try_result) [[unlikely]]                                                               \
      return ::tolvane::fail(::tolvane::Error::wrap((context), std::move(_tolvane_try_result).error())); \
    ::tolvane::detail::take_value(std::move(_tolvane_try_result));                                       \
  })

#define ASSIGN_OR_RETURN(lhs, ...) \
  TOLVANE_ASSIGN_OR_RETURN_IMPL(TOLVANE_CONCAT(_tolvane_aor_, __LINE__), lhs, __VA_ARGS__)
#define TOLVANE_ASSIGN_OR_RETURN_IMPL(tmp, lhs, ...) \
  auto tmp = (__VA_ARGS__);                          \
  if (!tmp) [[unlikely]]                             \
    return ::tl::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
