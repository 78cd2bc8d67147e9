#pragma once
// The output file: the dialog's result as single bytes, with CR LF line ends.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace halvorn {

struct EncodedText {
  std::string bytes;
  // False when the text holds a character that has no single byte (above U+00FF) or bytes that are not
  // UTF-8; `bytes` then holds the text before it.
  bool complete = true;
};

// U+0000-U+00FF become the byte of the same value (ISO-8859-1), a line feed becomes CR LF.
EncodedText EncodeResultText(std::string_view utf8);

// Writes `text` (UTF-8) into the file at `path`, created when missing and emptied when present, with no
// byte-order mark and no line end. The file is opened as base/safe_file.h describes (no link that another
// user could have planted on the way, a regular file with one name only), and refused while another
// writer holds it. A path of 260 UTF-16 units or more, as typed or in its absolute form,
// is refused as the platform's path limit requires. A text that cannot be encoded is written up to the
// character that stops it, and the write fails.
tolvane::Status WriteOutputFile(const std::filesystem::path& path, std::string_view text);

}  // namespace halvorn
