/*
 * Checks how errors are built, chained, printed and passed up through results. An Error can hold
 * another as its cause, and the first tests compare the views of such a chain: message(), chain(),
 * debug() and formatting with fmt. The middle tests send errors through small functions using TRY,
 * ASSIGN_OR_RETURN and TRY_CONTEXT, and the last ones check the test matchers themselves, with
 * both accepted and rejected results.
 */
#include "base/error.h"

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace tolvane {
namespace {

TEST(ErrorTest, MessageShowsOwnTextDebugShowsKindCodeAndCauses) {
  Error inner = Error::from_errno(ENOENT, "open pipe");
  // with_cause() leaves the outer message as it is, while chain() and debug() also show the cause.
  Error outer = Error(ErrorKind::Unavailable, "transport error").with_cause(inner);

  EXPECT_EQ(outer.message(), "transport error");
  EXPECT_EQ(inner.kind(), ErrorKind::NotFound);
  EXPECT_EQ(inner.os_code(), ENOENT);
  EXPECT_EQ(outer.debug(),
            "Error { kind: Unavailable, message: \"transport error\", cause: Error { kind: NotFound, "
            "message: \"open pipe: No such file or directory\", os_code: 2 } }");
  EXPECT_EQ(outer.chain(), "transport error: open pipe: No such file or directory");
}

TEST(ErrorTest, AWrappingErrorPrintsEachTextOnce) {
  Error system = Error::from_errno(ENOENT);
  // A text given to wrap() is a prefix: message() already includes the text of the causes, and
  // chain() must not add them a second time. The kind comes from the wrapped error, so NotFound
  // reaches the outermost one.
  Error reader = Error::wrap("failed to get string value for key X: ", system);
  Error outer = Error::wrap("failed to get installation type: ", reader);
  const std::string text =
      "failed to get installation type: failed to get string value for key X: No such file or directory";
  EXPECT_EQ(outer.message(), text);
  EXPECT_EQ(outer.chain(), text);
  EXPECT_EQ(outer.kind(), ErrorKind::NotFound);
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->cause()->os_code(), ENOENT);
  // debug() shows just the own text of each level, since the causes are nested in it anyway.
  EXPECT_EQ(outer.debug(),
            "Error { kind: NotFound, message: \"failed to get installation type: \", cause: Error { kind: "
            "NotFound, message: \"failed to get string value for key X: \", cause: Error { kind: NotFound, "
            "message: \"No such file or directory\", os_code: 2 } } }");
  // Below a plain error with a cause, the chain goes on through the wrapping one's own text only.
  Error plain = Error("transport error").with_cause(reader);
  EXPECT_EQ(plain.chain(),
            "transport error: failed to get string value for key X: No such file or directory");
}

TEST(ErrorTest, FormattingAndJoiningKeepEveryCause) {
  const Error refused =
      Error(ErrorKind::Unavailable, "transport error").with_cause(Error::from_errno(ECONNREFUSED));
  const Error wrapped = Error::wrap("Failed to connect: ", refused);
  EXPECT_EQ(fmt::format("{}", refused), "transport error: Connection refused");
  // The width applies to the finished text, so "x" is padded to five characters.
  EXPECT_EQ(fmt::format("[{:>5}]", Error("x")), "[    x]");
  EXPECT_EQ(fmt::format("{}", wrapped), "Failed to connect: transport error: Connection refused");

  // join() puts the chain of each error on a line of its own and takes the kind of the first. The
  // result has no cause, so its message must carry the causes' texts. An empty list gives Other.
  const Error joined = Error::join({refused, Error(ErrorKind::Io, "second")});
  EXPECT_EQ(joined.message(), "transport error: Connection refused\nsecond");
  EXPECT_EQ(joined.kind(), ErrorKind::Unavailable);
  EXPECT_EQ(joined.cause(), nullptr);
  EXPECT_EQ(Error::join({}).kind(), ErrorKind::Other);
}

TEST(ErrorTest, ADetailIsFoundByItsTypeAlongTheChain) {
  struct OpenFailed {
    std::string path;
  };
  Error system = Error::from_errno(ENOENT);
  // The detail hangs on the middle error, so the search from outer finds it one cause down, while
  // system, below it, does not.
  Error reader = Error::wrap("failed to open x: ", system).with_detail(OpenFailed{"x"});
  Error outer = Error::wrap("failed to read: ", reader);
  ASSERT_NE(outer.find_detail<OpenFailed>(), nullptr);
  EXPECT_EQ(outer.find_detail<OpenFailed>()->path, "x");
  EXPECT_EQ(outer.find_detail<int>(), nullptr);
  EXPECT_EQ(system.find_detail<OpenFailed>(), nullptr);
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return fail(ErrorKind::InvalidInput, "odd");
    return v / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_THAT(half(3), tolvane::test::IsErrorOfKind(ErrorKind::InvalidInput));
  EXPECT_EQ(half(3).error().message(), "odd");
}

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return fail(ErrorKind::InvalidInput, fmt::format("not a digit: {}", c));
  return c - '0';
}
Status check_even(int v) {
  if (v % 2 != 0) return fail(ErrorKind::InvalidData, "odd");
  return {};
}
// The order matters to the tests: a is read and checked before b is looked at. TRY gives the value
// of a Result or just passes on a failed Status; ASSIGN_OR_RETURN declares the variable itself.
Result<int> sum_of_even_digits(char a, char b) {
  int x = TRY(parse_digit(a));
  TRY(check_even(x));
  ASSIGN_OR_RETURN(int y, parse_digit(b));
  TRY(check_even(y));
  return x + y;
}

TEST(ErrorTest, TryAndAssignOrReturnPassTheFirstErrorUp) {
  using test::IsErrorWith;
  using test::IsOkAndHolds;
  EXPECT_THAT(sum_of_even_digits('2', '4'), IsOkAndHolds(6));
  EXPECT_THAT(sum_of_even_digits('x', '4'), IsErrorWith("not a digit: x"));
  // 'x' would fail too, but 3 is refused first, so the second digit is not read.
  EXPECT_THAT(sum_of_even_digits('3', 'x'), IsErrorWith("odd"));
  EXPECT_THAT(sum_of_even_digits('2', 'y'), IsErrorWith("not a digit: y"));
  EXPECT_THAT(sum_of_even_digits('2', '5'), IsErrorWith("odd"));
}

// An error type of a caller's own passes through TRY unchanged.
struct Refusal {
  int code;
};
tl::expected<int, Refusal> checked(int v) {
  if (v < 0) return tl::unexpected(Refusal{v});
  return v;
}
tl::expected<int, Refusal> doubled(int v) {
  // For -4 this line returns the Refusal; going on would call checked(-8) and report code -8.
  int x = TRY(checked(v));
  ASSIGN_OR_RETURN(int y, checked(x * 2));
  return y;
}

TEST(ErrorTest, TryPassesAnErrorOfAnyTypeUp) {
  EXPECT_EQ(doubled(3).value(), 6);
  ASSERT_FALSE(doubled(-4));
  EXPECT_EQ(doubled(-4).error().code, -4);
}

Result<int> digit_in_context(char c, int* contexts_built) {
  // The outer parentheses make the comma expression one macro argument; its counter goes up only
  // when the context text is built.
  return TRY_CONTEXT((++*contexts_built, fmt::format("failed to read digit {}: ", c)), parse_digit(c));
}

TEST(ErrorTest, TryContextWrapsTheErrorAndBuildsItsTextOnlyOnError) {
  int built = 0;
  EXPECT_THAT(digit_in_context('7', &built), test::IsOkAndHolds(7));
  EXPECT_EQ(built, 0);

  const Result<int> bad = digit_in_context('x', &built);
  EXPECT_EQ(built, 1);
  EXPECT_THAT(bad, test::IsErrorWith("failed to read digit x: not a digit: x"));
  EXPECT_THAT(bad, test::IsErrorOfKind(ErrorKind::InvalidInput));
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->message(), "not a digit: x");
}

TEST(ErrorTest, IsErrorOfKindNamesTheKindAndRejectsValuesAndOtherKinds) {
  using test::IsErrorOfKind;
  EXPECT_THAT(Status(fail(ErrorKind::TimedOut, "late")), IsErrorOfKind(ErrorKind::TimedOut));
  // Matches() turns a matcher into a plain predicate, so a rejection can be expected without
  // failing the test.
  EXPECT_FALSE(::testing::Matches(IsErrorOfKind(ErrorKind::TimedOut))(Status(fail(ErrorKind::Io, "x"))));
  EXPECT_FALSE(::testing::Matches(IsErrorOfKind(ErrorKind::TimedOut))(Result<int>(1)));
  EXPECT_EQ(::testing::DescribeMatcher<Status>(IsErrorOfKind(ErrorKind::NotFound)),
            "is an error of kind NotFound");
}

TEST(ErrorTest, IsOkPrintsTheErrorItRejects) {
  Result<int> bad = fail(ErrorKind::Io, "disk on fire");
  ::testing::StringMatchResultListener listener;
  EXPECT_FALSE(::testing::ExplainMatchResult(test::IsOk(), bad, &listener));
  EXPECT_EQ(listener.str(), "error: Error { kind: Io, message: \"disk on fire\" }");
}

TEST(ErrorTest, IsOkAndHoldsTakesAValueOrAnyMatcherOfTheValueType) {
  using test::IsOkAndHolds;
  using ::testing::ExplainMatchResult;
  using ::testing::HasSubstr;
  const Result<std::string> text = std::string("disk is fine");
  EXPECT_THAT(text, IsOkAndHolds("disk is fine"));
  EXPECT_THAT(text, IsOkAndHolds(HasSubstr("fine")));
  EXPECT_THAT(Result<int>(7), IsOkAndHolds(::testing::AllOf(::testing::Gt(3), ::testing::Lt(9))));

  EXPECT_FALSE(::testing::Matches(IsOkAndHolds(HasSubstr("fire")))(text));
  // This message contains "fire" as well, so a matcher that looked into the error's text would
  // wrongly accept it.
  const Result<std::string> bad = fail(ErrorKind::Io, "disk on fire");
  ::testing::StringMatchResultListener listener;
  EXPECT_FALSE(ExplainMatchResult(IsOkAndHolds(HasSubstr("fire")), bad, &listener));
  EXPECT_EQ(listener.str(), "error: Error { kind: Io, message: \"disk on fire\" }");
  EXPECT_EQ(::testing::DescribeMatcher<Result<int>>(IsOkAndHolds(::testing::Gt(3))),
            "is a value that is > 3");
}

}  // namespace
}  // namespace tolvane
