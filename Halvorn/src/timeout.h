#pragma once
// The timeout argument and the dialog's timer period.

#include <cstdint>
#include <string_view>

namespace halvorn {

// The timeout argument as whole seconds, read as a base-10 integer: leading white space is skipped, one
// sign is accepted, and reading stops at the first character that is not a digit ("30s" gives 30). No
// digits give 0. A value beyond the 32-bit range saturates at its limit instead of wrapping.
std::int32_t ParseTimeoutSeconds(std::string_view text);

// Seconds to milliseconds, computed in 64 bits and clamped to the 32-bit signed range, so that a large
// timeout never wraps round to a short (or negative) one.
std::int32_t TimeoutMilliseconds(std::int32_t seconds);

// The longest and shortest periods a timer accepts.
inline constexpr std::uint32_t kMaxTimerPeriodMs = 0x7FFFFFFF;
inline constexpr std::uint32_t kMinTimerPeriodMs = 10;

// The period a timer set to `milliseconds` runs with: the value taken as unsigned, then clamped to the
// accepted range, so a negative timeout gives the longest period (about 24.8 days).
std::uint32_t TimerPeriodMs(std::int32_t milliseconds);

}  // namespace halvorn
