#pragma once
// Matchers for Result and Status that print the error when they fail:
//   EXPECT_THAT(open(path), IsOk());
//   ASSERT_THAT(parse(text), IsOkAndHolds(42));

#include <gmock/gmock.h>

#include "base/error.h"

namespace tolvane::test {

MATCHER(IsOk, "is a value, not an error") {
  if (arg.has_value()) return true;
  *result_listener << "error: " << arg.error().debug();
  return false;
}

MATCHER_P(IsOkAndHolds, matcher,
          "is a value that " + ::testing::DescribeMatcher<decltype(matcher)>(matcher)) {
  if (!arg.has_value()) {
    *result_listener << "error: " << arg.error().debug();
    return false;
  }
  return ::testing::ExplainMatchResult(matcher, *arg, result_listener);
}

// An error whose display text matches `matcher`.
MATCHER_P(IsErrorWith, matcher,
          "is an error whose text " + ::testing::DescribeMatcher<std::string>(matcher)) {
  if (arg.has_value()) {
    *result_listener << "is a value";
    return false;
  }
  return ::testing::ExplainMatchResult(matcher, arg.error().display(), result_listener);
}

}  // namespace tolvane::test
