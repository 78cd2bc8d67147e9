/*
 * Turns a tagged JSON value into display text. VariantText checks the tag and payload type, then
 * passes numbers to NumberText and dates to DateText; whatever fails a check ends as "(null)" and
 * not as an error.
 */
#include "src/variant_text.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/civil_time.h"

namespace halvorn {

namespace {

constexpr const char* kNoText = "(null)";

}  // namespace

std::string NumberText(double value) {
  // Negative zero compares equal to 0, so it is caught here before the format could print "-0".
  if (value == 0) return "0";
  return fmt::format("{:.15G}", value);
}

std::string DateText(std::int64_t milliseconds) {
  // Far outside the years 100 to 9999 in any time zone; keeps time_t arithmetic in range.
  constexpr std::int64_t kLimit = 4'000'000LL * 86'400'000;
  if (milliseconds < -kLimit || milliseconds > kLimit) return kNoText;
  const std::chrono::sys_time<std::chrono::milliseconds> at{std::chrono::milliseconds(milliseconds)};
  const std::chrono::seconds offset = tolvane::local_offset(at);
  const tolvane::CivilTime c = tolvane::to_civil(at, offset);
  if (c.year < 100 || c.year > 9999) return kNoText;
  const std::string time = tolvane::format_time("%-I:%M:%S %p", at, offset);
  // Tested before the midnight rule, so midnight on this day gives "12:00:00 AM" and not a date.
  if (c.year == 1899 && c.month == 12 && c.day == 30) return time;
  const std::string date = tolvane::format_time("%-m/%-d/%Y", at, offset);
  // Fractions count: 500 ms past midnight still prints "12:00:00 AM" after the date.
  if (c.hour == 0 && c.minute == 0 && c.second == 0 && c.nanosecond == 0) return date;
  return date + " " + time;
}

std::string VariantText(const nlohmann::json& value) {
  if (!value.is_array() || value.empty() || !value[0].is_string()) return kNoText;
  const std::string& kind = value[0].get_ref<const std::string&>();
  // Exactly one payload: ["string", "a", "b"] falls through to "(null)".
  const bool has = value.size() == 2;
  if ((kind == "string" || kind == "text") && has && value[1].is_string()) return value[1].get<std::string>();
  if (kind == "empty") return "";
  if (kind == "boolean" && has && value[1].is_boolean()) return value[1].get<bool>() ? "-1" : "0";
  if (kind == "number" && has && value[1].is_number()) return NumberText(value[1].get<double>());
  if (kind == "date" && has && value[1].is_number()) {
    const double ms = value[1].get<double>();
    // Converting a double outside the 64-bit range is undefined, so the range is checked first;
    // the cast then drops any fraction.
    if (ms >= -9e15 && ms <= 9e15) return DateText(static_cast<std::int64_t>(ms));
  }
  return kNoText;
}

}  // namespace halvorn
