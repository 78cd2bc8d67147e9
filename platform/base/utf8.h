#pragma once
// The one UTF-8 decoder: every place that needs the characters of UTF-8 text, or to know whether bytes
// are UTF-8 at all, goes through it, so that all of them agree on what is malformed.

#include <cstddef>
#include <cstdint>
#include <cstring>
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
inline std::optional<Utf8Char> decode_utf8(std::string_view text);

// Whether all of `text` is UTF-8. Inline, with the decoder, for the codec's hot loop over strings.
inline bool is_valid_utf8(std::string_view text);

// The length of `text` in UTF-16 units, as the platform's path limits count: two for a character past
// U+FFFF, one for any other character and one for each byte that begins no valid sequence.
size_t utf16_length(std::string_view text);

inline std::optional<Utf8Char> decode_utf8(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[0]);
  if (lead < 0x80) return Utf8Char{lead, 1};
  size_t length;
  char32_t cp;
  char32_t least;  // the smallest value that needs this many bytes: anything below is overlong
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, cp = lead & 0x1F, least = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, cp = lead & 0x0F, least = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, cp = lead & 0x07, least = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Utf8Char{cp, length};
}

inline bool is_valid_utf8(std::string_view text) {
  while (!text.empty()) {
    // Runs of ASCII, the common case, are passed over eight bytes at a time.
    if (text.size() >= 8) {
      uint64_t word;
      std::memcpy(&word, text.data(), 8);
      if ((word & 0x8080808080808080ull) == 0) {
        text.remove_prefix(8);
        continue;
      }
    }
    auto c = decode_utf8(text);
    if (!c) return false;
    text.remove_prefix(c->length);
  }
  return true;
}

}  // namespace tolvane
