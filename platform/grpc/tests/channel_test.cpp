#include "grpc/channel.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <thread>

#include <unistd.h>

#include <sys/resource.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include "grpc/framing.h"
#include "h2_server.h"
#include "runtime/runtime.h"
#include "testing/eventually.h"

namespace tolvane::grpc {

void PrintTo(const Status& s, std::ostream* os) {
  *os << s.debug();
}

}  // namespace tolvane::grpc

namespace tl {
template <class T>
void PrintTo(const expected<T, tolvane::grpc::Status>& r, std::ostream* os) {
  if (r) {
    *os << ::testing::PrintToString(*r);
  } else {
    *os << r.error().debug();
  }
}
}  // namespace tl

namespace tolvane::grpc {
namespace {

using testing::Headers;
using testing::Request;
using testing::Response;
using testing::ScriptedServer;
using testing::ServerSettings;
using End = Response::End;

constexpr std::string_view kEndpoint = "http://[::]:50051";

// Answers every path by the response registered for it; unknown paths echo the request.
class Fixture : public ::testing::Test {
 protected:
  Fixture()
      : server_([this](const Request& r) {
          std::lock_guard lock(mu_);
          auto it = responses_.find(r.header(":path"));
          if (it != responses_.end()) return it->second;
          Response echo;
          echo.body = r.body;
          return echo;
        }) {}

  void on(std::string path, Response response) {
    std::lock_guard lock(mu_);
    responses_[std::move(path)] = std::move(response);
  }

  Channel channel() {
    auto ch = Channel::connect(kEndpoint, server_.connector());
    EXPECT_TRUE(ch) << ch.error().debug();
    return *ch;
  }

  std::mutex mu_;
  std::map<std::string, Response> responses_;
  ScriptedServer server_;
};

std::string framed(std::initializer_list<std::string_view> messages) {
  std::string out;
  for (auto m : messages)
    out += frame_message(m);
  return out;
}

Response answer(std::string body, Headers trailers = {{"grpc-status", "0"}}) {
  Response r;
  r.body = std::move(body);
  r.trailers = std::move(trailers);
  return r;
}

TEST_F(Fixture, SendsTheRequestHeadersAndOneFramedMessage) {
  auto ch = channel();
  auto reply = ch.unary("/agent.v1.Svc/Echo", "payload");
  ASSERT_TRUE(reply) << reply.error().debug();
  EXPECT_EQ(*reply, "payload");
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers, (Headers{{":method", "POST"},
                                          {":scheme", "http"},
                                          {":path", "/agent.v1.Svc/Echo"},
                                          {":authority", "[::]:50051"},
                                          {"content-type", "application/grpc"},
                                          {"te", "trailers"}}));
  EXPECT_EQ(requests[0].body, frame_message("payload"));
  EXPECT_EQ(ch.unary("/agent.v1.Svc/Echo", ""), CallResult<std::string>(""));
  EXPECT_EQ(server_.requests().at(1).body, std::string(5, '\0'));
}

TEST_F(Fixture, EndsUnaryCallsWithTheServersOutcome) {
  struct Case {
    std::string name;
    Response response;
    CallResult<std::string> want;
  };
  auto split = answer(framed({"hello world"}));
  split.chunk = 1;
  auto trailers_only = [](Headers h) {
    Response r;
    r.headers = std::move(h);
    r.end = End::TrailersOnly;
    return r;
  };
  auto http = [](std::string status, std::string body) {
    Response r;
    r.headers = {{":status", std::move(status)}, {"content-type", "text/html"}};
    r.body = std::move(body);
    r.end = End::DataEndStream;
    return r;
  };
  auto ended_by_data = answer(framed({"x"}));
  ended_by_data.end = End::DataEndStream;
  auto reset = answer("");
  reset.end = End::Reset;
  reset.reset_code = NGHTTP2_REFUSED_STREAM;
  auto reset_internal = reset;
  reset_internal.reset_code = NGHTTP2_INTERNAL_ERROR;
  auto unexpected = [](Code code, std::string text, std::string details = {}, Metadata metadata = {}) {
    return CallResult<std::string>(
        tl::unexpected(Status(code, std::move(text), std::move(details), std::move(metadata))));
  };
  auto trailers_open = answer(framed({"x"}));
  trailers_open.end = End::TrailersOpen;
  const std::string refused = "stream reset by this client: the response was malformed ";

  const Case cases[] = {
      {"message in one-byte frames", split, "hello world"},
      {"a second message", answer(framed({"one", "two"})),
       unexpected(Code::Internal, "the server sent a second response message on a unary call")},
      {"empty message", answer(framed({""})), ""},
      {"status in trailers, percent-encoded",
       answer(framed({"ignored"}),
              {{"grpc-status", "5"}, {"grpc-message", "no%20such%20thing%3A%20%E2%9C%93"}}),
       unexpected(Code::NotFound, "no such thing: \xE2\x9C\x93")},
      {"trailers-only refusal",
       trailers_only({{":status", "200"},
                      {"content-type", "application/grpc"},
                      {"grpc-status", "7"},
                      {"grpc-message", "denied"}}),
       unexpected(Code::PermissionDenied, "denied")},
      {"trailers-only without a message", trailers_only({{":status", "200"}, {"grpc-status", "0"}}),
       unexpected(Code::Internal, "Missing response message.")},
      {"trailers-only with HTTP 503", trailers_only({{":status", "503"}}),
       unexpected(Code::Unavailable, "grpc-status header missing, mapped from HTTP status code 503")},
      {"HTTP 404 with a body", http("404", "<html>not here</html>"),
       unexpected(Code::Unimplemented, "grpc-status header missing, mapped from HTTP status code 404")},
      {"HTTP 401", http("401", ""),
       unexpected(Code::Unauthenticated, "grpc-status header missing, mapped from HTTP status code 401")},
      {"grpc-status beats the HTTP status", trailers_only({{":status", "500"}, {"grpc-status", "3"}}),
       unexpected(Code::InvalidArgument, "")},
      {"unknown status number", answer(framed({"x"}), {{"grpc-status", "42"}, {"grpc-message", "odd"}}),
       unexpected(Code::Unknown, "odd")},
      {"status that is no number", answer(framed({"x"}), {{"grpc-status", "ok"}}),
       unexpected(Code::Unknown, "")},
      {"no trailers", ended_by_data, unexpected(Code::Unknown, "the response ended without a grpc-status")},
      {"trailers without grpc-status", answer(framed({"x"}), {{"other", "1"}}),
       unexpected(Code::Unknown, "the response ended without a grpc-status", "", {{"other", "1"}})},
      {"details and metadata with the status",
       answer(framed({}), {{"grpc-status", "5"},
                           {"grpc-message", "gone"},
                           {"grpc-status-details-bin", "CAUSBGdvbmU"},
                           {"x-request-id", "42"},
                           {"grpc-accept-encoding", "identity"}}),
       unexpected(Code::NotFound, "gone", std::string("\x08\x05\x12\x04gone"), {{"x-request-id", "42"}})},
      {"details that are not base64",
       answer(framed({}), {{"grpc-status", "5"}, {"grpc-status-details-bin", "*"}}),
       unexpected(Code::NotFound, "", "", {{"grpc-status-details-bin", "*"}})},
      // nghttp2 refuses these itself and resets the stream: the call must not blame the server.
      {"grpc-status with a leading space", answer(framed({"x"}), {{"grpc-status", " 0"}}),
       unexpected(Code::Internal, refused + "(Invalid HTTP header field was received)")},
      {"a :status of four digits", trailers_only({{":status", "2000"}, {"grpc-status", "0"}}),
       unexpected(Code::Internal, refused + "(Invalid HTTP header field was received)")},
      {"trailers that do not end the stream", trailers_open,
       unexpected(Code::Internal, refused + "(Violation in HTTP messaging rule)")},
      {"message cut short", answer(framed({"whole"}).substr(0, 7)),
       unexpected(Code::Internal, "the response ended inside a message")},
      {"compressed message", answer(std::string("\x01\0\0\0\x01z", 6)),
       unexpected(Code::Internal, "Received a compressed message, but compression is not supported")},
      {"stream refused", reset, unexpected(Code::Unavailable, "stream refused by the server")},
      {"stream reset", reset_internal,
       unexpected(Code::Internal, "stream reset by the server: INTERNAL_ERROR")},
  };
  auto ch = channel();
  int n = 0;
  for (const auto& c : cases) {
    std::string path = "/t/case" + std::to_string(n++);
    on(path, c.response);
    EXPECT_EQ(ch.unary(path, "req"), c.want) << c.name;
  }
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(Fixture, RefusesAnOversizedMessageBeforeItArrivesAndCancelsTheStream) {
  Response huge;
  huge.body = std::string("\0\x00\x40\x00\x01", 5);  // announces 4 MiB + 1 and never sends it
  huge.end = End::Hang;
  on("/t/huge", huge);
  Response limit = answer(frame_message(std::string(kDefaultMaxReceiveMessage, 'm')));
  on("/t/limit", limit);

  auto ch = channel();
  auto reply = ch.unary("/t/huge", "");
  EXPECT_EQ(reply, CallResult<std::string>(fail_status(
                       Code::ResourceExhausted, "Received message larger than max (4194305 vs. 4194304)")));
  ASSERT_TRUE(server_.wait_for_resets(1));
  EXPECT_EQ(server_.resets()[0].error_code, uint32_t{NGHTTP2_CANCEL});

  auto full = ch.unary("/t/limit", "");
  ASSERT_TRUE(full) << full.error().debug();
  EXPECT_EQ(full->size(), kDefaultMaxReceiveMessage);
}

// The peak resident size of the process so far, in bytes.
size_t peak_rss() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<size_t>(usage.ru_maxrss) * 1024;
}

// An HPACK bomb: one 4,000-byte field put in the dynamic table, then referenced 112,000 times, one byte
// each: 116 KB on the wire, 450 MB of header fields once decoded.
std::string header_bomb() {
  std::string block = "\x88";  // :status 200
  block +=
      "\x0f\x10\x10"
      "application/grpc";  // content-type, not indexed
  block +=
      "\x40\x06"
      "x-bomb"
      "\x7f\xa1\x1e";  // x-bomb, 4000 bytes, indexed
  block += std::string(4000, 'b');
  block += std::string(112000, '\xbe');  // index 62: the newest entry of the dynamic table
  return block;
}

// The header fields a call keeps are capped: a bomb ends the call with RESOURCE_EXHAUSTED, by its deadline
// and with nothing of the fields kept, while fields under the cap all arrive.
TEST_F(Fixture, CapsTheHeaderFieldsACallTakesIn) {
  Response bomb;
  bomb.raw_header_block = header_bomb();
  bomb.end = End::Hang;
  on("/t/bomb", bomb);
  Response bomb_ending = bomb;
  bomb_ending.end = End::TrailersOnly;
  on("/t/bomb-ending", bomb_ending);
  Headers under_cap = {{"grpc-status", "5"}};
  Metadata kept;
  for (int i = 0; i < 14; ++i) {
    under_cap.emplace_back("x-m" + std::to_string(i), std::string(1000, 'a' + i));
    kept.emplace_back(under_cap.back());
  }
  on("/t/under-cap", answer("", under_cap));

  const Status capped(Code::ResourceExhausted, "Received header fields larger than max (20292 vs. 16384)");
  auto ch = channel();
  const size_t peak_before = peak_rss();
  for (const char* path : {"/t/bomb", "/t/bomb-ending"}) {
    SCOPED_TRACE(path);
    auto reply = rt::timeout(std::chrono::seconds(10), [&] { return ch.unary(path, ""); });
    ASSERT_TRUE(reply) << reply.error().debug();  // not the deadline
    EXPECT_EQ(*reply, CallResult<std::string>(tl::unexpected(capped)));
    auto stream = rt::timeout(std::chrono::seconds(10), [&] { return ch.server_streaming(path, ""); });
    ASSERT_TRUE(stream) << stream.error().debug();
    ASSERT_FALSE(*stream);
    EXPECT_EQ(stream->error(), capped);
  }
  EXPECT_LT(peak_rss() - peak_before, size_t{64} << 20);
  ASSERT_TRUE(server_.wait_for_resets(2));
  EXPECT_EQ(server_.resets()[0].error_code, uint32_t{NGHTTP2_INTERNAL_ERROR});

  EXPECT_EQ(ch.unary("/t/under-cap", ""),
            CallResult<std::string>(tl::unexpected(Status(Code::NotFound, "", "", kept))));
  EXPECT_EQ(ch.unary("/t/echo", "still served"), CallResult<std::string>("still served"));
  EXPECT_EQ(server_.connections(), 1);
}

// A peer that floods the connection with frames the client passes by (unknown types) cannot keep a call
// waiting past its deadline: the reader hands back to the wait while data keeps coming, so the call ends
// with some of the flood still unread.
TEST_F(Fixture, ACallEndsByItsDeadlineWhileThePeerFloodsTheConnection) {
  Response open = answer(framed({"first"}));
  open.end = End::Hang;
  on("/t/open", open);
  auto ch = channel();
  auto stream = ch.server_streaming("/t/open", "");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->message(), CallResult<std::optional<std::string>>("first"));

  // The whole flood waits in the socket before the call reads, so the reader never finds it empty.
  constexpr size_t kFlood = 64 << 20;
  if (!server_.grow_send_buffers(4 * kFlood)) GTEST_SKIP() << "needs CAP_NET_ADMIN for SO_SNDBUFFORCE";
  const std::string unknown = testing::frame(0xfa, 0, 0, std::string(16000, 'f'));
  std::string burst;
  while (burst.size() < (1 << 20))
    burst += unknown;
  for (size_t sent = 0; sent < kFlood; sent += burst.size())
    server_.send_raw(burst);
  ASSERT_GE(server_.unread(), kFlood);

  auto next = rt::timeout(std::chrono::milliseconds(1), [&] { return stream->message(); });
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), ErrorKind::TimedOut);
  // Reading all of it would take far more than the reader's slice (2 ms) at any speed.
  EXPECT_GT(server_.unread(), 0u) << "the call ended only once it had read the whole flood";
}

TEST_F(Fixture, StreamsMessagesUntilTheFinalStatus) {
  auto ok = answer(framed({"a", "bb", "", "ccc"}));
  ok.chunk = 3;
  on("/t/ok", ok);
  on("/t/fails", answer(framed({"a"}), {{"grpc-status", "14"}, {"grpc-message", "going away"}}));
  Response refused;
  refused.headers = {{":status", "200"}, {"grpc-status", "16"}, {"grpc-message", "who%3F"}};
  refused.end = End::TrailersOnly;
  on("/t/refused", refused);
  Response empty_ok;
  empty_ok.headers = {{":status", "200"}, {"grpc-status", "0"}};
  empty_ok.end = End::TrailersOnly;
  on("/t/empty", empty_ok);

  auto ch = channel();
  auto read_all = [&](const std::string& path) {
    std::vector<CallResult<std::optional<std::string>>> out;
    auto stream = ch.server_streaming(path, "");
    EXPECT_TRUE(stream) << path;
    if (!stream) return out;
    for (;;) {
      out.push_back(stream->message());
      if (!out.back() || !*out.back()) return out;
    }
  };
  using Item = CallResult<std::optional<std::string>>;
  EXPECT_EQ(read_all("/t/ok"), (std::vector<Item>{"a", "bb", "", "ccc", std::nullopt}));
  EXPECT_EQ(read_all("/t/fails"), (std::vector<Item>{"a", fail_status(Code::Unavailable, "going away")}));
  EXPECT_EQ(read_all("/t/empty"), (std::vector<Item>{std::nullopt}));

  auto stream = ch.server_streaming("/t/refused", "");
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error(), Status(Code::Unauthenticated, "who?"));
}

TEST_F(Fixture, DroppingOrCancellingAnOpenStreamResetsIt) {
  Response open = answer(framed({"first"}));
  open.end = End::Hang;
  on("/t/open", open);
  auto ch = channel();
  {
    auto stream = ch.server_streaming("/t/open", "");
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->message(), CallResult<std::optional<std::string>>("first"));
  }
  ASSERT_TRUE(server_.wait_for_resets(1));
  auto stream = ch.server_streaming("/t/open", "");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->message(), CallResult<std::optional<std::string>>("first"));
  stream->cancel();
  EXPECT_EQ(stream->message(),
            CallResult<std::optional<std::string>>(fail_status(Code::Cancelled, "call cancelled")));
  ASSERT_TRUE(server_.wait_for_resets(2));
  auto requests = server_.requests();
  auto resets = server_.resets();
  EXPECT_EQ(resets[0].stream_id, requests[0].stream_id);
  EXPECT_EQ(resets[1].stream_id, requests[1].stream_id);
  for (const auto& r : resets)
    EXPECT_EQ(r.error_code, uint32_t{NGHTTP2_CANCEL});
  // A finished call is not reset.
  EXPECT_TRUE(ch.unary("/t/echo", "x"));
  EXPECT_EQ(server_.resets().size(), 2u);
}

TEST_F(Fixture, ATimeoutOrAnAbortUnwindsTheCallAndResetsItsStream) {
  Response hang;
  hang.end = End::Hang;
  on("/t/hang", hang);
  auto ch = channel();

  auto timed = rt::timeout(std::chrono::milliseconds(50), [&] { return ch.unary("/t/hang", ""); });
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().kind(), ErrorKind::TimedOut);
  ASSERT_TRUE(server_.wait_for_resets(1));

  auto runtime = rt::Runtime::create();
  std::atomic<bool> returned = false;
  auto task = runtime->spawn([&] {
    auto reply = ch.unary("/t/hang", "");
    returned = true;
  });
  ASSERT_TRUE(server_.wait_for_requests(2));
  task.abort();
  auto joined = task.join();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind(), ErrorKind::Cancelled);
  EXPECT_FALSE(returned);
  ASSERT_TRUE(server_.wait_for_resets(2));
  EXPECT_EQ(server_.resets()[1].stream_id, server_.requests()[1].stream_id);
  EXPECT_EQ(server_.resets()[1].error_code, uint32_t{NGHTTP2_CANCEL});
}

TEST_F(Fixture, ALostConnectionFailsItsCallsAndTheNextCallReconnects) {
  Response hang;
  hang.end = End::Hang;
  on("/t/hang", hang);
  auto ch = channel();
  auto clone = ch;

  CallResult<std::string> in_flight;
  std::thread caller([&] { in_flight = clone.unary("/t/hang", ""); });
  ASSERT_TRUE(server_.wait_for_requests(1));
  server_.drop_connections();
  caller.join();
  // Depending on the race, the client sees the end of the stream or a broken pipe first.
  ASSERT_FALSE(in_flight);
  EXPECT_EQ(in_flight.error().code(), Code::Unavailable);
  EXPECT_TRUE(in_flight.error().message().starts_with("transport error: ")) << in_flight.error().message();

  // While the connector fails, each call fails with the readiness error and the next one tries again.
  server_.refuse_connections("the pipe is gone");
  EXPECT_EQ(ch.unary("/t/echo", "x"),
            CallResult<std::string>(
                fail_status(Code::Unknown, "Service was not ready: transport error: the pipe is gone")));
  auto ready = ch.ready();
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().chain(), "transport error: the pipe is gone");
  server_.refuse_connections("");
  EXPECT_EQ(clone.unary("/t/echo", "back"), CallResult<std::string>("back"));
  EXPECT_EQ(ch.unary("/t/echo", "again"), CallResult<std::string>("again"));
  EXPECT_EQ(server_.connections(), 2);
}

// A protocol error of the server that the client detects itself ends the connection's session (nghttp2
// sends a GOAWAY): every call on it fails at once, also when the server keeps its end open and sends
// nothing more, and the next call goes out on a new connection.
TEST_F(Fixture, AProtocolErrorOfTheServerFailsEveryCallOnItsConnectionAtOnce) {
  Response hang;
  hang.end = End::Hang;
  on("/t/hang", hang);
  Response open = answer(framed({"first"}));
  open.end = End::Hang;
  on("/t/open", open);
  using testing::frame;
  struct Case {
    const char* name;
    std::function<std::string(int32_t open_stream)> frames;
    std::string reason;
  };
  const Case cases[] = {
      {"PUSH_PROMISE while push is off",
       [](int32_t id) { return frame(0x5, 0x4, id, std::string("\0\0\0\x02\x82\x86\x84", 7)); },
       "PROTOCOL_ERROR (PUSH_PROMISE: push disabled)"},
      {"DATA on stream 0", [](int32_t) { return frame(0x0, 0, 0, "x"); },
       "PROTOCOL_ERROR (DATA: stream_id == 0)"},
      {"a frame above the maximum size",
       [](int32_t id) { return frame(0x0, 0, id, std::string(16385, 'x')); },
       "FRAME_SIZE_ERROR (too large frame size)"},
      {"a connection window overflow",
       [](int32_t) { return frame(0x8, 0, 0, std::string("\x7f\xff\xff\xff", 4)); }, "FLOW_CONTROL_ERROR"},
  };
  auto runtime = rt::Runtime::create();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ch = channel();
    const int connections = server_.connections();
    const size_t requests = server_.requests().size();
    auto stream = ch.server_streaming("/t/open", "");
    ASSERT_TRUE(stream) << stream.error().debug();
    ASSERT_EQ(stream->message(), CallResult<std::optional<std::string>>("first"));
    // Neither call has a deadline.
    auto streaming = runtime->spawn([&] { return stream->message(); });
    auto unary = runtime->spawn([&] { return ch.unary("/t/hang", ""); });
    ASSERT_TRUE(server_.wait_for_requests(requests + 2));
    server_.send_raw(c.frames(server_.requests()[requests].stream_id));

    const Status failed(Code::Unavailable, "transport error: HTTP/2 protocol error: " + c.reason);
    auto unary_result = unary.join_for(std::chrono::seconds(10));
    auto streaming_result = streaming.join_for(std::chrono::seconds(10));
    if (!unary_result || !streaming_result) {
      unary.abort();
      streaming.abort();
      FAIL() << "a call still waits: unary " << (unary_result ? "ended" : unary_result.error().message())
             << ", streaming " << (streaming_result ? "ended" : streaming_result.error().message());
    }
    EXPECT_EQ(*unary_result, CallResult<std::string>(tl::unexpected(failed)));
    EXPECT_EQ(*streaming_result, CallResult<std::optional<std::string>>(tl::unexpected(failed)));

    EXPECT_EQ(ch.unary("/t/echo", "next"), CallResult<std::string>("next"));
    EXPECT_EQ(server_.connections(), connections + 1);
  }
}

// A connection the server shut while no call was on it: the next call goes out on a new connection and
// succeeds, whether it comes at once (the request meets the closed transport) or after a pause (the idle
// connection is checked first).
TEST_F(Fixture, ACallAfterTheServerClosedAnIdleConnectionGoesOutOnANewOne) {
  for (auto pause : {std::chrono::milliseconds(0), std::chrono::milliseconds(300)}) {
    SCOPED_TRACE(pause.count());
    auto ch = channel();
    const int connections = server_.connections();
    ASSERT_EQ(ch.unary("/t/echo", "first"), CallResult<std::string>("first"));
    server_.drop_connections();
    std::this_thread::sleep_for(pause);
    EXPECT_EQ(ch.unary("/t/echo", "second"), CallResult<std::string>("second"));
    EXPECT_EQ(server_.connections(), connections + 1);
    EXPECT_EQ(ch.calls_in_progress(), 0u);
  }
}

// A server going away refuses, with its GOAWAY, a stream it will not serve: the request was not processed,
// so the call goes out once more on a new connection; a second refusal is the call's error.
TEST(ChannelRefusal, AStreamRefusedByAGoawayGoesOutOnceMoreOnANewConnection) {
  for (int refusals : {1, 2}) {
    SCOPED_TRACE(refusals);
    std::atomic<int> seen = 0;
    ScriptedServer server([&](const Request& r) {
      if (seen++ < refusals) {
        Response refuse;
        refuse.end = End::GoAway;
        return refuse;
      }
      return answer(r.body);
    });
    auto ch = Channel::connect(kEndpoint, server.connector());
    ASSERT_TRUE(ch);
    // The GOAWAY comes after the request left, however recently the connection was read.
    auto reply = ch->unary("/t/refused", "payload");
    if (refusals == 1) {
      EXPECT_EQ(reply, CallResult<std::string>("payload"));
    } else {
      EXPECT_EQ(reply,
                CallResult<std::string>(fail_status(Code::Unavailable, "stream refused by the server")));
    }
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(ch->calls_in_progress(), 0u);
  }
}

// What the server sent before it went away is delivered, even when the client owes it an answer it can
// no longer write (here a PING acknowledgement; under load, the acknowledgement of its SETTINGS).
TEST_F(Fixture, TheServerClosingDuringAResponseFailsTheCall) {
  const std::pair<const char*, End> cases[] = {
      {"/t/close", End::CloseConnection},
      {"/t/ping-close", End::PingThenClose},
  };
  for (const auto& [path, end_of_response] : cases) {
    SCOPED_TRACE(path);
    Response closing = answer(framed({"partial"}));
    closing.end = end_of_response;
    on(path, closing);
    auto ch = channel();
    const int connections = server_.connections();
    auto stream = ch.server_streaming(path, "");
    ASSERT_TRUE(stream) << stream.error().debug();
    EXPECT_EQ(stream->message(), CallResult<std::optional<std::string>>("partial"));
    auto end = stream->message();
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error().code(), Code::Unavailable);
    EXPECT_EQ(ch.unary("/t/echo", "next"), CallResult<std::string>("next"));
    EXPECT_EQ(server_.connections(), connections + 1);
  }
}

TEST_F(Fixture, ClonesMultiplexConcurrentCallsOnOneConnection) {
  auto ch = channel();
  std::vector<std::thread> threads;
  std::atomic<int> good = 0;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t, clone = ch] {
      for (int i = 0; i < 50; ++i) {
        std::string text = std::to_string(t) + ":" + std::to_string(i);
        if (clone.unary("/t/echo", text) == CallResult<std::string>(text)) ++good;
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(good, 400);
  EXPECT_EQ(server_.connections(), 1);
}

TEST_F(Fixture, ASecondResponseMessageEndsAUnaryCallAndResetsItsStream) {
  Response two = answer(framed({"one", "two"}));
  two.end = End::Hang;
  on("/t/two", two);
  auto ch = channel();
  EXPECT_EQ(ch.unary("/t/two", ""),
            CallResult<std::string>(
                fail_status(Code::Internal, "the server sent a second response message on a unary call")));
  ASSERT_TRUE(server_.wait_for_resets(1));
  EXPECT_EQ(server_.resets()[0].error_code, uint32_t{NGHTTP2_CANCEL});
  EXPECT_EQ(ch.calls_in_progress(), 0u);
}

// A reader that stops taking messages holds the server back at the stream's window, while the
// connection goes on serving other calls.
TEST_F(Fixture, AStreamNobodyTakesFromHoldsTheServerBackAtItsWindow) {
  const std::string message(100 * 1024, 'm');
  std::string body;
  for (int i = 0; i < 200; ++i)
    body += frame_message(message);  // 20 MB the server would send at once
  on("/t/big", answer(body));
  Response hang;
  hang.end = End::Hang;
  on("/t/hang", hang);
  auto ch = channel();
  auto stream = ch.server_streaming("/t/big", "");
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->message(), CallResult<std::optional<std::string>>(message));

  // Another call waits meanwhile, so the connection is read all along.
  auto runtime = rt::Runtime::create();
  auto waiting = runtime->spawn([&] { return ch.unary("/t/hang", ""); });
  ASSERT_TRUE(server_.wait_for_window_stall());
  // The window, the message taken and the one being assembled when the window closed.
  EXPECT_LE(server_.data_sent(), kStreamWindow + 2 * (message.size() + 5));
  EXPECT_EQ(ch.unary("/t/echo", "still served"), CallResult<std::string>("still served"));

  for (int i = 1; i < 200; ++i)
    ASSERT_EQ(stream->message(), CallResult<std::optional<std::string>>(message)) << i;
  EXPECT_EQ(stream->message(), CallResult<std::optional<std::string>>(std::nullopt));
  waiting.abort();
  EXPECT_FALSE(waiting.join());
}

std::string echo_body(const Request& r) {
  return r.header(":path") == "/t/hang" ? std::string() : r.body;
}

// A server that allows no stream: calls wait for room, and a call given up is released at once.
TEST(Channel, CallsWaitingForAStreamAreReleasedWhenGivenUp) {
  ScriptedServer server([](const Request& r) { return answer(echo_body(r)); }, {.max_concurrent_streams = 0});
  auto ch = Channel::connect(kEndpoint, server.connector()).value();
  // The first call may go out before the server's SETTINGS arrive (and be answered); by its end they
  // have.
  (void)rt::timeout(std::chrono::milliseconds(50), [&] { return ch.unary("/t/echo", "x"); });
  const size_t sent = server.requests().size();
  for (int i = 0; i < 20; ++i) {
    auto reply = rt::timeout(std::chrono::milliseconds(5), [&] { return ch.unary("/t/echo", "x"); });
    EXPECT_FALSE(reply);
  }
  EXPECT_EQ(ch.calls_in_progress(), 0u);
  EXPECT_EQ(server.requests().size(), sent);
}

TEST(Channel, ACallWaitingForAStreamGoesOutWhenOneCloses) {
  ScriptedServer server(
      [](const Request& r) {
        Response response = answer(echo_body(r));
        if (r.header(":path") == "/t/hang") response.end = End::Hang;
        return response;
      },
      {.max_concurrent_streams = 1});
  auto ch = Channel::connect(kEndpoint, server.connector()).value();
  ASSERT_EQ(ch.unary("/t/echo", "first"), CallResult<std::string>("first"));  // the limit is known now

  auto runtime = rt::Runtime::create();
  auto holding = runtime->spawn([&] { return ch.unary("/t/hang", ""); });
  ASSERT_TRUE(server.wait_for_requests(2));
  auto queued = runtime->spawn([&] { return ch.unary("/t/echo", "queued"); });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ch.calls_in_progress() < 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_EQ(ch.calls_in_progress(), 2u);
  EXPECT_EQ(server.requests().size(), 2u) << "the second call waits for room";

  holding.abort();
  EXPECT_FALSE(holding.join());
  EXPECT_EQ(queued.join().value(), CallResult<std::string>("queued"));
  EXPECT_EQ(server.requests().size(), 3u);
}

// Calls on one connection, each waited for on a thread of its own: whichever thread reads, each call
// gets its own answer, also after the reading thread's call has ended.
TEST_F(Fixture, EveryWaitingCallIsServedWhicheverThreadReads) {
  auto ch = channel();
  for (int round = 0; round < 20; ++round) {
    std::vector<std::thread> callers;
    std::atomic<int> good = 0;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&, t] {
        const std::string text = std::to_string(round) + "/" + std::to_string(t);
        if (ch.unary("/t/echo", text) == CallResult<std::string>(text)) ++good;
      });
    }
    for (auto& c : callers)
      c.join();
    ASSERT_EQ(good, 4) << round;
  }
}

// How many times the thread `tid` of this process has blocked so far (its voluntary context switches).
long blocked_times(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

// Two streams on one connection, each read by a task of its own, as the agent link's two streams are:
// the messages of one go from the socket to its own task, and the other task is not woken for them,
// whichever of the two began reading.
TEST_F(Fixture, EachStreamsMessagesReachItsOwnTaskWithNoOtherWoken) {
  Response open;
  open.end = End::Hang;  // headers, then messages the test sends itself
  on("/t/busy", open);
  on("/t/quiet", open);
  auto ch = channel();
  auto quiet = ch.server_streaming("/t/quiet", "");
  auto busy = ch.server_streaming("/t/busy", "");
  ASSERT_TRUE(quiet && busy);
  const int32_t busy_id = server_.requests().at(1).stream_id;
  ASSERT_EQ(server_.requests().at(1).header(":path"), "/t/busy");

  auto runtime = rt::Runtime::create();
  std::atomic<pid_t> quiet_tid = 0;
  auto quiet_task = runtime->spawn([&] {
    quiet_tid = ::gettid();
    return quiet->message();
  });
  constexpr int kMessages = 100;
  std::atomic<int> taken = 0;
  auto busy_task = runtime->spawn([&] {
    std::vector<std::string> got;
    for (int i = 0; i < kMessages; ++i) {
      auto item = busy->message();
      if (!item || !*item) break;
      got.push_back(**item);
      ++taken;
    }
    return got;
  });
  // One message at a time, each once the last was taken.
  auto send = [&](int i) {
    server_.send_raw(testing::frame(0x0, 0, busy_id, frame_message(std::to_string(i))));
  };
  send(0);
  ASSERT_TRUE(test::eventually([&] { return taken == 1 && quiet_tid != 0; }));
  const long before = blocked_times(quiet_tid);
  for (int i = 1; i < kMessages; ++i) {
    send(i);
    ASSERT_TRUE(test::eventually([&] { return taken == i + 1; })) << i;
  }
  const long woken = blocked_times(quiet_tid) - before;
  std::vector<std::string> want;
  for (int i = 0; i < kMessages; ++i)
    want.push_back(std::to_string(i));
  EXPECT_EQ(busy_task.join().value(), want);
  // It may still be starting its wait, or hand the reading over, a few times; reading for the other
  // stream would wake it once a message.
  EXPECT_LT(woken, kMessages / 10) << "the quiet stream's task was woken for the busy stream's messages";
  EXPECT_FALSE(quiet_task.is_finished());
  quiet_task.abort();
  EXPECT_FALSE(quiet_task.join());
}

// What a stream's task does once it has taken a message, until the test lets it go.
enum class Consumer {
  SleepsInTheRuntime,
  BlocksOutsideTheRuntime,  // a std::mutex, a blocking write, a slow log sink, a thread sleep
  Computes,                 // decoding a large message, say
  WorksThroughItsBacklog,   // every wait finds a message queued and returns at once
  WaitsElsewhereForGood,    // never takes from its stream again
  Ends,                     // its stream lives on
};

// No call waits on what another call's consumer does between two takes: while a stream's task that took
// a message is busy, blocked or gone in any of these ways, a unary call and the other stream's next
// message are served. The consumer stays stalled until the other call has been served (or far longer
// than it takes), so the check needs no timing.
TEST_F(Fixture, NoCallWaitsOnWhatAnotherCallsConsumerDoes) {
  constexpr int kBacklog = 50000;  // at 100 us each, seconds of work
  constexpr auto kLimit = std::chrono::seconds(30);
  std::vector<std::string> backlog(kBacklog, "m");
  std::string body;
  for (const auto& m : backlog)
    body += frame_message(m);
  Response busy = answer(body);
  busy.end = End::Hang;
  on("/t/busy", busy);
  Response quiet;
  quiet.end = End::Hang;
  on("/t/quiet", quiet);

  const std::pair<Consumer, const char*> consumers[] = {
      {Consumer::SleepsInTheRuntime, "sleeps in the runtime"},
      {Consumer::BlocksOutsideTheRuntime, "blocks outside the runtime"},
      {Consumer::Computes, "computes"},
      {Consumer::WorksThroughItsBacklog, "works through its backlog"},
      {Consumer::WaitsElsewhereForGood, "waits elsewhere for good"},
      {Consumer::Ends, "ends"},
  };
  for (const auto& [consumer, name] : consumers) {
    for (const bool unary : {true, false}) {
      SCOPED_TRACE(
          fmt::format("the consumer {}; the other call is {}", name, unary ? "a unary call" : "a stream"));
      auto ch = channel();
      const size_t requests = server_.requests().size();
      auto other_stream = ch.server_streaming("/t/quiet", "");
      auto stream = ch.server_streaming("/t/busy", "");
      ASSERT_TRUE(other_stream && stream);
      const int32_t other_id = server_.requests().at(requests).stream_id;

      auto runtime = rt::Runtime::create();
      std::atomic<bool> stalled = false, stall_over = false;
      std::mutex mu;
      std::condition_variable cv;
      bool released = false;
      std::atomic<bool> let_go = false;
      rt::CancellationToken release;
      auto consumer_task = runtime->spawn([&] {
        auto first = stream->message();
        if (!first || !*first) return;
        stalled = true;
        switch (consumer) {
          case Consumer::SleepsInTheRuntime:
            rt::sleep(kLimit * 2);  // ended by abort
            break;
          case Consumer::BlocksOutsideTheRuntime: {
            std::unique_lock lock(mu);
            cv.wait_for(lock, kLimit * 2, [&] { return released; });
            break;
          }
          case Consumer::Computes: {
            const auto end = std::chrono::steady_clock::now() + kLimit * 2;
            while (!let_go && std::chrono::steady_clock::now() < end) {
            }
            break;
          }
          case Consumer::WorksThroughItsBacklog:
            for (int i = 1; i < kBacklog && !let_go; ++i) {
              auto item = stream->message();
              if (!item || !*item) break;
              const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(100);
              while (std::chrono::steady_clock::now() < end) {
              }
            }
            break;
          case Consumer::WaitsElsewhereForGood:
            rt::select(rt::on_cancel(release));
            break;
          case Consumer::Ends:
            return;
        }
        stall_over = true;
      });
      ASSERT_TRUE(test::eventually([&] { return stalled.load(); }));

      auto other = runtime->spawn([&]() -> std::string {
        if (unary) {
          auto answer = ch.unary("/t/echo", "ping");
          return answer ? *answer : answer.error().debug();
        }
        auto item = other_stream->message();
        return !item ? item.error().debug() : *item ? **item : "the end";
      });
      if (!unary) server_.send_raw(testing::frame(0x0, 0, other_id, frame_message("later")));
      auto served = other.join_for(kLimit);
      EXPECT_FALSE(stall_over) << "served only once the consumer had come back";

      {
        std::lock_guard lock(mu);
        released = true;
      }
      cv.notify_all();
      let_go = true;
      release.cancel();
      if (consumer == Consumer::SleepsInTheRuntime) consumer_task.abort();
      (void)consumer_task.join();
      if (!served) other.abort();
      ASSERT_TRUE(served) << "the other call was never served";
      EXPECT_EQ(*served, unary ? "ping" : "later");
    }
  }
}

TEST(Channel, ConnectFailsWithTheConnectorsError) {
  int attempts = 0;
  auto ch = Channel::connect(kEndpoint, [&](const std::string& uri) -> Result<UniqueFd> {
    ++attempts;
    EXPECT_EQ(uri, kEndpoint);
    return fail(Error::from_errno(ENOENT));
  });
  ASSERT_FALSE(ch);
  EXPECT_EQ(attempts, 1);
  EXPECT_EQ(ch.error().message(), "transport error");
  ASSERT_NE(ch.error().cause(), nullptr);
  EXPECT_EQ(ch.error().cause()->os_code(), ENOENT);

  auto bad =
      Channel::connect("[::]:50051", [&](const std::string&) -> Result<UniqueFd> { return UniqueFd(); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidInput);
}

}  // namespace
}  // namespace tolvane::grpc
