/*
 * Checks how env_var() reports a variable that is unset, empty, valid UTF-8 or invalid UTF-8, by
 * changing one in the test's own process.
 */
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

  // E9 opens a three-byte UTF-8 sequence that does not go on here, so text() has no value to give.
  setenv("TOLVANE_BASE_TEST", "caf\xE9", 1);
  EXPECT_EQ(env_var("TOLVANE_BASE_TEST").state, EnvVar::State::NotUnicode);
  EXPECT_FALSE(env_var("TOLVANE_BASE_TEST").text().has_value());
  unsetenv("TOLVANE_BASE_TEST");
}

}  // namespace
}  // namespace tolvane
