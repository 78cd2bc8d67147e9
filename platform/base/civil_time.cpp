/*
 * Turns moments into calendar fields and text, and text back into moments. format_time takes its
 * numbers from to_civil, while parse_time collects them from digits and checks the date at the
 * end. Both read the pattern through field_at and so agree on where a field ends, but formatting
 * copies an unknown field unchanged where parsing refuses it. Only local_offset consults the
 * system's time zone; the other functions use the offset they are given, or UTC.
 */
#include "base/civil_time.h"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace tolvane {

namespace {

using namespace std::chrono;

constexpr uint32_t kPowersOfTen[] = {1,      10,      100,      1000,      10000,
                                     100000, 1000000, 10000000, 100000000, 1000000000};

// Keeps the last two decimal digits only, so `v` should be below 100: 7 gives "07", or "7" when
// not padded.
void two_digits(std::string& out, unsigned v, bool padded = true) {
  if (padded || v >= 10) out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// The first `n` of the nine digits of a fraction of a second.
void fraction_digits(std::string& out, uint32_t nanos, int n) {
  // The division truncates and the width restores leading zeros: 45,000,000 ns with n = 3 becomes
  // 45 and is written "045".
  fmt::format_to(std::back_inserter(out), "{:0{}}", nanos / kPowersOfTen[9 - n], n);
}

void offset_text(std::string& out, seconds offset) {
  if (offset == seconds(0)) {
    out += 'Z';
    return;
  }
  auto s = offset.count();
  out += s < 0 ? '-' : '+';
  // The sign is already written, so the divisions work on the magnitude: -19800 gives "-05:30".
  // Seconds beyond a whole minute are dropped.
  if (s < 0) s = -s;
  two_digits(out, static_cast<unsigned>(s / 3600));
  out += ':';
  two_digits(out, static_cast<unsigned>(s / 60 % 60));
}

// The field at `pattern[i]` (just past a '%'): its letter, the digits of an %E<n>S ('*' for %E*S), and
// the index past it. A letter of 0 marks a malformed field.
struct Field {
  char letter = 0;
  int digits = 0;  // %E<n>S: n; %E*S: -1
  size_t end = 0;
};

Field field_at(std::string_view pattern, size_t i) {
  if (i >= pattern.size()) return {0, 0, i};
  if (pattern[i] != 'E') return {pattern[i], 0, i + 1};
  // A malformed field ends right after the 'E', so format_time writes "%E5X" back whole: "%E" as
  // the field, then "5X" as plain characters.
  if (i + 2 >= pattern.size() || pattern[i + 2] != 'S') return {0, 0, i + 1};
  const char n = pattern[i + 1];
  if (n == '*') return {'S', -1, i + 3};
  if (n >= '1' && n <= '9') return {'S', n - '0', i + 3};
  return {0, 0, i + 1};
}

}  // namespace

CivilTime to_civil(Moment t, seconds offset) {
  const sys_seconds local = t.seconds + offset;
  // floor rounds towards the past, which keeps `secs` within 0 to 86399 before 1970 too: one
  // second before the epoch is 1969-12-31 with 86399 left, or 23:59:59.
  const sys_days day = floor<days>(local);
  const year_month_day ymd{day};
  const auto secs = (local - day).count();
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(secs / 3600);
  c.minute = static_cast<unsigned>(secs / 60 % 60);
  c.second = static_cast<unsigned>(secs % 60);
  c.nanosecond = t.nanos;
  return c;
}

seconds local_offset(Moment t) {
  const std::time_t secs = static_cast<std::time_t>(t.seconds.time_since_epoch().count());
  std::tm tm{};
  // The conversion fails when the year does not fit a tm; the moment is then treated as UTC.
  if (::localtime_r(&secs, &tm) == nullptr) return seconds(0);
  return seconds(tm.tm_gmtoff);
}

std::string format_time(std::string_view pattern, Moment t, seconds offset) {
  const CivilTime c = to_civil(t, offset);
  std::string out;
  out.reserve(pattern.size() + 16);
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      out += pattern[i++];
      continue;
    }
    // A '%' that ends the pattern counts as padded, so the index handed to field_at never exceeds
    // the pattern's size.
    const bool padded = i + 1 >= pattern.size() || pattern[i + 1] != '-';
    const Field f = field_at(pattern, padded ? i + 1 : i + 2);
    // Only the plain two-digit numbers can drop their zero; "%-Y" and "%-E3S" are copied to the
    // output.
    if (!padded && f.letter != 'm' && f.letter != 'd' && f.letter != 'H' && f.letter != 'I' &&
        f.letter != 'M' && !(f.letter == 'S' && f.digits == 0)) {
      out.append(pattern.substr(i, f.end - i));  // no unpadded form: written as it stands
      i = f.end;
      continue;
    }
    switch (f.letter) {
      case 'Y':
        fmt::format_to(std::back_inserter(out), "{:04}", c.year);
        break;
      case 'm':
        two_digits(out, c.month, padded);
        break;
      case 'd':
        two_digits(out, c.day, padded);
        break;
      case 'H':
        two_digits(out, c.hour, padded);
        break;
      case 'I':
        // Hours 0 and 12 both show as 12, and 13 shows as 1.
        two_digits(out, c.hour % 12 == 0 ? 12 : c.hour % 12, padded);
        break;
      case 'p':
        out += c.hour < 12 ? "AM" : "PM";
        break;
      case 'M':
        two_digits(out, c.minute, padded);
        break;
      case 'S':
        two_digits(out, c.second, padded);
        if (f.digits > 0) {
          out += '.';
          fraction_digits(out, c.nanosecond, f.digits);
        } else if (f.digits < 0 && c.nanosecond != 0) {
          out += '.';
          fraction_digits(out, c.nanosecond, 9);
          // The fraction is not zero here, so the loop stops at a digit before it reaches the
          // point: 500,000,000 ns leaves ".5".
          while (out.back() == '0')
            out.pop_back();
        }
        break;
      case 'z':
        offset_text(out, offset);
        break;
      case '%':
        out += '%';
        break;
      default:
        // Not a field: written as it stands.
        out.append(pattern.substr(i, f.end - i));
        break;
    }
    i = f.end;
  }
  return out;
}

std::optional<SysTime> parse_time(std::string_view pattern, std::string_view text) {
  size_t at = 0;
  // `n` digits at the current place of the text.
  auto number = [&](size_t n) -> std::optional<uint32_t> {
    // `at` never passes the end of the text, so this subtraction cannot wrap.
    if (text.size() - at < n) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      const char ch = text[at + k];
      if (ch < '0' || ch > '9') return std::nullopt;
      // At most nine digits are read, and 999,999,999 fits in 32 bits.
      v = v * 10 + static_cast<uint32_t>(ch - '0');
    }
    at += n;
    return v;
  };
  auto literal = [&](char ch) {
    if (at >= text.size() || text[at] != ch) return false;
    ++at;
    return true;
  };
  // Fields that the pattern lacks keep the epoch's values: "%H:%M" with "01:30" gives 01:30 on
  // 1970-01-01.
  uint32_t y = 1970, mo = 1, d = 1, h = 0, mi = 0, s = 0, nanos = 0;
  for (size_t i = 0; i < pattern.size();) {
    if (pattern[i] != '%') {
      if (!literal(pattern[i++])) return std::nullopt;
      continue;
    }
    const Field f = field_at(pattern, i + 1);
    std::optional<uint32_t> v;
    switch (f.letter) {
      case 'Y':
        v = number(4);
        // The 0 is a placeholder; a failed read leaves `v` empty and the check after the switch
        // returns.
        y = v.value_or(0);
        break;
      case 'm':
        v = number(2);
        mo = v.value_or(0);
        break;
      case 'd':
        v = number(2);
        d = v.value_or(0);
        break;
      case 'H':
        v = number(2);
        h = v.value_or(0);
        break;
      case 'M':
        v = number(2);
        mi = v.value_or(0);
        break;
      case 'S':
        // %E*S has no fixed width, so it can be written but not read.
        if (f.digits < 0) return std::nullopt;
        v = number(2);
        s = v.value_or(0);
        if (v && f.digits > 0) {
          auto frac = literal('.') ? number(static_cast<size_t>(f.digits)) : std::nullopt;
          if (!frac) return std::nullopt;
          // Scales the digits to nanoseconds: "045" under %E3S is 45 * 1,000,000.
          nanos = *frac * kPowersOfTen[9 - f.digits];
        }
        break;
      case '%':
        // A percent sign carries no number; the 0 only marks the match as a success.
        if (literal('%')) v = 0;
        break;
      default:
        return std::nullopt;
    }
    if (!v) return std::nullopt;
    i = f.end;
  }
  if (at != text.size()) return std::nullopt;
  const year_month_day ymd{year(static_cast<int>(y)), month(mo), day(d)};
  // ok() rejects dates such as 30 February, and a leap second written as 60 is refused.
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return SysTime(sys_days(ymd)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(nanos);
}

}  // namespace tolvane
