/*
 * Checks the conversion of clock times to text and back, mostly with tables of inputs and expected
 * results. format_time() is given a moment and an offset from UTC, parse_time() must return the
 * exact moment or nothing, and to_civil() is checked field by field. The tables hold literal
 * texts, so writing and reading are checked apart and not just against each other.
 */
#include "base/civil_time.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

using namespace std::chrono;

// 2026-03-04 05:06:07.123456789 UTC
SysTime moment() {
  // The nine digits of the fraction all differ, so a cut at the wrong place shows; with rounding,
  // %E6S would give .123457 instead of .123456.
  return SysTime(sys_days(year(2026) / 3 / 4)) + hours(5) + minutes(6) + seconds(7) + nanoseconds(123456789);
}

TEST(CivilTimeTest, FormatsByPattern) {
  struct Case {
    const char* pattern;
    SysTime t;
    // Added to t before the fields are taken, and printed by %z: zero as Z, five and a half hours
    // as +05:30.
    seconds offset;
    std::string text;
  };
  const SysTime new_year = SysTime(sys_days(year(2026) / 1 / 1));
  // Some rows change the day through the offset: 05:06:07 less six hours is 23:06:07 on March 3.
  // The 1969 row has a negative count since the epoch, which must be rounded down to a day;
  // rounded towards zero it would show 1970-01-01.
  const Case cases[] = {
      {"%Y-%m-%dT%H:%M:%E3S%z", moment(), seconds(0), "2026-03-04T05:06:07.123Z"},
      {"%Y-%m-%dT%H:%M:%E3S%z", moment(), hours(5) + minutes(30), "2026-03-04T10:36:07.123+05:30"},
      {"%Y-%m-%dT%H:%M:%E*S%z", moment(), seconds(0), "2026-03-04T05:06:07.123456789Z"},
      // Trailing zeros of the fraction go; no point at all for a whole second.
      {"%Y-%m-%dT%H:%M:%E*S%z", new_year, seconds(0), "2026-01-01T00:00:00Z"},
      {"%Y-%m-%dT%H:%M:%E*S%z", new_year + milliseconds(120), -hours(8), "2025-12-31T16:00:00.12-08:00"},
      // Fractions are truncated, never rounded up into the next second.
      {"%Y-%m-%dT%H:%M:%E3S%z", new_year + nanoseconds(999999), seconds(0), "2026-01-01T00:00:00.000Z"},
      {"%H:%M:%E3S", new_year - nanoseconds(1), seconds(0), "23:59:59.999"},
      {"%Y-%m-%dT%H:%M:%E6SZ", moment(), seconds(0), "2026-03-04T05:06:07.123456Z"},
      {"%Y-%m-%dT%H:%M:%E9S", new_year + nanoseconds(5), seconds(0), "2026-01-01T00:00:00.000000005"},
      {"%Y-%m-%dT%H-%M-%E3S", moment(), seconds(0), "2026-03-04T05-06-07.123"},
      {"%Y/%m/%d %H:%M:%S", moment(), -hours(6), "2026/03/03 23:06:07"},
      {"%Y-%m-%d", SysTime(sys_days(year(2024) / 2 / 29)) + hours(23), hours(1), "2024-03-01"},
      {"%Y-%m-%d", SysTime(sys_days(year(2024) / 2 / 29)) + hours(23), seconds(0), "2024-02-29"},
      {"%Y-%m-%d", SysTime(sys_days(year(1969) / 12 / 31)) + hours(23), seconds(0), "1969-12-31"},
      {"%H:%M:%S", moment(), -(hours(9) + minutes(30)), "19:36:07"},
      {"%z", moment(), -(minutes(45)), "-00:45"},
      // The 12-hour clock, and numbers without their leading zero.
      {"%-m/%-d/%Y %-I:%M:%S %p", moment(), seconds(0), "3/4/2026 5:06:07 AM"},
      {"%I %p", new_year, seconds(0), "12 AM"},
      {"%I %p", new_year + hours(12), seconds(0), "12 PM"},
      {"%-I %p", new_year + hours(23), seconds(0), "11 PM"},
      {"%-H:%-M:%-S", new_year + hours(10) + minutes(20) + seconds(3), seconds(0), "10:20:3"},
      {"%-d.%-Y %-E3S", moment(), seconds(0), "4.%-Y %-E3S"},
      {"100%% at %H", moment(), seconds(0), "100% at 05"},
      // Anything that is not a field is written as it stands.
      {"%q %E0S %E", moment(), seconds(0), "%q %E0S %E"},
      {"trailing %", moment(), seconds(0), "trailing %"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(format_time(c.pattern, c.t, c.offset), c.text) << c.pattern;
}

TEST(CivilTimeTest, ReadsBackWhatAPatternWrote) {
  struct Case {
    const char* pattern;
    const char* text;
    std::optional<SysTime> t;
  };
  // %E3S reads three digits of the fraction, so the expected moment lacks the last 456789
  // nanoseconds.
  const SysTime millis = moment() - nanoseconds(456789);
  // A date without a time of day is read as midnight, as the row for 2024-02-29 shows.
  const Case cases[] = {
      {"%Y-%m-%dT%H-%M-%E3S", "2026-03-04T05-06-07.123", millis},
      {"w-%Y-%m-%dT%H-%M-%E3S.log", "w-2026-03-04T05-06-07.123.log", millis},
      {"%Y-%m-%d", "2024-02-29", SysTime(sys_days(year(2024) / 2 / 29))},
      {"%Y-%m-%dT%H:%M:%S", "2026-12-31T23:59:59", SysTime(sys_days(year(2027) / 1 / 1)) - seconds(1)},
      {"%Y-%m-%dT%H-%M-%E3S", "2026-03-04T05-06-07", std::nullopt},       // no fraction
      {"%Y-%m-%dT%H-%M-%E3S", "2026-03-04T05-06-07.1234", std::nullopt},  // text left over
      {"%Y-%m-%dT%H-%M-%E3S", "2026-13-04T05-06-07.123", std::nullopt},   // no 13th month
      {"%Y-%m-%d", "2025-02-29", std::nullopt},                           // no leap day that year
      {"%Y-%m-%d", "2025-04-31", std::nullopt},
      {"%Y-%m-%d", "2025-00-10", std::nullopt},
      {"%H:%M:%S", "24:00:00", std::nullopt},
      {"%H:%M:%S", "23:60:00", std::nullopt},
      {"%H:%M:%S", "23:59:60", std::nullopt},
      {"%Y-%m-%d", "2025-1-10", std::nullopt},  // digits are fixed in number
      {"%Y-%m-%d", "2025-+1-10", std::nullopt},
      {"%Y-%m-%d", "20x5-01-10", std::nullopt},
      {"%Y-%m-%d", "2025/01/10", std::nullopt},  // literal text must match
      {"%Y-%m-%d", "", std::nullopt},
      {"%Y-%m-%dT%H:%M:%E*S", "2026-03-04T05:06:07", std::nullopt},  // only fixed-width fields
      {"%Y%z", "2026Z", std::nullopt},
      {"%-m/%-d/%Y", "3/4/2026", std::nullopt},
      {"%I %p", "05 AM", std::nullopt},
  };
  // An empty optional equals only another empty one, so this one comparison checks both the
  // accepted rows and the refused ones.
  for (const auto& c : cases)
    EXPECT_EQ(parse_time(c.pattern, c.text), c.t) << c.pattern << " " << c.text;
}

// Moments from any system-clock time, also years a nanosecond time point cannot hold.
TEST(CivilTimeTest, YearsFarFromTheEpoch) {
  struct Case {
    Moment t;
    const char* text;
  };
  // A signed 64-bit count of nanoseconds from 1970 reaches from about 1677 to 2262, so the years
  // 100, 1600 and 9999 lie outside it. The moments just before 1601 and just before the epoch need
  // rounding down, or their date would be a day late.
  const Case cases[] = {
      {sys_days(year(100) / 1 / 1), "0100-01-01 00:00:00"},
      {sys_days(year(1601) / 1 / 1) - milliseconds(1), "1600-12-31 23:59:59.999"},
      {sys_days(year(9999) / 12 / 31) + hours(23) + minutes(59) + seconds(59), "9999-12-31 23:59:59"},
      {sys_seconds(seconds(-1)), "1969-12-31 23:59:59"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_time("%Y-%m-%d %H:%M:%E*S", c.t), c.text);
  }
}

TEST(CivilTimeTest, CivilFieldsAtAnOffset) {
  // 05:06:07 less 5:07 is 23:59:07 of the day before: the borrow runs from the minutes through the
  // hours to the day, while seconds and nanoseconds stay as they were.
  const CivilTime c = to_civil(moment(), -(hours(5) + minutes(7)));
  EXPECT_EQ(c.year, 2026);
  EXPECT_EQ(c.month, 3u);
  EXPECT_EQ(c.day, 3u);
  EXPECT_EQ(c.hour, 23u);
  EXPECT_EQ(c.minute, 59u);
  EXPECT_EQ(c.second, 7u);
  EXPECT_EQ(c.nanosecond, 123456789u);
}

}  // namespace
}  // namespace tolvane
