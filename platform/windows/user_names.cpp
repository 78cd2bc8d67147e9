/*
 * Looks up the real user's password-database entry, passes it to a callback that picks one field,
 * and returns that field as a UTF-8-checked copy or an error.
 */
#include "windows/user_names.h"

#include <cerrno>
#include <vector>

#include <pwd.h>
#include <unistd.h>

#include "base/env.h"

namespace tolvane::win {

namespace {

// The entry's strings point into the local buf, so `use` must return copies, not views.
template <class F>
auto with_own_entry(F&& use) -> decltype(use(std::declval<const struct passwd&>())) {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns the error number itself; a missing entry can be rc 0 with found null.
  if (rc != 0) return fail(Error::from_errno(rc));
  if (found == nullptr)
    return fail(Error(ErrorKind::NotFound, "No mapping between account names and security IDs was done."));
  return use(*found);
}

Result<std::string> unicode(std::string text) {
  if (!is_valid_utf8(text)) return fail(Error(ErrorKind::InvalidData, "Not valid unicode"));
  return text;
}

}  // namespace

Result<std::string> user_name() {
  return with_own_entry([](const struct passwd& pw) { return unicode(pw.pw_name ? pw.pw_name : ""); });
}

Result<std::string> user_display_name() {
  return with_own_entry(
      [](const struct passwd& pw) { return display_name_from_gecos(pw.pw_gecos ? pw.pw_gecos : ""); });
}

Result<std::string> display_name_from_gecos(std::string_view gecos) {
  // With no comma, find gives npos and substr keeps the whole text; ",Room 4" leaves an empty
  // name.
  std::string_view full = gecos.substr(0, gecos.find(','));
  if (full.empty()) return fail(Error(ErrorKind::NotFound, "Missing record"));
  return unicode(std::string(full));
}

}  // namespace tolvane::win
