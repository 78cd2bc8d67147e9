/*
 * Table-driven checks of apply_focus_filter, which orders notifications and decides whether a
 * reminder is shown, and of sort_packages. Each filter case passes its own Do Not Disturb query
 * and clock as callables, so the outcome depends on neither the machine's settings nor real time.
 * The first test also captures the log while the filter runs and compares the exact lines. Small
 * helpers reduce results to ids, names or message texts, which keeps the tables short.
 */
#include "src/event/filters.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "tracing/tracing.h"

namespace tolvane::event {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Records are selected by this exact string; if the filter logged under another target, messages()
// would come back empty and the cases would fail.
constexpr char kTarget[] = "tolvane_ui_lib::event::objects::notification::filters";
constexpr char kDisabled[] = "Focus mode is disabled, emitting all notifications";
constexpr char kEnabled[] = "Focus mode is enabled, checking first notification";

// The clock of every case: 1'000'000.75 s, so the threshold T is 1'000'300 (the fraction dropped).
const Clock::time_point kNow = Clock::time_point(1'000'000s + 750ms);
// Whole seconds of kNow plus 300. Rounding the clock up would give 1'000'301, and in the clock
// test T + 11 would then be due at the second reading.
constexpr int64_t T = 1'000'300;

// Leaving out honor keeps honor_focus_mode empty, a third state that the cases test apart from
// true and false.
Notification n(std::string id, std::optional<int64_t> deadline, std::optional<bool> honor = std::nullopt) {
  Notification out;
  out.id = std::move(id);
  out.deadline_at = deadline;
  out.honor_focus_mode = honor;
  return out;
}

std::vector<std::string> ids(const std::vector<Notification>& list) {
  std::vector<std::string> out;
  for (const auto& item : list)
    out.push_back(item.id);
  return out;
}

// The expectations are non-fatal, so a record at another level is reported with its text and still
// returned.
std::vector<std::string> messages(const test::LogCapture& sink) {
  std::vector<std::string> out;
  for (const auto& r : sink.records(kTarget)) {
    EXPECT_EQ(r.level, tracing::Level::Info) << r.message;
    EXPECT_EQ(r.target, kTarget);
    out.push_back(r.message);
  }
  return out;
}

TEST(FocusFilterTest, OrdersAndDecides) {
  const Result<bool> on = true, off = false;
  // A failed Result drives the error path: the filter logs the error text, then goes on as if the
  // query had answered false.
  const Result<bool> broken = fail(Error("registry unavailable"));
  struct Case {
    const char* name;
    Result<bool> dnd;
    std::vector<Notification> batch;
    std::vector<std::string> order;
    bool show;
    std::vector<std::string> lines;
  };
  // With focus mode on, the order has three levels: deadlines at or before T, then those not
  // honouring focus mode, then the earlier deadline, with none last. Among due ones the flag does
  // not count: T - 100 with true precedes T - 10 with false. The decision looks at the first one
  // after sorting, so T + 5000 with false moves ahead of T + 10 with true and the reminder is
  // shown. An empty batch is shown when off but not when on.
  const Case cases[] = {
      {"off: by deadline, none last",
       off,
       {n("300", 300), n("none", std::nullopt), n("100", 100)},
       {"100", "300", "none"},
       true,
       {kDisabled}},
      {"off: empty", off, {}, {}, true, {kDisabled}},
      {"off: honouring focus mode changes nothing",
       off,
       {n("late", T + 3600, false), n("soon", T + 600, true)},
       {"soon", "late"},
       true,
       {kDisabled}},
      {"on: empty", on, {}, {}, false, {kEnabled}},
      {"on: due and honouring before not due and not honouring",
       on,
       {n("hour", T - 300 + 3600, false), n("two minutes", T - 300 + 120, true)},
       {"two minutes", "hour"},
       true,
       {kEnabled, "Notification two minutes deadline is within 5 minutes, bypassing DND"}},
      {"on: not due, the one not honouring first even when later",
       on,
       {n("honours", T + 10, true), n("ignores", T + 5000, false)},
       {"ignores", "honours"},
       true,
       {kEnabled, "Notification ignores does not honor focus mode, bypassing DND"}},
      {"on: due exactly at the threshold",
       on,
       {n("after", T + 1, true), n("at", T, true)},
       {"at", "after"},
       true,
       {kEnabled, "Notification at deadline is within 5 minutes, bypassing DND"}},
      {"on: only later notifications that honour focus mode",
       on,
       {n("b", T + 900, true), n("a", T + 301, true), n("c", std::nullopt, true)},
       {"a", "b", "c"},
       false,
       {kEnabled}},
      {"on: due ones by deadline whatever their flag",
       on,
       {n("later", T - 10, false), n("earlier", T - 100, true)},
       {"earlier", "later"},
       true,
       {kEnabled, "Notification earlier deadline is within 5 minutes, bypassing DND"}},
      {"on: one without a deadline that honours focus mode",
       on,
       {n("x", std::nullopt, true)},
       {"x"},
       false,
       {kEnabled}},
      {"on: one without a deadline that does not",
       on,
       {n("x", std::nullopt, false)},
       {"x"},
       true,
       {kEnabled, "Notification x does not honor focus mode, bypassing DND"}},
      {"on: absent honour flag decides like false",
       on,
       {n("x", std::nullopt)},
       {"x"},
       true,
       {kEnabled, "Notification x does not honor focus mode, bypassing DND"}},
      {"on: absent honour flag sorts like false",
       on,
       {n("true", T + 100, true), n("absent", T + 500), n("false", T + 200, false)},
       {"false", "absent", "true"},
       true,
       {kEnabled, "Notification false does not honor focus mode, bypassing DND"}},
      {"off: equal deadlines keep arrival order",
       off,
       {n("p", T + 1000), n("q", T + 1000, true), n("r", T + 1000, false)},
       {"p", "q", "r"},
       true,
       {kDisabled}},
      {"on: equal deadlines keep arrival order",
       on,
       {n("p", T - 1, true), n("q", T - 1, false), n("r", T + 1000, true), n("s", T + 1000, true)},
       {"p", "q", "r", "s"},
       true,
       {kEnabled, "Notification p deadline is within 5 minutes, bypassing DND"}},
      {"a failing query counts as off",
       broken,
       {n("late", T + 3600, true), n("soon", T + 600, true)},
       {"soon", "late"},
       true,
       {"Error checking Do Not Disturb status: registry unavailable, assuming disabled", kDisabled}},
  };
  for (const auto& c : cases) {
    // One query is expected per call, even for an empty batch or a failing query.
    int queries = 0;
    test::LogCapture sink;
    auto out = apply_focus_filter(
        c.batch,
        [&] {
          ++queries;
          return c.dnd;
        },
        [] { return kNow; });
    EXPECT_EQ(ids(out.notifications), c.order) << c.name;
    EXPECT_EQ(out.should_display_reminder, c.show) << c.name;
    EXPECT_EQ(messages(sink), c.lines) << c.name;
    EXPECT_EQ(queries, 1) << c.name;
  }
}

TEST(FocusFilterTest, ReadsTheClockAgainForTheDecision) {
  struct Case {
    const char* name;
    bool dnd;
    std::vector<Notification> batch;
    // Ordering takes one clock reading even when focus mode is off or the batch is empty; the
    // decision takes another when focus mode is on and there is a notification to judge.
    int reads;
    bool show;
  };
  // The second read is 10 s later: a deadline of T + 5 is not due for the order but due for the decision.
  const Case cases[] = {
      {"off", false, {n("x", T + 5, true)}, 1, true},
      {"on, empty", true, {}, 1, false},
      {"on, due by the second reading", true, {n("x", T + 5, true)}, 2, true},
      {"on, not due by either", true, {n("x", T + 11, true)}, 2, false},
  };
  for (const auto& c : cases) {
    int reads = 0;
    // The postfix increment gives kNow first and kNow + 10 s next, moving the threshold from T to
    // T + 10. T + 5 becomes due in between, while T + 11 stays one second beyond.
    auto out = apply_focus_filter(
        c.batch, [&]() -> Result<bool> { return c.dnd; }, [&] { return kNow + 10s * reads++; });
    EXPECT_EQ(reads, c.reads) << c.name;
    EXPECT_EQ(out.should_display_reminder, c.show) << c.name;
  }
}

TEST(FocusFilterTest, KeepsEverythingButTheOrder) {
  // Its deadline, T + 10, sorts behind the other notification's 5, so it must come back at index
  // 1.
  Notification full = n("full", T + 10, true);
  full.title = NotificationTitle::InstallUpdates;
  full.status = NotificationStatus::Awaiting;
  full.created_at = 1;
  full.last_reminded_at = 2;
  full.custom_message = "hello";
  // sort_packages would move the first-party "a" ahead of "b", so the equality check also shows
  // that the filter leaves package order alone.
  full.packages = {{"b", "1", false}, {"a", "2", true}};
  auto out = apply_focus_filter(
      {n("first", 5), full}, [] { return Result<bool>(false); }, [] { return kNow; });
  ASSERT_EQ(out.notifications.size(), 2u);
  EXPECT_EQ(out.notifications[1], full) << "the filter leaves packages and other fields alone";
}

std::vector<std::string> names(const std::vector<PackageInfo>& packages) {
  std::vector<std::string> out;
  for (const auto& p : packages)
    out.push_back(p.name);
  return out;
}

TEST(SortPackagesTest, FirstPartyThenLowerCasedName) {
  struct Case {
    const char* name;
    std::vector<PackageInfo> packages;
    std::vector<std::string> order;
  };
  // The flag is compared before the name. Names compare as lower-cased UTF-8 bytes: é starts with
  // 0xC3, which is above z when unsigned, but would be negative as a signed char and sort first.
  const Case cases[] = {
      {"first party first, then by name",
       {{"beta", "1", false}, {"Alpha", "1", false}, {"zeta", "1", true}},
       {"zeta", "Alpha", "beta"}},
      {"a prefix comes first", {{"abcd", "1", false}, {"abc", "1", false}}, {"abc", "abcd"}},
      {"equal after lower-casing keeps arrival order",
       {{"Abc", "1", false}, {"abc", "2", false}},
       {"Abc", "abc"}},
      {"and the other way round", {{"abc", "2", false}, {"Abc", "1", false}}, {"abc", "Abc"}},
      {"UTF-8 bytes compare unsigned",
       {{"Émile", "1", false}, {"Zebra", "1", false}, {"ezra", "1", false}},
       {"ezra", "Zebra", "Émile"}},
      // Full mapping: İ becomes i and a combining dot above, which sorts after "is".
      {"full lower-casing of dotted capital I",
       {{"İstanbul", "1", false}, {"istanbul", "1", false}},
       {"istanbul", "İstanbul"}},
      // A capital sigma at the end of a word becomes the final sigma, which sorts before σ.
      {"final sigma by context", {{"οδοσ", "1", false}, {"ΟΔΟΣ", "1", false}}, {"ΟΔΟΣ", "οδοσ"}},
      {"groups sort apart",
       {{"Ärger", "1", true}, {"apfel", "1", false}, {"Zoo", "1", true}, {"Äpfel", "1", false}},
       {"Zoo", "Ärger", "apfel", "Äpfel"}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    // Sorting happens in place, so the const case is sorted through a copy.
    auto packages = c.packages;
    sort_packages(packages);
    EXPECT_EQ(names(packages), c.order) << c.name;
  }
  // Whole elements are compared here, so version and flag must travel with the name. Version 3
  // moves to the front for its flag; 1 and 2 share the key "abc" and keep their order.
  std::vector<PackageInfo> versions = {{"Abc", "1", false}, {"abc", "2", false}, {"abc", "3", true}};
  sort_packages(versions);
  EXPECT_EQ(versions,
            (std::vector<PackageInfo>{{"abc", "3", true}, {"Abc", "1", false}, {"abc", "2", false}}));
}

}  // namespace
}  // namespace tolvane::event
