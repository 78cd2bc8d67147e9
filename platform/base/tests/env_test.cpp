#include "base/env.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(EnvTest, TellsUnsetEmptyNotUnicodeAndSetApart) {
  unsetenv("TOLVANE_BASE_TEST");
  EXPECT_EQ(env_var("TOLVANE_BASE_TEST").state, EnvVar::State::Unset);

  setenv("TOLVANE_BASE_TEST", "", 1);
  EXPECT_EQ(env_var("TOLVANE_BASE_TEST").state, EnvVar::State::Set);
  EXPECT_EQ(env_var("TOLVANE_BASE_TEST").text(), std::string());

  setenv("TOLVANE_BASE_TEST", "caf\xC3\xA9", 1);
  EXPECT_EQ(env_var("TOLVANE_BASE_TEST").text(), std::string("caf\xC3\xA9"));

  setenv("TOLVANE_BASE_TEST", "caf\xE9", 1);
  EXPECT_EQ(env_var("TOLVANE_BASE_TEST").state, EnvVar::State::NotUnicode);
  EXPECT_FALSE(env_var("TOLVANE_BASE_TEST").text().has_value());
  unsetenv("TOLVANE_BASE_TEST");
}

TEST(EnvTest, Utf8Validation) {
  struct Case {
    const char* bytes;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xE2\x80\x94", true},       // em dash
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x80", false},          // truncated
      {"\x80", false},              // lone continuation
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
}

}  // namespace
}  // namespace tolvane
