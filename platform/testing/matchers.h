#pragma once
// Matchers for Result and Status that print the error when they fail:
//   EXPECT_THAT(open(path), IsOk());
//   ASSERT_THAT(parse(text), IsOkAndHolds(42));

#include <gmock/gmock.h>

#include <ostream>
#include <type_traits>
#include <utility>

#include "base/error.h"

namespace tolvane::test {

MATCHER(IsOk, "is a value, not an error") {
  if (arg.has_value()) return true;
  *result_listener << "error: " << arg.error().debug();
  return false;
}

namespace internal {

// Polymorphic, so that the inner matcher can be a plain value or any gmock matcher (Gt, HasSubstr,
// ElementsAre...) of the result's value type.
template <typename Inner>
class IsOkAndHoldsMatcher {
 public:
  explicit IsOkAndHoldsMatcher(Inner inner) : inner_(std::move(inner)) {}

  template <typename R>
  operator ::testing::Matcher<R>() const {  // NOLINT: implicit by design, as gmock's own matchers
    return ::testing::Matcher<R>(new Impl<R>(inner_));
  }

 private:
  template <typename R>
  class Impl : public ::testing::MatcherInterface<R> {
    using Value = typename std::remove_cvref_t<R>::value_type;

   public:
    explicit Impl(const Inner& inner) : inner_(::testing::SafeMatcherCast<const Value&>(inner)) {}

    void DescribeTo(std::ostream* os) const override {
      *os << "is a value that ";
      inner_.DescribeTo(os);
    }
    void DescribeNegationTo(std::ostream* os) const override {
      *os << "is an error or a value that ";
      inner_.DescribeNegationTo(os);
    }
    bool MatchAndExplain(R arg, ::testing::MatchResultListener* listener) const override {
      if (!arg.has_value()) {
        *listener << "error: " << arg.error().debug();
        return false;
      }
      return inner_.MatchAndExplain(*arg, listener);
    }

   private:
    ::testing::Matcher<const Value&> inner_;
  };

  Inner inner_;
};

}  // namespace internal

template <typename Inner>
internal::IsOkAndHoldsMatcher<Inner> IsOkAndHolds(Inner inner) {
  return internal::IsOkAndHoldsMatcher<Inner>(std::move(inner));
}

// An error whose text matches `matcher`.
MATCHER_P(IsErrorWith, matcher,
          "is an error whose text " + ::testing::DescribeMatcher<std::string>(matcher)) {
  if (arg.has_value()) {
    *result_listener << "is a value";
    return false;
  }
  return ::testing::ExplainMatchResult(matcher, arg.error().message(), result_listener);
}

// An error of the given kind, wherever its text comes from.
MATCHER_P(IsErrorOfKind, kind, std::string("is an error of kind ") + ::tolvane::to_string(kind)) {
  if (arg.has_value()) {
    *result_listener << "is a value";
    return false;
  }
  *result_listener << "error: " << arg.error().debug();
  return arg.error().kind() == kind;
}

}  // namespace tolvane::test
