/*
 * Checks percent_decode and quoted_debug against tables that pair each input with the exact text
 * expected back.
 */
#include "base/strings.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(StringsTest, DecodesPercentEncoding) {
  // An escape needs two hex digits, in either case. Otherwise the percent sign stays and decoding
  // resumes right after it, so "%%41" gives "%A".
  const std::pair<std::string, std::string> cases[] = {
      {"plain text", "plain text"}, {"a%20b", "a b"}, {"%25", "%"},
      {"caf%C3%a9", "caf\xc3\xa9"}, {"100%", "100%"}, {"%4", "%4"},
      {"%zz%41", "%zzA"},           {"%%41", "%A"},   {"", ""},
  };
  for (const auto& [in, want] : cases)
    EXPECT_EQ(percent_decode(in), want) << in;
}

TEST(StringsTest, QuotesTextAsADebugFormShowsIt) {
  // The explicit length of 4 keeps the zero byte in the string. U+0080 to U+009F are escaped,
  // while U+00A0 and a cut-off \xC2 pass through.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"", R"("")"},
      {R"(C:\Program Files (x86))", R"x("C:\\Program Files (x86)")x"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x01 esc\x1b del\x7f", R"("\u{1} esc\u{1b} del\u{7f}")"},
      {"c1 \xC2\x80 \xC2\x85 \xC2\x9F end", R"("c1 \u{80} \u{85} \u{9f} end")"},
      {"non-ASCII \xC2\xA0 \xC3\xA9 \xE2\x80\x94 kept", "\"non-ASCII \xC2\xA0 \xC3\xA9 \xE2\x80\x94 kept\""},
      {"broken \xC2", "\"broken \xC2\""},
  };
  for (const auto& [text, want] : cases)
    EXPECT_EQ(quoted_debug(text), want) << text;
}

}  // namespace
}  // namespace tolvane
