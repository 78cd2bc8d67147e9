#include "src/output_file.h"

#include <cerrno>
#include <optional>

#include <sys/file.h>
#include <unistd.h>

#include "src/regular_file.h"

namespace halvorn {

using tolvane::Error;
using tolvane::ErrorKind;
using tolvane::fail;

namespace {

// The longest path the platform's file calls take, with its terminating zero.
constexpr size_t kMaxPath = 260;

struct Decoded {
  char32_t code_point;
  size_t length;
};

// One UTF-8 sequence at the start of `s`; nothing for a malformed, overlong or surrogate sequence.
std::optional<Decoded> decode_one(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Decoded{b0, 1};
  size_t length;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Decoded{cp, length};
}

}  // namespace

EncodedText EncodeResultText(std::string_view utf8) {
  EncodedText out;
  out.bytes.reserve(utf8.size());
  while (!utf8.empty()) {
    auto d = decode_one(utf8);
    if (!d || d->code_point > 0xFF) {
      out.complete = false;
      break;
    }
    if (d->code_point == U'\n') out.bytes += '\r';
    out.bytes += static_cast<char>(d->code_point);
    utf8.remove_prefix(d->length);
  }
  return out;
}

size_t Utf16Length(std::string_view utf8) {
  size_t units = 0;
  while (!utf8.empty()) {
    auto d = decode_one(utf8);
    units += d && d->code_point > 0xFFFF ? 2 : 1;
    utf8.remove_prefix(d ? d->length : 1);
  }
  return units;
}

tolvane::Status WriteOutputFile(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return fail(Error(ErrorKind::Io, "absolute path of " + path.string() + ": " + ec.message()));
  if (Utf16Length(path.string()) >= kMaxPath || Utf16Length(absolute.string()) >= kMaxPath)
    return fail(Error(ErrorKind::InvalidInput, "The filename or extension is too long."));

  ASSIGN_OR_RETURN(tolvane::UniqueFd fd, OpenRegularFileForWriting(path, /*append=*/false));
  // The file is the writer's alone while it writes: a second notifier writing the same file is refused
  // rather than interleaved.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return fail(Error::from_errno(errno, path.string() + " is in use by another process"));
  if (::ftruncate(fd.get(), 0) != 0) return fail(Error::from_errno(errno, "truncate " + path.string()));
  const EncodedText encoded = EncodeResultText(text);
  TRY(WriteAll(fd.get(), encoded.bytes));
  if (::close(fd.release()) != 0) return fail(Error::from_errno(errno, "close " + path.string()));
  if (!encoded.complete)
    return fail(Error(ErrorKind::InvalidData, "the result holds a character that has no single byte"));
  return {};
}

}  // namespace halvorn
