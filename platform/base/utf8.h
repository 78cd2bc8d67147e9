#pragma once
// The one UTF-8 decoder: every place that needs the characters of UTF-8 text, or to know whether bytes
// are UTF-8 at all, goes through it, so that all of them agree on what is malformed.

#include <cstddef>
#include <optional>
#include <string_view>

namespace tolvane {

struct Utf8Char {
  char32_t code_point;
  size_t length;  // bytes of its sequence, 1 to 4
};

// The character whose sequence begins `text`, or nothing when `text` is empty or its first byte begins no
// valid sequence: a continuation byte, a byte that never appears in UTF-8, a truncated or overlong
// sequence, a surrogate or a value past U+10FFFF.
std::optional<Utf8Char> decode_utf8(std::string_view text);

bool is_valid_utf8(std::string_view text);

// The length of `text` in UTF-16 units, as the platform's path limits count: two for a character past
// U+FFFF, one for any other character and one for each byte that begins no valid sequence.
size_t utf16_length(std::string_view text);

}  // namespace tolvane
