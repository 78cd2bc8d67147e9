/*
 * Turns a text made up wholly of decimal digits into a bounded number, or nothing.
 */
#include "windows/numbers.h"

#include <charconv>

namespace tolvane::win {

std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Digits followed by anything else, as in "12a", are refused whole.
  if (ec != std::errc() || end != text.data() + text.size() || value > max) return std::nullopt;
  return value;
}

}  // namespace tolvane::win
