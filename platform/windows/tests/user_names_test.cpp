/*
 * Checks that the display name is the text before the first comma of a password record's comment
 * field, and that the logon name equals the account name of the user running the test.
 */
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "windows/user_names.h"

namespace tolvane::win {
namespace {

TEST(UserNamesTest, DisplayNameIsTheFirstGecosField) {
  struct Case {
    const char* gecos;
    const char* name;  // nullptr: an error
    const char* error;
  };
  // An empty first field counts as missing even when later fields are filled, and 0xff cannot
  // occur in UTF-8.
  const Case cases[] = {
      {"Ada Lovelace,Room 1,555,,", "Ada Lovelace", nullptr},
      {"Ada", "Ada", nullptr},
      {"", nullptr, "Missing record"},
      {",Room 1", nullptr, "Missing record"},
      {"Ad\xff", nullptr, "Not valid unicode"},
  };
  for (const auto& c : cases) {
    auto got = display_name_from_gecos(c.gecos);
    if (c.name) {
      EXPECT_EQ(got.value(), c.name);
    } else {
      ASSERT_FALSE(got) << c.gecos;
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(UserNamesTest, LogonNameIsTheCallersAccount) {
  auto name = user_name();
  ASSERT_TRUE(name) << name.error().message();
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(*name, pw->pw_name);
}

}  // namespace
}  // namespace tolvane::win
