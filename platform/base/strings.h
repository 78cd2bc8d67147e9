#pragma once

#include <string>
#include <string_view>

namespace tolvane {

// "%XX" becomes its byte; a '%' not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view text);

// The text between double quotes, as a debug form shows a string: quote, backslash, \n, \r, \t and NUL
// get their short escapes; other control characters (U+0000-U+001F, U+007F, U+0080-U+009F) become
// \u{hex}; everything else, invalid UTF-8 included, is kept as it is.
std::string quoted_debug(std::string_view text);

}  // namespace tolvane
