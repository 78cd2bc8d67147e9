#include "src/variant_text.h"

#include <ctime>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace halvorn {

namespace {

constexpr const char* kNoText = "(null)";

}  // namespace

std::string NumberText(double value) {
  if (value == 0) return "0";
  return fmt::format("{:.15G}", value);
}

std::string DateText(std::int64_t milliseconds) {
  // Far outside the years 100 to 9999 in any time zone; keeps time_t arithmetic in range.
  constexpr std::int64_t kLimit = 4'000'000LL * 86'400'000;
  if (milliseconds < -kLimit || milliseconds > kLimit) return kNoText;
  std::int64_t seconds = milliseconds / 1000, millis = milliseconds % 1000;
  if (millis < 0) seconds -= 1, millis += 1000;
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  if (::localtime_r(&t, &tm) == nullptr) return kNoText;
  const int year = tm.tm_year + 1900;
  if (year < 100 || year > 9999) return kNoText;
  const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
  const std::string time =
      fmt::format("{}:{:02}:{:02} {}", hour12, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
  if (year == 1899 && tm.tm_mon == 11 && tm.tm_mday == 30) return time;
  const std::string date = fmt::format("{}/{}/{:04}", tm.tm_mon + 1, tm.tm_mday, year);
  if (tm.tm_hour == 0 && tm.tm_min == 0 && tm.tm_sec == 0 && millis == 0) return date;
  return date + " " + time;
}

std::string VariantText(const nlohmann::json& value) {
  if (!value.is_array() || value.empty() || !value[0].is_string()) return kNoText;
  const std::string& kind = value[0].get_ref<const std::string&>();
  const bool has = value.size() == 2;
  if ((kind == "string" || kind == "text") && has && value[1].is_string()) return value[1].get<std::string>();
  if (kind == "empty") return "";
  if (kind == "boolean" && has && value[1].is_boolean()) return value[1].get<bool>() ? "-1" : "0";
  if (kind == "number" && has && value[1].is_number()) return NumberText(value[1].get<double>());
  if (kind == "date" && has && value[1].is_number()) {
    const double ms = value[1].get<double>();
    if (ms >= -9e15 && ms <= 9e15) return DateText(static_cast<std::int64_t>(ms));
  }
  return kNoText;
}

}  // namespace halvorn
