/*
 * Picks a temporary folder by the effective user and writes its path as UTF-16 into the caller's
 * buffer. Both lookups end in answer(), which adds the separator, converts the text and applies
 * the length rules. Failures pass through fail_with(), which stores the error for the calling
 * thread and gives the 0 to return; a successful call leaves an earlier error in place.
 */
#include "windows/temp_path.h"

#include <cerrno>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <unicode/ustring.h>

#include "base/env.h"
#include "windows/known_folders.h"

namespace tolvane::win {

namespace {

thread_local Error t_last_error(ErrorKind::Other, "The operation completed successfully.");

// UTF-8 text never has more UTF-16 units than bytes, so one extra unit is enough for ICU's
// terminating zero. Malformed bytes become U+FFFD instead of failing the conversion.
std::u16string to_utf16(const std::string& text) {
  std::u16string out(text.size() + 1, u'\0');
  int32_t length = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &length,
                       text.data(), static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return u"";
  out.resize(static_cast<size_t>(length));
  return out;
}

uint32_t answer(const std::string& folder, uint32_t buffer_length, char16_t* buffer) {
  std::string with_separator = folder;
  if (with_separator.empty() || with_separator.back() != '/') with_separator += '/';
  std::u16string wide = to_utf16(with_separator);
  uint32_t length = static_cast<uint32_t>(wide.size());
  // "/tmp" becomes "/tmp/", 5 units: a buffer of 5 is left untouched and the answer is 6, while a
  // buffer of 6 is filled and the answer is 5.
  if (buffer == nullptr || buffer_length < length + 1) return length + 1;
  wide.copy(buffer, wide.size());
  buffer[length] = u'\0';
  return length;
}

uint32_t fail_with(Error error) {
  t_last_error = std::move(error);
  return 0;
}

std::string user_temp_folder() {
  EnvVar tmpdir = env_var("TMPDIR");
  if (tmpdir.is_set() && !tmpdir.value.empty()) return tmpdir.value;
  return "/tmp";
}

}  // namespace

uint32_t GetTempPathW(uint32_t buffer_length, char16_t* buffer) {
  return answer(user_temp_folder(), buffer_length, buffer);
}

uint32_t GetTempPath2W(uint32_t buffer_length, char16_t* buffer) {
  if (::geteuid() != 0) return GetTempPathW(buffer_length, buffer);
  std::filesystem::path folder = system_drive() / "Windows" / "SystemTemp";
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return fail_with(Error::from_errno(errno, folder.string()));
  struct stat st {};
  // EEXIST says nothing about what is there, so the entry itself is examined; lstat does not
  // follow a symbolic link, which therefore fails the directory test.
  if (::lstat(folder.c_str(), &st) != 0) return fail_with(Error::from_errno(errno, folder.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fail_with(Error::from_errno(EACCES, folder.string()));
  return answer(folder.string(), buffer_length, buffer);
}

Error GetLastError() {
  return t_last_error;
}

void SetLastError(Error error) {
  t_last_error = std::move(error);
}

}  // namespace tolvane::win
