#pragma once
// The text of the value a page hands to `window.external.Complete`, as the platform's variant conversion
// to a string gives it (US English formats): a number with up to 15 significant digits ("%.15G": 42,
// 0.3, 1E+21, 1.23456789012346E+17, 1E-07; negative zero as 0), a boolean as -1 or 0, a date in local
// time as M/D/YYYY with h:mm:ss AM/PM after it (the time left out at midnight, the date left out on
// 12/30/1899, the day zero of the platform's dates).

#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace halvorn {

// The page script describes the value as a JSON array: ["string", text], ["empty"] (undefined or no
// value), ["null"], ["boolean", b], ["number", n] (a finite number), ["date", milliseconds since
// 1970-01-01 UTC] or ["text", text] (what the script's own string conversion gave for anything else).
// A value with no text form (null, an invalid date, a date outside the years 100 to 9999) gives
// "(null)"; so does a description that is none of these.
std::string VariantText(const nlohmann::json& value);

// The number's text ("%.15G", negative zero as "0").
std::string NumberText(double value);

// The local date and time of `milliseconds` since 1970-01-01 UTC; nothing outside the years 100 to 9999.
std::string DateText(std::int64_t milliseconds);

}  // namespace halvorn
