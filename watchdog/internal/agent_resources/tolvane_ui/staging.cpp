/*
 * Finds the temporary folder and returns it as UTF-8. The newer lookup is used when the given
 * finder yields a function, the older one otherwise; both fill a fixed UTF-16 buffer that one
 * helper converts.
 */
#include "internal/agent_resources/tolvane_ui/staging.h"

#include <atomic>
#include <vector>

#include <unicode/ustring.h>

#include "windows/temp_path.h"

namespace watchdog::tolvane_ui {

namespace {

// Never null, so secureTempDir without an argument does not reach the older lookup.
TempPathProc find_get_temp_path2() {
  return &tolvane::win::GetTempPath2W;
}

// The units up to the first zero among the first `length`, as UTF-8 (an unpaired surrogate becomes
// U+FFFD).
std::string folder_text(const std::vector<char16_t>& buffer, uint32_t length) {
  size_t n = 0;
  while (n < length && n < buffer.size() && buffer[n] != u'\0')
    ++n;
  // A UTF-16 unit needs at most 3 bytes in UTF-8 (a surrogate pair takes 4 for two units), plus
  // one for the terminator: 261 units reserve 784 bytes.
  std::string out(n * 3 + 1, '\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written,
                     reinterpret_cast<const UChar*>(buffer.data()), static_cast<int32_t>(n), 0xFFFD, nullptr,
                     &status);
  // A failed conversion yields an empty string, not an error.
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<size_t>(written));
  return out;
}

}  // namespace

tolvane::Result<std::string> callGetTempPath(TempPathProc proc, const std::string& name) {
  std::vector<char16_t> buffer(tempPathBufLen, u'\0');
  uint32_t length = proc(tempPathBufLen, buffer.data());
  // Zero signals failure, and the last error is read at once, before another call can replace it.
  if (length == 0)
    return tolvane::fail(tolvane::Error::wrap(name + " failed: ", tolvane::win::GetLastError()));
  // A length above the buffer size is the size needed, not the length written: 300 against 261 is
  // refused and the buffer is not read.
  if (length > tempPathBufLen)
    return tolvane::fail(name + " reported an unexpectedly long path (" + std::to_string(length) + " chars)");
  return folder_text(buffer, length);
}

tolvane::Result<std::string> legacyTempDir() {
  std::vector<char16_t> buffer(tempPathBufLen, u'\0');
  uint32_t length = tolvane::win::GetTempPathW(tempPathBufLen, buffer.data());
  if (length == 0)
    return tolvane::fail(tolvane::Error::wrap("GetTempPath failed: ", tolvane::win::GetLastError()));
  // Too long for the buffer: nothing was written, so there is no folder to hand out.
  if (length > tempPathBufLen)
    return tolvane::fail("GetTempPath reported an unexpectedly long path (" + std::to_string(length) +
                         " chars)");
  return folder_text(buffer, length);
}

tolvane::Result<std::string> secureTempDir(TempPathLookup lookup) {
  static std::atomic<TempPathProc> resolved{nullptr};
  // Only the built-in finder uses the kept pointer, so a finder passed by a caller is called each
  // time and never changes what others get. Threads racing on the first call merely store the same
  // address.
  TempPathProc proc = lookup == find_get_temp_path2 ? resolved.load() : nullptr;
  if (proc == nullptr) {
    proc = lookup();
    if (proc != nullptr && lookup == find_get_temp_path2) resolved.store(proc);
  }
  if (proc == nullptr) return legacyTempDir();
  return callGetTempPath(proc, "GetTempPath2W");
}

tolvane::Result<std::string> secureTempDir() {
  return secureTempDir(find_get_temp_path2);
}

}  // namespace watchdog::tolvane_ui
