/*
 * Pins down the filter language: how a comma-separated list of directives is parsed, which
 * directive decides for a given level and target, and what text is refused. Most tests are tables
 * that parse a string and compare the outcome of the quick check by level and target, the parsed
 * directives or the error message. Span conditions need the check that takes a whole Record, as
 * the quick check knows no spans and may only answer that a record is still possible.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/matchers.h"
#include "tracing/tracing.h"

namespace tolvane::tracing {
namespace {

using L = Level;

// Every case goes through the quick check; no directive here has a span condition, so its answer
// is final.
TEST(FilterTest, DecidesByTheMostSpecificLatestDirective) {
  struct Case {
    const char* directives;
    Level level;
    const char* target;
    bool enabled;
  };
  const Case cases[] = {
      // nothing matches: errors only
      {"", L::Error, "a", true},
      {"", L::Warn, "a", false},
      // a bare level applies to every target; case does not matter
      {"warn", L::Warn, "a::b", true},
      {"WARN", L::Info, "a::b", false},
      {"Trace", L::Trace, "x", true},
      // a target matches every target that begins with its text
      {"info,tolvane_ui=debug", L::Debug, "tolvane_ui_lib::conn", true},
      {"info,tolvane_ui=debug", L::Debug, "other", false},
      {"info,tolvane_ui=debug", L::Trace, "tolvane_ui_lib", false},
      // the longer target wins whatever the order
      {"tolvane_ui_lib=trace,info,tolvane_ui=debug", L::Trace, "tolvane_ui_lib::a", true},
      {"tolvane_ui_lib=error,tolvane_ui=debug", L::Warn, "tolvane_ui_lib", false},
      {"tolvane_ui_lib=error,tolvane_ui=debug", L::Debug, "tolvane_ui_x", true},
      // a later directive with the same target replaces the earlier one
      {"tolvane_ui=TRACE,info,tolvane_ui=DEBUG", L::Trace, "tolvane_ui_lib", false},
      {"trace,info", L::Debug, "anything", false},
      {"warn,info", L::Info, "anything", true},
      // off silences a target, also its errors
      {"info,noisy=off", L::Error, "noisy::deep", false},
      {"off", L::Error, "a", false},
      // a target alone allows every level for it
      {"info,chatty", L::Trace, "chatty", true},
      {"info,chatty", L::Debug, "quiet", false},
      // spaces around directives are ignored, empty directives skipped
      {" info , a = debug ,", L::Debug, "a", true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    ASSERT_THAT(filter, test::IsOk()) << c.directives;
    // The directives, level and target are printed on failure, as the table row could not be told
    // otherwise.
    EXPECT_EQ(filter->enabled(c.level, c.target), c.enabled)
        << "\"" << c.directives << "\" " << to_string(c.level) << " " << c.target;
  }
}

// The message quotes the one faulty directive, not the whole list: for "info,=debug" it names
// "=debug". "a=b=c" is split at its first "=", which leaves "b=c" as the level.
TEST(FilterTest, RejectsMalformedDirectivesWithTheirText) {
  struct Case {
    const char* directives;
    const char* message;
  };
  const Case cases[] = {
      {"tolvane_ui=verbose", "invalid filter directive \"tolvane_ui=verbose\": unknown level \"verbose\""},
      {"info,=debug", "invalid filter directive \"=debug\": missing target before \"=\""},
      {"a=", "invalid filter directive \"a=\": unknown level \"\""},
      {"a=b=c", "invalid filter directive \"a=b=c\": unknown level \"b=c\""},
      {"a b=info", "invalid filter directive \"a b=info\": invalid target \"a b\""},
      {"a[span=info", "invalid filter directive \"a[span=info\": missing \"]\""},
      {"a[]=info", "invalid filter directive \"a[]=info\": empty span condition"},
      {"a[s{x]=info", "invalid filter directive \"a[s{x]=info\": missing \"}\""},
      {"a[s]x", "invalid filter directive \"a[s]x\": unexpected text after \"]\""},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    ASSERT_FALSE(filter) << c.directives;
    EXPECT_EQ(filter.error().message(), c.message);
    EXPECT_THAT(filter, tolvane::test::IsErrorOfKind(ErrorKind::InvalidInput));
  }
  // A refused directive must leave the filter unchanged. Unlike parse(), which skips empty parts,
  // add() reports empty text as an error.
  Filter filter;
  EXPECT_FALSE(filter.add("a=loud"));
  EXPECT_FALSE(filter.add(""));
  EXPECT_TRUE(filter.directives().empty());
}

TEST(FilterTest, BracketsAndBracesInFieldValuesEndNeitherConditionNorDirective) {
  struct Case {
    const char* directives;
    std::vector<Field> fields;  // of the first directive
    size_t count;               // directives parsed
  };
  // In the first row the "}" is followed by "]" and then a comma, so the list ends there and x has
  // the value "{". In the last row the comma lies within the field list, so it separates fields,
  // and the empty item after it adds none.
  const Case cases[] = {
      {"a[{x={}],info", {{"x", "{"}}, 2},
      {"a[{x=]}]=debug", {{"x", "]"}}, 1},
      {"a[{x=[1]}]=debug,b=warn", {{"x", "[1]"}}, 2},
      {"a[{x=}]}],info", {{"x", "}]"}}, 2},
      {"a[s{x={a},y=b]c}] = trace , info", {{"x", "{a}"}, {"y", "b]c"}}, 2},
      {"a[{x=,}],info", {{"x", ""}}, 2},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    ASSERT_THAT(filter, test::IsOk()) << c.directives;
    // Checked with ASSERT before the first directive is accessed, and it also shows that the text
    // was split at the right commas.
    ASSERT_EQ(filter->directives().size(), c.count) << c.directives;
    const Directive& first = filter->directives()[0];
    EXPECT_EQ(first.target, "a") << c.directives;
    EXPECT_EQ(first.span_fields, c.fields) << c.directives;
  }
  // The field list decides, so a bracket in a value does not end the condition early.
  auto filter = Filter::parse("info,a[{x=]}]=trace");
  ASSERT_TRUE(filter);
  Record r;
  r.level = L::Trace;
  r.target = "a";
  r.spans = {SpanInfo{"a", "s", L::Info, {{"x", "]"}}}};
  EXPECT_TRUE(filter->enabled(r));
  // With another value the condition fails, "info" is the directive left to decide, and trace is
  // refused.
  r.spans[0].fields[0].second = "x";
  EXPECT_FALSE(filter->enabled(r));
}

TEST(FilterTest, ReplacementKeepsOneDirectivePerTargetAndFields) {
  // Seven directives leave four: the second "a", the second "b[s{f}]" and the final "warn" each
  // replace an earlier one. "b[s{g}]" names another field and so stands beside "b[s{f}]".
  auto filter = Filter::parse("a=trace,b[s{f}]=debug,info,a=warn,b[s{f}]=error,b[s{g}]=trace,warn");
  ASSERT_TRUE(filter);
  const auto& ds = filter->directives();
  ASSERT_EQ(ds.size(), 4u);
  // A replacement takes the position of the directive it replaces, so "a" is still first although
  // its level came later.
  EXPECT_EQ(ds[0].target, "a");
  EXPECT_EQ(ds[0].level, L::Warn);
  EXPECT_EQ(ds[1].span, "s");
  EXPECT_EQ(ds[1].level, L::Error);
  EXPECT_EQ(ds[2].target, "");
  EXPECT_EQ(ds[2].level, L::Warn);
  EXPECT_EQ(ds[3].span_fields.at(0).first, "g");
}

TEST(FilterTest, SpanConditionsNeedAMatchingEnclosingSpan) {
  // Three levels for the same target: info without a matching span, debug inside a span with an
  // id, trace inside the notifications stream.
  auto filter = Filter::parse("info,conn[stream{kind=notifications}]=trace,conn[{id}]=debug");
  ASSERT_TRUE(filter);
  // Builds a record whose target matches "conn" by prefix, so that the spans alone decide the
  // outcome.
  auto record = [](Level level, std::vector<SpanInfo> spans) {
    Record r;
    r.level = level;
    r.target = "conn::task";
    r.spans = std::move(spans);
    return r;
  };
  SpanInfo notifications{"conn", "stream", L::Info, {{"kind", "notifications"}}};
  SpanInfo commands{"conn", "stream", L::Info, {{"kind", "commands"}}};
  // "{id}" gives no value, so a field named id with any value satisfies it.
  SpanInfo with_id{"conn", "call", L::Info, {{"id", "7"}}};

  EXPECT_TRUE(filter->enabled(record(L::Trace, {notifications})));
  // The span name fits but the value of kind does not, so the record falls back to "info".
  EXPECT_FALSE(filter->enabled(record(L::Trace, {commands})));
  EXPECT_FALSE(filter->enabled(record(L::Debug, {commands})));
  EXPECT_TRUE(filter->enabled(record(L::Debug, {with_id})));
  EXPECT_FALSE(filter->enabled(record(L::Trace, {with_id})));
  // Both conditions hold here; the one that also names its span is more specific, so trace wins
  // over debug.
  EXPECT_TRUE(filter->enabled(record(L::Trace, {with_id, notifications})));
  EXPECT_TRUE(filter->enabled(record(L::Info, {})));
  EXPECT_FALSE(filter->enabled(record(L::Debug, {})));
  // Before the spans are known the quick check keeps the record in play.
  EXPECT_TRUE(filter->enabled(L::Trace, "conn::task"));
  // No conditional directive matches this target, so the quick check can refuse at once.
  EXPECT_FALSE(filter->enabled(L::Trace, "other"));
}

// For "off" the maximum is still Error, the lowest level there is, so allows_any() is needed to
// tell that nothing passes. In "warn,a=off" the silenced target does not lower the maximum.
TEST(FilterTest, MaxLevelIsTheMostVerboseDirective) {
  struct Case {
    const char* directives;
    Level max;
    bool any;
  };
  const Case cases[] = {
      {"", L::Error, true},     {"info,tolvane_ui=debug", L::Debug, true}, {"warn,a=off", L::Warn, true},
      {"off", L::Error, false}, {"off,a=trace", L::Trace, true},
  };
  for (const auto& c : cases) {
    auto filter = Filter::parse(c.directives);
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->max_level(), c.max) << c.directives;
    EXPECT_EQ(filter->allows_any(), c.any) << c.directives;
  }
}

TEST(FilterTest, LevelNames) {
  EXPECT_EQ(parse_level("eRRor").value(), L::Error);
  EXPECT_EQ(parse_level("debug").value(), L::Debug);
  // "off" is accepted in directives but is not a level of its own.
  EXPECT_FALSE(parse_level("off"));
  // Only the exact names count, in any case; there are no aliases.
  EXPECT_FALSE(parse_level("warning"));
  EXPECT_STREQ(to_string(L::Warn), "WARN");
  EXPECT_STREQ(to_string(L::Trace), "TRACE");
}

}  // namespace
}  // namespace tolvane::tracing
