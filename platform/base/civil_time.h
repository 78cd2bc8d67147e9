#pragma once
// The one civil-time formatter: a moment as a calendar date and a clock time (proleptic Gregorian) at a
// fixed offset from UTC, written as text by a pattern, and read back from text that a pattern wrote.
//
// Pattern fields:
//   %Y        the year, four digits
//   %m %d     the month and the day, two digits each
//   %H %M %S  hours (00-23), minutes and seconds, two digits each
//   %I %p     hours on the 12-hour clock (12, 01-11), two digits, and "AM" or "PM"
//   %-m %-d %-H %-I %-M %-S  the same numbers without a leading zero
//   %E<n>S    the seconds, a point and the first n (1-9) digits of their fraction, truncated
//   %E*S      the seconds, then a point and their fraction without trailing zeros unless it is zero
//   %z        the offset as RFC 3339 writes it: "Z" at UTC, else "+hh:mm" or "-hh:mm"
//   %%        a percent sign
// Any other character stands for itself.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane {

using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A moment as whole seconds since the epoch and the nanoseconds past them: made from any system-clock
// time, and wide enough for every year a calendar shows (nanosecond time points end in 1677 and 2262).
struct Moment {
  template <class Duration>
  Moment(std::chrono::sys_time<Duration> t)  // NOLINT: converts implicitly, as time points do
      : seconds(std::chrono::floor<std::chrono::seconds>(t)),
        nanos(static_cast<uint32_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(t - seconds).count())) {}
  std::chrono::sys_seconds seconds;
  uint32_t nanos;  // 0 to 999,999,999
};

struct CivilTime {
  int year = 1970;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  uint32_t nanosecond = 0;
};

// The date and time that a clock `offset` east of UTC shows at `t`.
CivilTime to_civil(Moment t, std::chrono::seconds offset = {});

// The local zone's offset from UTC at `t`.
std::chrono::seconds local_offset(Moment t);

std::string format_time(std::string_view pattern, Moment t, std::chrono::seconds offset = {});

// The moment `text` names in UTC when it fits `pattern` exactly and names a real date and time; the
// pattern may hold only the fixed-width fields (%Y %m %d %H %M %S %E<n>S) and literal text.
std::optional<SysTime> parse_time(std::string_view pattern, std::string_view text);

}  // namespace tolvane
