#include <gtest/gtest.h>

#include "windows/launch.h"

namespace tolvane::win {
namespace {

TEST(SplitCommandLine, WindowsRules) {
  struct Case {
    std::string line;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"\"C:\\Program Files\\x.exe\" ", {"C:\\Program Files\\x.exe"}},
      {"\"/opt/v/tolvane-ui.exe\" a b c", {"/opt/v/tolvane-ui.exe", "a", "b", "c"}},
      {"prog  a\t\tb ", {"prog", "a", "b"}},
      {"prog \"b c\" d", {"prog", "b c", "d"}},
      {"prog a\\\\b", {"prog", "a\\\\b"}},        // backslashes not before a quote stay
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},  // 2n backslashes: n, then the quote opens
      {"prog a\\\"b", {"prog", "a\"b"}},          // 2n+1: n and a literal quote
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},      // a doubled quote inside quotes
      {"prog \"\"", {"prog", ""}},
      {"\"C:\\dir\\\" x", {"C:\\dir\\", "x"}},  // no escapes in the program name
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_command_line(c.line), c.argv) << c.line;
}

}  // namespace
}  // namespace tolvane::win
