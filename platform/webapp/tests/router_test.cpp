/*
 * Drives a Router with the raw text a page would send and checks the answer that comes back. A
 * message must come from the app's origin, be a well-formed command and, if it names an operation,
 * be granted to the window before a handler or the fallback answers it through a Responder. Events
 * go through the router's bus to native listeners and, as a script, to the windows whose pages
 * listen. The fixture runs worker jobs on the spot and records deliveries, so no threads or event
 * loop are needed. The last test covers arg(), which turns JSON arguments into C++ values.
 */
#include "webapp/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "testing/matchers.h"

namespace tolvane::webapp {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// What a Responder passed on. The count tells a message left unanswered (0) from one answered
// twice (2).
struct Answer {
  bool ok = false;
  std::string text;
  int count = 0;
};

// A router with a few operations and commands, answering into `answers` and delivering into `deliveries`.
class RouterTest : public ::testing::Test {
 protected:
  // Grants and registrations deliberately do not match up: fs:read_file is granted but has no
  // handler, and window:hide has a handler but no grant. The "not found" and "not allowed" cases
  // rest on these two gaps, so closing either one changes their answers.
  RouterTest()
      : router_(
            {Capability{
                .identifier = "main",
                .windows = {"main"},
                .allow = {"tray:get_by_id", "fs:read_file", "event:listen", "event:unlisten", "event:emit"}}},
            [this](std::function<void()> job) {
              // Runs the job at once on the calling thread, so a worker command has answered
              // before handle() returns and send() need not wait.
              ++spawned_;
              job();
            },
            [this](std::vector<std::string> windows, std::string script) -> Status {
              if (!deliver_ok_) return fail(ErrorKind::Unavailable, "the event loop is not running");
              deliveries_.emplace_back(std::move(windows), std::move(script));
              return {};
            }) {
    router_.add_operation("tray:get_by_id", [](const Call& call) -> Result<Json> {
      ASSIGN_OR_RETURN(auto id, arg<std::string>(call, "id"));
      return id;
    });
    router_.add_operation("window:hide", [](const Call&) -> Result<Json> { return nullptr; });
    router_.add_command(
        "echo", [](const Call& call) -> Result<Json> { return call.args; }, CommandThread::Main);
    router_.add_command(
        "worker", [](const Call& call) -> Result<Json> { return call.window; }, CommandThread::Worker);
    // The exception must not escape the router; its text becomes the rejection the page gets.
    router_.add_command(
        "throws", [](const Call&) -> Result<Json> { throw std::runtime_error("boom"); }, CommandThread::Main);
    router_.add_command(
        "fails", [](const Call&) -> Result<Json> { return fail("it broke"); }, CommandThread::Main);
    // Returning true claims the command, and false leaves it to be reported as not found. "silent"
    // is claimed without an answer, so the Responder rejects by itself when it goes away.
    router_.set_fallback([](const Call& call) {
      if (call.command == "silent") return true;  // drops the responder unanswered
      if (call.command != "fallback") return false;
      call.responder.resolve("from the fallback");
      return true;
    });
  }

  // Passes one message through the router and returns what had been answered by the time handle()
  // came back. A `text` without a value stands for a message that was not a string.
  Answer send(std::string_view page, std::optional<std::string> text, const std::string& window = "main") {
    auto answer = std::make_shared<Answer>();
    router_.handle(window, page, std::move(text), Responder([answer](bool ok, std::string t) {
                     answer->ok = ok;
                     answer->text = std::move(t);
                     ++answer->count;
                   }));
    return *answer;
  }

  Router router_;
  int spawned_ = 0;
  bool deliver_ok_ = true;
  std::vector<std::pair<std::vector<std::string>, std::string>> deliveries_;
};

// Names with a colon need a grant for the window and plain commands do not, which is why worker
// succeeds from "other" while tray:get_by_id is refused there. Answers are compared whole, so
// rewording an error in the router means changing it here.
TEST_F(RouterTest, ChecksOriginShapeGrantsAndArgumentsBeforeRouting) {
  const std::string page = "app://localhost/index.html";
  struct Case {
    const char* name;
    std::string page;
    std::optional<std::string> text;
    std::string window;
    bool ok;
    std::string answer;
  };
  const Case cases[] = {
      // origin
      {"remote page", "https://example.com/", R"({"cmd":"echo"})", "main", false,
       "commands are not allowed from this origin"},
      {"origin sharing a prefix", "app://localhostx/index.html", R"({"cmd":"echo"})", "main", false,
       "commands are not allowed from this origin"},
      {"no page yet", "", R"({"cmd":"echo"})", "main", false, "commands are not allowed from this origin"},
      // malformed messages
      {"not a string", page, std::nullopt, "main", false, "malformed command message"},
      {"not JSON", page, "{cmd:", "main", false, "malformed command message"},
      {"not an object", page, "[1,2]", "main", false, "malformed command message"},
      {"no command", page, R"({"args":{}})", "main", false, "malformed command message"},
      {"command not a string", page, R"({"cmd":5})", "main", false, "malformed command message"},
      {"arguments not an object", page, R"({"cmd":"echo","args":[1]})", "main", false,
       "invalid args for command echo: expected an object"},
      // grants
      {"operation granted to nobody", page, R"({"cmd":"window:hide"})", "main", false,
       "command window:hide not allowed on window \"main\""},
      {"operation granted to another window", page, R"({"cmd":"tray:get_by_id","args":{"id":"t"}})", "other",
       false, "command tray:get_by_id not allowed on window \"other\""},
      // unknown
      {"granted operation that does not exist", page, R"({"cmd":"fs:read_file","args":{"path":"/x"}})",
       "main", false, "command fs:read_file not found"},
      {"unknown command", page, R"({"cmd":"nope"})", "main", false, "command nope not found"},
      // arguments
      {"missing argument", page, R"({"cmd":"tray:get_by_id","args":{}})", "main", false,
       "invalid args `id` for command `tray:get_by_id`: missing required key id"},
      {"argument of the wrong type", page, R"({"cmd":"tray:get_by_id","args":{"id":5}})", "main", false,
       "invalid args `id` for command `tray:get_by_id`: type must be string, but is number"},
      {"listener id not a number", page, R"({"cmd":"event:listen","args":{"event":"x","handler":"h"}})",
       "main", false,
       "invalid args `handler` for command `event:listen`: type must be number, but is string"},
      {"invalid event name", page, R"({"cmd":"event:listen","args":{"event":"a b","handler":1}})", "main",
       false, "invalid event name \"a b\""},
      // routed
      {"operation", page, R"({"cmd":"tray:get_by_id","args":{"id":"tray"}})", "main", true, R"("tray")"},
      {"command without arguments", page, R"({"cmd":"echo"})", "main", true, "{}"},
      {"command with null arguments", page, R"({"cmd":"echo","args":null})", "main", true, "{}"},
      {"arguments keep their order", page, R"({"cmd":"echo","args":{"b":1,"a":{"z":0,"y":1}}})", "main", true,
       R"({"b":1,"a":{"z":0,"y":1}})"},
      {"command from any window of the app", page, R"({"cmd":"worker"})", "other", true, R"("other")"},
      {"command failing", page, R"({"cmd":"fails"})", "main", false, "it broke"},
      {"command throwing", page, R"({"cmd":"throws"})", "main", false, "boom"},
      {"fallback", page, R"({"cmd":"fallback"})", "main", true, R"("from the fallback")"},
      {"fallback that never answers", page, R"({"cmd":"silent"})", "main", false, "command did not answer"},
  };
  for (const auto& tc : cases) {
    Answer got = send(tc.page, tc.text, tc.window);
    // Exactly one answer on each route, the throwing command and the dropped responder included.
    EXPECT_EQ(got.count, 1) << tc.name;
    EXPECT_EQ(got.ok, tc.ok) << tc.name;
    EXPECT_EQ(got.text, tc.answer) << tc.name;
  }
  // The count covers the whole table, so another row that calls worker raises it.
  EXPECT_EQ(spawned_, 1);  // only the worker command left the delivering thread
}

// Each inner scope ends the life of its Responder, and an unanswered one then rejects by itself.
// The first was already resolved, so neither the late reject() nor its destruction adds an entry:
// two scopes, two answers.
TEST_F(RouterTest, ResponderTakesTheFirstAnswerOnly) {
  std::vector<std::string> answers;
  {
    Responder r([&](bool ok, std::string text) { answers.push_back((ok ? "ok " : "error ") + text); });
    r.resolve(Json{{"b", 1}, {"a", 2}});
    r.reject("too late");
  }
  {
    Responder r([&](bool ok, std::string text) { answers.push_back((ok ? "ok " : "error ") + text); });
  }
  EXPECT_THAT(answers, ElementsAre(R"(ok {"b":1,"a":2})", "error command did not answer"));
}

TEST_F(RouterTest, EventsReachNativeListenersAndTheWindowsWhosePagesListen) {
  const std::string page = "app://localhost/";
  std::vector<std::string> heard;
  // The last argument, when true, ends a listener after one event. Both listeners hear the first
  // ping, and only this one hears the second.
  router_.bus().listen(
      "ping", [&](const Event& e) { heard.push_back("always " + e.payload.dump()); }, false);
  router_.bus().listen(
      "ping", [&](const Event& e) { heard.push_back("once " + e.payload.dump()); }, true);
  // The page chooses the handler numbers, and 7 is needed again to unlisten. The pong registration
  // stays until page_forget() clears it.
  EXPECT_TRUE(send(page, R"({"cmd":"event:listen","args":{"event":"ping","handler":7}})", "main").ok);
  EXPECT_TRUE(send(page, R"({"cmd":"event:listen","args":{"event":"pong","handler":8}})", "main").ok);

  Json payload;
  payload["z"] = "</script>\u2028";
  payload["a"] = 1;
  ASSERT_THAT(router_.emit("ping", payload), test::IsOk());
  // A page's emit goes through the same bus.
  EXPECT_TRUE(send(page, R"({"cmd":"event:emit","args":{"event":"ping","payload":{"n":2}}})", "main").ok);

  const std::string dumped = "{\"z\":\"</script>\u2028\",\"a\":1}";
  EXPECT_THAT(heard, ElementsAre("always " + dumped, "once " + dumped, R"(always {"n":2})"));
  ASSERT_EQ(deliveries_.size(), 2u);
  EXPECT_THAT(deliveries_[0].first, ElementsAre("main"));
  // Built by the JSON serialiser, keys in order, every non-ASCII character escaped.
  EXPECT_EQ(
      deliveries_[0].second,
      R"(window.__app&&window.__app.__dispatch({"event":"ping","payload":{"z":"</script>\u2028","a":1}});)");

  // Unlistened, a forgotten page (a new document) and an event nobody's page listens to: no window.
  EXPECT_TRUE(send(page, R"({"cmd":"event:unlisten","args":{"event":"ping","handler":7}})", "main").ok);
  // Delivery is still called, with an empty list of windows, so back() is the record of this emit
  // and not of an older one.
  ASSERT_THAT(router_.emit("ping", nullptr), test::IsOk());
  EXPECT_THAT(deliveries_.back().first, IsEmpty());
  // pong was not unlistened, so it is this call that empties its list of windows.
  router_.bus().page_forget("main");
  ASSERT_THAT(router_.emit("pong", nullptr), test::IsOk());
  EXPECT_THAT(deliveries_.back().first, IsEmpty());

  EXPECT_THAT(router_.emit("bad name", nullptr), test::IsErrorWith("invalid event name \"bad name\""));
  // No page listens to ping any more, yet the failed delivery still reaches the caller of emit().
  deliver_ok_ = false;
  EXPECT_THAT(router_.emit("ping", nullptr), test::IsErrorWith("the event loop is not running"));
}

// Arrays inside arrays: nested(3) gives [[[]]], three levels deep.
std::string nested(size_t depth, const std::string& inner = "") {
  return std::string(depth, '[') + inner + std::string(depth, ']');
}

TEST_F(RouterTest, AMessageNestedTooDeeplyIsRefusedBeforeItIsParsed) {
  const std::string page = "app://localhost/";
  std::vector<std::string> heard;
  router_.bus().listen(
      "deep", [&](const Event& e) { heard.push_back(e.payload.dump()); }, false);
  EXPECT_TRUE(send(page, R"({"cmd":"event:listen","args":{"event":"deep","handler":1}})").ok);
  const std::string refused =
      "malformed command message: nested deeper than " + std::to_string(kMaxMessageDepth) + " levels";
  // The message object and its "args" object are two levels.
  const size_t room = kMaxMessageDepth - 2;
  struct Case {
    const char* name;
    std::string text;
    bool ok;
  };
  // With the two outer objects, nested(room) brings a message to exactly kMaxMessageDepth levels,
  // which passes; one more is refused. In the string case an escaped quote comes before the "]",
  // so the string runs on past it and none of its 1,001 brackets counts as a level.
  const Case cases[] = {
      {"a command at the limit", R"({"cmd":"echo","args":{"a":)" + nested(room) + "}}", true},
      {"a command one level deeper", R"({"cmd":"echo","args":{"a":)" + nested(room + 1) + "}}", false},
      // 100,000 levels in 200 KB: refused at once, nothing built, copied or printed.
      {"a command 100,000 levels deep", R"({"cmd":"echo","args":{"a":)" + nested(100000) + "}}", false},
      {"an emitted payload 100,000 levels deep",
       R"({"cmd":"event:emit","args":{"event":"deep","payload":)" + nested(100000) + "}}", false},
      {"an unclosed message 100,000 levels deep", R"({"cmd":"echo","args":{"a":)" + std::string(100000, '{'),
       false},
      // Brackets in strings are text.
      {"brackets inside a string", R"({"cmd":"echo","args":{"a":")" + std::string(1000, '[') + R"(\"]"}})",
       true},
  };
  for (const auto& c : cases) {
    Answer got = send(page, c.text);
    EXPECT_EQ(got.count, 1) << c.name;
    EXPECT_EQ(got.ok, c.ok) << c.name << ": " << got.text.substr(0, 200);
    if (!c.ok) {
      EXPECT_EQ(got.text, refused) << c.name;
    }
  }
  EXPECT_THAT(heard, IsEmpty());
  // The same listener does hear a payload at the limit, so its silence until now came from the
  // refusals.
  EXPECT_TRUE(
      send(page, R"({"cmd":"event:emit","args":{"event":"deep","payload":)" + nested(room) + "}}").ok);
  EXPECT_EQ(heard.size(), 1u);
}

// What arg<T>() gives for one argument value: "ok <value>" or the argument error.
struct OneArg {
  // arg() accepts this struct in place of a Call and puts the command name into its error text.
  std::string command = "numbers";
  Json args;
};
// Each T gives a plain function, which the case table can hold as a function pointer. Turning the
// value back into JSON makes the types comparable as text: the double 7 reads "ok 7.0".
template <class T>
std::string decoded(const Json& value) {
  auto got = arg<T>(OneArg{.args = Json{{"v", value}}}, "v");
  if (!got) return got.error().message();
  return "ok " + Json(*got).dump();
}

// How the JSON text parses decides which error a number gets. 2.0 and 1e300 parse as floating
// point, so int64 refuses both as non-integers, even the whole number. 9223372036854775808 parses
// as an unsigned integer, one past the int64 maximum, and is a range error. For bytes the error
// names the index of the failing item, counted from 0: [0,256] fails at item 1.
TEST(ArgTest, NumbersOutOfRangeOrWithAFractionAreArgumentErrors) {
  // This is a char array, so the right side of each + below must already be a std::string; two
  // literals cannot be added.
  constexpr char kPrefix[] = "invalid args `v` for command `numbers`: ";
  struct Case {
    const char* type;
    std::string (*decode)(const Json&);
    const char* value;  // JSON text
    std::string expected;
  };
  const std::string int64_range = "-9223372036854775808 to 9223372036854775807";
  const Case cases[] = {
      {"int64", decoded<int64_t>, "-5", "ok -5"},
      {"int64", decoded<int64_t>, "9223372036854775807", "ok 9223372036854775807"},
      {"int64", decoded<int64_t>, "9223372036854775808",
       kPrefix + ("number 9223372036854775808 is out of range " + int64_range)},
      {"int64", decoded<int64_t>, "1e300", kPrefix + std::string("number must be an integer, but is 1e+300")},
      {"int64", decoded<int64_t>, "2.5", kPrefix + std::string("number must be an integer, but is 2.5")},
      {"int64", decoded<int64_t>, "2.0", kPrefix + std::string("number must be an integer, but is 2.0")},
      {"int64", decoded<int64_t>, "\"5\"", kPrefix + std::string("type must be number, but is string")},
      {"int64", decoded<int64_t>, "true", kPrefix + std::string("type must be number, but is boolean")},
      {"uint64", decoded<uint64_t>, "18446744073709551615", "ok 18446744073709551615"},
      {"uint64", decoded<uint64_t>, "-1",
       kPrefix + std::string("number -1 is out of range 0 to 18446744073709551615")},
      {"uint64", decoded<uint64_t>, "1e300",
       kPrefix + std::string("number must be an integer, but is 1e+300")},
      {"bytes", decoded<std::vector<uint8_t>>, "[0,128,255]", "ok [0,128,255]"},
      {"bytes", decoded<std::vector<uint8_t>>, "[]", "ok []"},
      {"bytes", decoded<std::vector<uint8_t>>, "[0,256]",
       kPrefix + std::string("item 1: number 256 is out of range 0 to 255")},
      {"bytes", decoded<std::vector<uint8_t>>, "[-1]",
       kPrefix + std::string("item 0: number -1 is out of range 0 to 255")},
      {"bytes", decoded<std::vector<uint8_t>>, "[0.5]",
       kPrefix + std::string("item 0: number must be an integer, but is 0.5")},
      {"bytes", decoded<std::vector<uint8_t>>, "[null]",
       kPrefix + std::string("item 0: type must be number, but is null")},
      {"bytes", decoded<std::vector<uint8_t>>, "\"abc\"",
       kPrefix + std::string("type must be array, but is string")},
      // Floating-point arguments take any number.
      {"double", decoded<double>, "1e300", "ok 1e+300"},
      {"double", decoded<double>, "7", "ok 7.0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.decode(Json::parse(c.value)), c.expected) << c.type << " " << c.value;
}

}  // namespace
}  // namespace tolvane::webapp
