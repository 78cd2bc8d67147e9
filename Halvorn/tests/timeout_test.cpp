#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "src/timeout.h"

namespace halvorn {
namespace {

TEST(TimeoutTest, ArgumentAsSeconds) {
  struct Case {
    std::string text;
    std::int32_t seconds;
  };
  const Case cases[] = {
      {"30", 30},
      {"30s", 30},
      {" 15", 15},
      {"\t\n15", 15},
      {"+7", 7},
      {"-5", -5},
      {"abc", 0},
      {"", 0},
      {"spawn", 0},
      {"-", 0},
      {"- 5", 0},
      {"--5", 0},
      {"15 20", 15},
      {"007", 7},
      {"2147483647", 2147483647},
      // Beyond the 32-bit range the value saturates instead of wrapping into something short.
      {"2147483648", 2147483647},
      {"99999999999999999999999", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-99999999999999999999999", -2147483647 - 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseTimeoutSeconds(c.text), c.seconds) << '"' << c.text << '"';
}

TEST(TimeoutTest, TimerPeriodFromSeconds) {
  struct Case {
    std::int32_t seconds;
    std::int32_t milliseconds;
    std::uint32_t period;
  };
  const Case cases[] = {
      {1, 1000, 1000},
      {30, 30000, 30000},
      {2147483, 2147483000, 2147483000},
      // 4294968 s is 4294968000 ms, which a 32-bit product wraps round to 704 ms.
      {4294968, 2147483647, 0x7FFFFFFF},
      {2147483647, 2147483647, 0x7FFFFFFF},
      // A negative timeout gives the longest period.
      {-5, -5000, 0x7FFFFFFF},
      {-2147483647 - 1, -2147483647 - 1, 0x7FFFFFFF},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TimeoutMilliseconds(c.seconds), c.milliseconds) << c.seconds;
    EXPECT_EQ(TimerPeriodMs(TimeoutMilliseconds(c.seconds)), c.period) << c.seconds;
  }
  EXPECT_EQ(TimerPeriodMs(1), kMinTimerPeriodMs);
}

}  // namespace
}  // namespace halvorn
