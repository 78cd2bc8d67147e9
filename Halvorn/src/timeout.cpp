/*
 * Turns the timeout argument into a timer period in three steps: text to whole seconds, seconds to
 * milliseconds, milliseconds to a period in the accepted range. The functions share no state, and
 * out-of-range values are clamped, never reported.
 */
#include "src/timeout.h"

#include <algorithm>
#include <limits>

namespace halvorn {

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::int32_t ParseTimeoutSeconds(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && is_space(text[i]))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // Accumulate the magnitude up to one past the 32-bit limit; more digits cannot bring it back.
  constexpr std::int64_t kCap = std::int64_t(std::numeric_limits<std::int32_t>::max()) + 1;
  std::int64_t magnitude = 0;
  // Capping on each digit keeps the product far inside 64 bits however long the text is.
  for (; i < text.size() && is_digit(text[i]); ++i)
    magnitude = std::min(kCap, magnitude * 10 + (text[i] - '0'));
  const std::int64_t value = negative ? -magnitude : magnitude;
  return std::int32_t(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()));
}

std::int32_t TimeoutMilliseconds(std::int32_t seconds) {
  // In 32 bits, 4294968 seconds would wrap to 704 ms; here it becomes 2147483647.
  const std::int64_t ms = std::int64_t(seconds) * 1000;
  return std::int32_t(std::clamp<std::int64_t>(ms, std::numeric_limits<std::int32_t>::min(),
                                               std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t TimerPeriodMs(std::int32_t milliseconds) {
  // For example, -5000 becomes 4294962296 unsigned and is cut to 0x7FFFFFFF, while 0 becomes 10.
  return std::clamp(static_cast<std::uint32_t>(milliseconds), kMinTimerPeriodMs, kMaxTimerPeriodMs);
}

}  // namespace halvorn
