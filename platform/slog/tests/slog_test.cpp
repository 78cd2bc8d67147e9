/*
 * Checks the exact text that log lines and their parts come out as. The handler tests pass a
 * hand-built record with a fixed time and a zero UTC offset to a text handler whose writer keeps
 * lines in memory, so a whole line can be compared. JSON escaping and the time formats are tested
 * by calling their functions directly.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slog/slog.h"

namespace tolvane::slog {
namespace {

using namespace std::chrono;

struct MemoryWriter : Writer {
  std::vector<std::string> lines;
  Status write(std::string_view line) override {
    lines.emplace_back(line);
    return {};
  }
};

// 2026-03-04 05:06:07.123456789 UTC
TimePoint fixed_time() {
  // The digits below the millisecond are there to be cut off: the lines expect .123Z from
  // .123456789.
  return TimePoint(sys_days(year(2026) / 3 / 4)) + hours(5) + minutes(6) + seconds(7) +
         nanoseconds(123456789);
}

TEST(TextQuoting, ValuesAndKeys) {
  struct Case {
    std::string in, out;
  };
  // A backslash alone does not force quotes, but once something else does, such as the space in
  // "Program Files", each backslash is doubled. The case with a NUL gives its length, since a
  // plain literal would end at that byte.
  const Case cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a=b", "\"a=b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"C:\\Windows\\tolvane.exe", "C:\\Windows\\tolvane.exe"},
      {"C:\\Program Files\\x", "\"C:\\\\Program Files\\\\x\""},
      {"line\nbreak", "\"line\\nbreak\""},
      {"tab\there", "\"tab\\there\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x1b[0m", "\"\\x1b[0m\""},
      {"bad\xff", "\"bad\\xff\""},
      {"r\xef\xbf\xbd", "\"r\xef\xbf\xbd\""},   // U+FFFD forces quotes, stays as it is
      {"caf\xc3\xa9", "caf\xc3\xa9"},           // printable non-ASCII stays bare
      {"nb\xc2\xa0sp", "\"nb\\u00a0sp\""},      // a non-ASCII space
      {"zw\xe2\x80\x8bsp", "\"zw\\u200bsp\""},  // an unprintable format character
      {"del\x7f", "del\x7f"},
  };
  for (const auto& c : cases) {
    MemoryWriter w;
    // The writer lives on the stack, so its shared pointer gets a deleter that does nothing.
    auto h = std::make_shared<TextHandler>(std::shared_ptr<Writer>(&w, [](auto*) {}), Level::Info,
                                           fixed_zone(seconds(0)));
    // Each input serves once as a value and once as a key, since both must be quoted alike.
    Record r{fixed_time(), Level::Info, "m", std::nullopt, {str("k", c.in), str(c.in, "v")}};
    ASSERT_TRUE(h->handle(rt::Context::background(), r));
    EXPECT_EQ(w.lines.at(0),
              "time=2026-03-04T05:06:07.123Z level=INFO msg=m k=" + c.out + " " + c.out + "=v\n")
        << c.in;
  }
}

TEST(JsonEscaping, Strings) {
  struct Case {
    std::string in, out;
  };
  // An invalid byte becomes the replacement character here, whereas the text form keeps its value
  // as \xff.
  const Case cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"\n\r\t", "\"\\n\\r\\t\""},
      {"\x01\x1f", "\"\\u0001\\u001f\""},
      {"<&>", "\"<&>\""},
      {"bad\xff", "\"bad\\ufffd\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(json_escape(c.in), c.out) << c.in;
}

TEST(LogLines, AnErrorAttributeCarriesEveryCause) {
  // A registry failure: the system's code as the error, what the file system said as its cause.
  const Error failed = Error(ErrorKind::NotFound, "The system cannot find the file specified.")
                           .with_cause(Error::from_errno(ENOENT, "open HKLM/SOFTWARE"));
  // The expected text runs from the outside in: the prefix, the error's own message, then its
  // cause.
  const Error wrapped = Error::wrap("failed to get installation type: ", failed);
  MemoryWriter w;
  auto h = std::make_shared<TextHandler>(std::shared_ptr<Writer>(&w, [](auto*) {}), Level::Info,
                                         fixed_zone(seconds(0)));
  Record r{fixed_time(), Level::Info, "m", std::nullopt, {err("reason", wrapped)}};
  ASSERT_TRUE(h->handle(rt::Context::background(), r));
  EXPECT_EQ(
      w.lines.at(0),
      "time=2026-03-04T05:06:07.123Z level=INFO msg=m reason=\"failed to get installation type: The system "
      "cannot find the file specified.: open HKLM/SOFTWARE: No such file or directory\"\n");
}

TEST(LogLines, JsonTimeDropsTrailingZeros) {
  auto t = TimePoint(sys_days(year(2026) / 1 / 1));
  EXPECT_EQ(format_time_nano(t, seconds(0)), "2026-01-01T00:00:00Z");
  // Eight hours back from midnight falls on the previous day and year, and 120 ms prints as .12.
  EXPECT_EQ(format_time_nano(t + milliseconds(120), -hours(8)), "2025-12-31T16:00:00.12-08:00");
  // 999999 ns is just short of a millisecond and must not be rounded up to .001.
  EXPECT_EQ(format_time_millis(t + nanoseconds(999999), seconds(0)), "2026-01-01T00:00:00.000Z");
}

}  // namespace
}  // namespace tolvane::slog
