#include "base/strings.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(StringsTest, DecodesPercentEncoding) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"}, {"a%20b", "a b"}, {"%25", "%"},
      {"caf%C3%a9", "caf\xc3\xa9"}, {"100%", "100%"}, {"%4", "%4"},
      {"%zz%41", "%zzA"},           {"%%41", "%A"},   {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(percent_decode(in), want) << in;
}

}  // namespace
}  // namespace tolvane
