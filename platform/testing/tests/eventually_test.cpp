/*
 * Checks what eventually() promises: it calls a condition again and again until it holds or the
 * limit passes, and its result carries the outcome and a message. Conditions count or time their
 * own calls where a test compares them with that result.
 */
#include "testing/eventually.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tolvane::test {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

TEST(Eventually, EndsAtTheFirstCheckThatHolds) {
  int checks = 0;
  EXPECT_TRUE(eventually([&] { return ++checks == 3; }, 10s));
  EXPECT_EQ(checks, 3);
}

TEST(Eventually, AFailureNamesTheLimitAndWhatTheLastCheckSaw) {
  int checks = 0;
  const auto result =
      eventually([&] { return ::testing::AssertionFailure() << "window at " << ++checks; }, 30ms);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.message(), HasSubstr("not met within 30 ms (" + std::to_string(checks) + " checks)"));
  EXPECT_THAT(result.message(), HasSubstr("; last seen: window at " + std::to_string(checks)));
  // One check alone would satisfy both matches above; this shows that the condition was polled.
  EXPECT_GT(checks, 1);
}

TEST(Eventually, ABoolConditionFailsWithTheLimitOnly) {
  const auto result = eventually([] { return false; }, 5ms);
  ASSERT_FALSE(result);
  EXPECT_THAT(result.message(), HasSubstr("not met within 5 ms"));
  EXPECT_THAT(result.message(), Not(HasSubstr("last seen")));
}

TEST(Eventually, TheLastCheckComesAtOrAfterTheLimit) {
  std::vector<Clock::time_point> checks;
  const auto start = Clock::now();
  // The comma expression records the time of the check, then yields false, so the wait runs to its
  // limit.
  EXPECT_FALSE(eventually([&] { return checks.push_back(Clock::now()), false; }, 40ms));
  ASSERT_GE(checks.size(), 2u);
  EXPECT_GE(checks.back() - start, 40ms);
  EXPECT_LT(checks[checks.size() - 2] - start, 40ms) << "checks go on past the limit";
}

}  // namespace
}  // namespace tolvane::test
