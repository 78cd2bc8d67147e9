#pragma once
// Numbers read from stand-in files and /proc: decimal digits only (no sign, blank or prefix), and a value
// above the limit is refused instead of wrapping to another value (a uid of 2^32 is not root).

#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tolvane::win {

std::optional<std::uint64_t> parse_decimal(std::string_view text,
                                           std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace tolvane::win
