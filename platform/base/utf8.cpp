/*
 * Counts UTF-16 units by decoding from the front, stepping one byte past malformed input.
 */
#include "base/utf8.h"

namespace tolvane {

size_t utf16_length(std::string_view text) {
  size_t units = 0;
  while (!text.empty()) {
    auto c = decode_utf8(text);
    units += c && c->code_point > 0xFFFF ? 2 : 1;
    text.remove_prefix(c ? c->length : 1);
  }
  return units;
}

}  // namespace tolvane
