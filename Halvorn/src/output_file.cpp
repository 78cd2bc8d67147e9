/*
 * Writes a result text to a file in a fixed order: check the path length, open, lock, empty,
 * encode, write, close. EncodeResultText never fails outright; it returns the bytes it could make
 * and a flag, which WriteOutputFile turns into an error only after those bytes are in the file.
 */
#include "src/output_file.h"

#include <cerrno>

#include <sys/file.h>
#include <unistd.h>

#include "base/safe_file.h"
#include "base/utf8.h"

namespace halvorn {

using tolvane::Error;
using tolvane::ErrorKind;
using tolvane::fail;

namespace {

// The longest path the platform's file calls take, with its terminating zero.
constexpr size_t kMaxPath = 260;

}  // namespace

EncodedText EncodeResultText(std::string_view utf8) {
  EncodedText out;
  out.bytes.reserve(utf8.size());
  while (!utf8.empty()) {
    auto d = tolvane::decode_utf8(utf8);
    if (!d || d->code_point > 0xFF) {
      // Decoding stops here instead of skipping the character, so the bytes are an unbroken prefix
      // of the text: "a€b" gives "a".
      out.complete = false;
      break;
    }
    if (d->code_point == U'\n') out.bytes += '\r';
    out.bytes += static_cast<char>(d->code_point);
    utf8.remove_prefix(d->length);
  }
  return out;
}

tolvane::Status WriteOutputFile(const std::filesystem::path& path, std::string_view text) {
  std::error_code ec;
  // The absolute form serves only the length check; the open below gets the path as given.
  const auto absolute = std::filesystem::absolute(path, ec).lexically_normal();
  if (ec) return fail(Error(ErrorKind::Io, "absolute path of " + path.string() + ": " + ec.message()));
  if (tolvane::utf16_length(path.string()) >= kMaxPath ||
      tolvane::utf16_length(absolute.string()) >= kMaxPath)
    return fail(Error(ErrorKind::InvalidInput, "The filename or extension is too long."));

  tolvane::SafeOpenOptions options;
  options.mode = 0666;
  ASSIGN_OR_RETURN(tolvane::SafeFile file, tolvane::open_safe_file(path, options));
  tolvane::UniqueFd fd = std::move(file.fd);
  // The file is the writer's alone while it writes: a second notifier writing the same file is refused
  // rather than interleaved.
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return fail(Error::from_errno(errno, path.string() + " is in use by another process"));
  // Emptied only once the lock is held, since cutting the file earlier would destroy what another
  // writer is putting there.
  if (::ftruncate(fd.get(), 0) != 0) return fail(Error::from_errno(errno, "truncate " + path.string()));
  const EncodedText encoded = EncodeResultText(text);
  TRY(tolvane::write_all(fd.get(), encoded.bytes));
  // Closed by hand because a destructor could not report a failed close, which may be the first
  // sign of a failed write.
  if (::close(fd.release()) != 0) return fail(Error::from_errno(errno, "close " + path.string()));
  if (!encoded.complete)
    return fail(Error(ErrorKind::InvalidData, "the result holds a character that has no single byte"));
  return {};
}

}  // namespace halvorn
