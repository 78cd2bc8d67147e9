/*
 * Checks the path of a record through the process-wide dispatcher: the quick enabled() test,
 * emit() with the clock, thread and span data it adds, and delivery to installed outputs and to
 * test captures. Outputs cannot be uninstalled, so the first test needs a process in which nothing
 * is installed yet, and what it installs stays in place for the tests after it. Those use
 * LogCapture, which receives even trace records that the installed filters refuse. The clock is
 * also shared by the process and has to be put back by the test that sets it.
 */
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "tracing/tracing.h"

namespace tolvane::tracing {
namespace {

using namespace std::chrono_literals;

// Collects in memory the messages its filter lets through, so that a test can compare two filters
// fed by the same log calls.
class ListOutput : public Output {
 public:
  explicit ListOutput(Filter filter) : filter_(std::move(filter)) {}
  bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }
  void write(const Record& record) override {
    std::lock_guard lock(mu_);
    // The check is repeated with the whole record because only now are its spans known;
    // enabled(level, target) may have let through a record whose span condition does not hold.
    if (filter_.enabled(record)) messages_.push_back(record.message);
  }
  int max_verbosity() const override { return static_cast<int>(filter_.max_level()); }
  std::vector<std::string> messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  Filter filter_;
  // Outputs are called without any lock held by the dispatcher, so the list needs its own.
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

// The only test that installs outputs: installation is once per process.
TEST(DispatchTest, InstalledOutputsGetWhatTheirFiltersAllow) {
  // This has to run before install() and with no capture alive, since a single observer makes
  // enabled() true for everything.
  EXPECT_FALSE(enabled(Level::Error, "a")) << "nothing to write to yet";
  auto quiet = std::make_shared<ListOutput>(Filter::parse("warn").value());
  auto chatty = std::make_shared<ListOutput>(Filter::parse("info,a=debug").value());
  ASSERT_TRUE(install({quiet, chatty}));

  // Only the second filter allows this: "a=debug" matches "a::b" by prefix, and one willing output
  // is enough.
  EXPECT_TRUE(enabled(Level::Debug, "a::b"));
  EXPECT_FALSE(enabled(Level::Debug, "b"));
  EXPECT_FALSE(enabled(Level::Trace, "a")) << "above every output's most verbose level";

  TLOG_DEBUG("a::b", "debug {}", 1);
  TLOG_WARN("b", "warn {}", 2);
  TLOG_TRACE("a", "never");
  EXPECT_EQ(quiet->messages(), (std::vector<std::string>{"warn 2"}));
  EXPECT_EQ(chatty->messages(), (std::vector<std::string>{"debug 1", "warn 2"}));

  // The refused list would allow trace; the error logged next shows that the first outputs still
  // receive records.
  auto again = install({std::make_shared<ListOutput>(Filter::parse("trace").value())});
  ASSERT_THAT(again, tolvane::test::IsErrorOfKind(ErrorKind::AlreadyExists));
  EXPECT_EQ(again.error().message(), "a process-wide logger is installed already");
  TLOG_ERROR("c", "after the failed install");
  EXPECT_EQ(quiet->messages().back(), "after the failed install");
}

TEST(DispatchTest, RecordsCarryLocationThreadAndTime) {
  // 14:07:09.123456 UTC; the microseconds show that the time reaches the record unrounded.
  auto fixed = std::chrono::sys_days{std::chrono::year{2025} / 3 / 5} + 14h + 7min + 9s + 123456us;
  set_clock([&] { return std::chrono::system_clock::time_point(fixed); });
  test::LogCapture sink;
  // The log call must stay on the line directly after this one, or the expected number is wrong.
  const int line = __LINE__ + 1;
  TLOG_INFO("t::m", "hello {}", "world");
  // Called directly to pass fields and a made-up source position.
  emit(Level::Warn, "t", "with fields", {{"a", "1"}, {"b", "x"}}, "f.cpp", 7);
  // The clock refers to the local variable `fixed`, so it must be removed before the test returns.
  set_clock(nullptr);

  auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "hello world");
  EXPECT_EQ(records[0].level, Level::Info);
  EXPECT_EQ(records[0].target, "t::m");
  EXPECT_EQ(std::string(records[0].file), __FILE__);
  EXPECT_EQ(records[0].line, line);
  EXPECT_EQ(records[0].time, fixed);
  EXPECT_EQ(records[0].thread_id, 1u) << "the main thread is the first";
  EXPECT_EQ(records[0].thread_name, "main");
  EXPECT_EQ(records[1].fields, (std::vector<Field>{{"a", "1"}, {"b", "x"}}));
  EXPECT_EQ(sink.lines(), (std::vector<std::string>{"INFO t::m: hello world", "WARN t: with fields"}));
}

TEST(DispatchTest, SpansAreListedInnermostFirstAndStayOnTheirThread) {
  test::LogCapture sink;
  {
    Span outer(Level::Info, "conn", "manager");
    Span inner(Level::Debug, "conn::grpc", "stream", {{"kind", "commands"}});
    TLOG_INFO("x", "inside");
    // Joined while both spans are still open: the empty span list of this record then shows that
    // spans belong to a thread, not that they had ended.
    std::thread([] { TLOG_INFO("x", "other thread"); }).join();
  }
  TLOG_INFO("x", "outside");

  auto records = sink.records();
  ASSERT_EQ(records.size(), 3u);
  ASSERT_EQ(records[0].spans.size(), 2u);
  EXPECT_EQ(records[0].spans[0].name, "stream");
  EXPECT_EQ(records[0].spans[0].target, "conn::grpc");
  EXPECT_EQ(records[0].spans[0].fields, (std::vector<Field>{{"kind", "commands"}}));
  EXPECT_EQ(records[0].spans[1].name, "manager");
  EXPECT_TRUE(records[1].spans.empty());
  EXPECT_TRUE(records[2].spans.empty());
}

TEST(DispatchTest, EverySinkSeesEveryRecordFromEveryThread) {
  test::LogCapture first;
  // Held in an optional so that it can be destroyed in mid-test while the first capture lives on.
  std::optional<test::LogCapture> second(std::in_place);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      // Threads 0 and 2 get a name, 1 and 3 stay unnamed, which gives the two empty names expected
      // below.
      if (t % 2 == 0) set_thread_name(fmt::format("worker-{}", t));
      for (int i = 0; i < kEach; ++i)
        TLOG_TRACE("load", "{}:{}", t, i);
    });
  for (auto& th : threads)
    th.join();

  auto records = first.records();
  ASSERT_EQ(records.size(), size_t{kThreads * kEach});
  EXPECT_EQ(second->records().size(), records.size());
  std::map<uint64_t, std::set<std::string>> names_by_id;
  std::map<std::string, int> next_by_thread;
  for (const auto& r : records) {
    names_by_id[r.thread_id].insert(r.thread_name);
    auto sep = r.message.find(':');
    std::string t = r.message.substr(0, sep);
    // A missing counter starts at 0, so the messages of thread 2 must arrive as "2:0", "2:1" and
    // so on; the order between threads is left open.
    EXPECT_EQ(std::stoi(r.message.substr(sep + 1)), next_by_thread[t]++) << "order within a thread";
  }
  ASSERT_EQ(names_by_id.size(), size_t{kThreads});
  EXPECT_EQ(names_by_id.count(1), 0u) << "ThreadId(1) is the main thread";
  std::multiset<std::string> names;
  for (auto& [id, set] : names_by_id) {
    EXPECT_EQ(set.size(), 1u);
    names.insert(*set.begin());
  }
  EXPECT_EQ(names, (std::multiset<std::string>{"", "", "worker-0", "worker-2"}));

  // Removing one capture must not cut off the other: it goes from 4 * 50 = 200 records to 201.
  second.reset();
  TLOG_INFO("x", "after");
  EXPECT_EQ(first.records().size(), size_t{kThreads * kEach + 1});
  // The argument selects by target prefix: "lo" takes the 200 records of "load" and leaves out the
  // one of "x".
  EXPECT_EQ(first.records("lo").size(), size_t{kThreads * kEach});
  first.clear();
  EXPECT_TRUE(first.records().empty());
}

TEST(DispatchTest, SinkHelpers) {
  test::LogCapture sink;
  TLOG_INFO("tolvane_ui_lib", "one");
  TLOG_WARN("tolvane_ui_lib::conn", "two");
  TLOG_WARN("other", "two");
  EXPECT_EQ(sink.messages(), (std::vector<std::string>{"one", "two", "two"}));
  EXPECT_EQ(sink.messages("tolvane_ui_lib"), (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(sink.contains("one"));
  // A message has to match as a whole; "on" is merely the start of "one".
  EXPECT_FALSE(sink.contains("on"));
  EXPECT_TRUE(sink.contains(Level::Warn, "two"));
  EXPECT_FALSE(sink.contains(Level::Error, "two"));
  EXPECT_EQ(sink.count("two"), 2u);
  EXPECT_EQ(sink.lines("other"), (std::vector<std::string>{"WARN other: two"}));
}

TEST(DispatchTest, WaitForSeesRecordsFromOtherThreads) {
  test::LogCapture sink;
  std::thread later([] {
    // The delay makes it likely that the wait begins before the record exists.
    std::this_thread::sleep_for(20ms);
    TLOG_INFO("x", "ready");
  });
  EXPECT_TRUE(sink.wait_for("ready", 5s));
  later.join();
  EXPECT_FALSE(sink.wait_for("never", 30ms));
}

}  // namespace
}  // namespace tolvane::tracing
