#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "src/variant_text.h"
#include "testing/test_env.h"

namespace halvorn {
namespace {

using nlohmann::json;

TEST(VariantTextTest, AsThePlatformsConversionToAString) {
  // Dates in local time: the table is written for UTC.
  tolvane::test::ScopedEnv env;
  env.set("TZ", "UTC");
  ::tzset();
  struct Case {
    std::string description;  // what the page script sends
    std::string text;
  };
  const Case cases[] = {
      {R"(["string", "yes"])", "yes"},
      {R"(["string", ""])", ""},
      {R"(["empty"])", ""},
      {R"(["null"])", "(null)"},
      {R"(["boolean", true])", "-1"},
      {R"(["boolean", false])", "0"},
      // Numbers: 15 significant digits, an exponent beyond them.
      {R"(["number", 42])", "42"},
      {R"(["number", -7])", "-7"},
      {R"(["number", 2147483648])", "2147483648"},
      {R"(["number", 0.30000000000000004])", "0.3"},
      {R"(["number", 0.5])", "0.5"},
      {R"(["number", 123456789012345])", "123456789012345"},
      {R"(["number", 1e15])", "1E+15"},
      {R"(["number", 1e21])", "1E+21"},
      {R"(["number", 123456789012345680])", "1.23456789012346E+17"},
      {R"(["number", 0.0001])", "0.0001"},
      {R"(["number", 1e-7])", "1E-07"},
      {R"(["number", -1.5e300])", "-1.5E+300"},
      {R"(["number", -0.0])", "0"},
      // What the script's own conversion gave (Infinity, NaN, objects).
      {R"(["text", "Infinity"])", "Infinity"},
      {R"(["text", "1,2"])", "1,2"},
      // Dates: midnight without its time, day zero without its date.
      {R"(["date", 0])", "1/1/1970"},
      {R"(["date", 1])", "1/1/1970 12:00:00 AM"},
      {R"(["date", 1700000000000])", "11/14/2023 10:13:20 PM"},
      {R"(["date", 43200000])", "1/1/1970 12:00:00 PM"},
      {R"(["date", -2209161600000])", "12:00:00 AM"},
      {R"(["date", -2209118400000])", "12:00:00 PM"},
      {R"(["date", -2209248000000])", "12/29/1899"},
      {R"(["date", -59011459200000])", "1/1/0100"},
      {R"(["date", 253402300799000])", "12/31/9999 11:59:59 PM"},
      // Outside the platform's dates, or no description at all.
      {R"(["date", -59011459200001])", "(null)"},
      {R"(["date", 253402300800000])", "(null)"},
      {R"(["date", 8.64e15])", "(null)"},
      {R"(["number", "42"])", "(null)"},
      {R"(["weird", 1])", "(null)"},
      {R"("yes")", "(null)"},
      {R"(null)", "(null)"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(VariantText(json::parse(c.description)), c.text) << c.description;
}

}  // namespace
}  // namespace halvorn
