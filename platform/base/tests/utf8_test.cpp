#include "base/utf8.h"

#include <string>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(Utf8Test, DecodesTheFirstCharacterOrRefusesItsSequence) {
  struct Case {
    std::string bytes;
    std::optional<char32_t> code_point;  // none: not a valid sequence
    size_t length;
  };
  const Case cases[] = {
      {"a", U'a', 1},
      {std::string("\0x", 2), U'\0', 1},
      {"\x7F", 0x7F, 1},
      {"\xC2\x80", 0x80, 2},   // the smallest two-byte value
      {"\xC3\xA9!", 0xE9, 2},  // only the first character
      {"\xDF\xBF", 0x7FF, 2},
      {"\xE0\xA0\x80", 0x800, 3},        // the smallest three-byte value
      {"\xE2\x80\x94", 0x2014, 3},       // em dash
      {"\xEF\xBF\xBD", 0xFFFD, 3},       // the replacement character itself is valid
      {"\xF0\x90\x80\x80", 0x10000, 4},  // the smallest four-byte value
      {"\xF0\x9F\x98\x80", 0x1F600, 4},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"", std::nullopt, 0},
      {"\x80", std::nullopt, 0},  // a lone continuation byte
      {"\xBF", std::nullopt, 0},
      {"\xC0\xAF", std::nullopt, 0},          // overlong "/"
      {"\xC1\xBF", std::nullopt, 0},          // overlong
      {"\xE0\x9F\xBF", std::nullopt, 0},      // overlong three-byte form
      {"\xF0\x8F\xBF\xBF", std::nullopt, 0},  // overlong four-byte form
      {"\xED\xA0\x80", std::nullopt, 0},      // a surrogate
      {"\xED\xBF\xBF", std::nullopt, 0},
      {"\xF4\x90\x80\x80", std::nullopt, 0},  // past U+10FFFF
      {"\xF5\x80\x80\x80", std::nullopt, 0},  // a lead byte UTF-8 never has
      {"\xFF", std::nullopt, 0},
      {"\xE2\x80", std::nullopt, 0},      // truncated
      {"\xE2\x28\xA1", std::nullopt, 0},  // a second byte that is no continuation
      {"\xF0\x9F\x98", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto got = decode_utf8(c.bytes);
    ASSERT_EQ(got.has_value(), c.code_point.has_value()) << testing::PrintToString(c.bytes);
    if (got) {
      EXPECT_EQ(got->code_point, *c.code_point) << testing::PrintToString(c.bytes);
      EXPECT_EQ(got->length, c.length) << testing::PrintToString(c.bytes);
    }
    // Text that begins with no valid sequence is no UTF-8 text.
    if (!got && !c.bytes.empty()) {
      EXPECT_FALSE(is_valid_utf8(c.bytes)) << testing::PrintToString(c.bytes);
    }
  }
}

TEST(Utf8Test, ValidatesWholeTexts) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain", true},
      {"\xE2\x80\x94", true},       // em dash
      {"\xF0\x9F\x98\x80", true},   // emoji
      {"\xC0\xAF", false},          // overlong "/"
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xE2\x80", false},          // truncated
      {"\x80", false},              // lone continuation
      {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x98\x80", true},
      {"caf\xE9", false},                   // Latin-1, not UTF-8
      {"ok\xC3", false},                    // cut at the end
      {"\xC3\xA9\x80", false},              // a stray continuation after a valid character
      {"\xED\xA0\x80\xED\xB0\x80", false},  // a surrogate pair as CESU-8 writes it
      // Long ASCII runs are skipped a word at a time: what follows or interrupts them still counts.
      {"abcdefghijklmnop", true},
      {"abcdefgh\xC3\xA9ijklmnopq", true},
      {"abcdefg\xC3\xA9", true},
      {"abcdefghijklmnop\xFF", false},
      {"abcdefg\x80hijklmnop", false},
      {"abcdefghijklmno\xC3", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(Utf8Test, CountsUtf16Units) {
  struct Case {
    std::string bytes;
    size_t units;
  };
  const Case cases[] = {
      {"", 0},
      // Characters beyond U+FFFF take two units.
      {"a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 5},
      {"\xFF\xFE", 2},      // each byte that is not UTF-8 counts as one
      {"\xF0\x9F\x98", 3},  // a truncated sequence too
      {"ok\xC3", 3},
  };
  for (const auto& c : cases)
    EXPECT_EQ(utf16_length(c.bytes), c.units) << testing::PrintToString(c.bytes);
}

}  // namespace
}  // namespace tolvane
