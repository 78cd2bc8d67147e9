// The fake agent against two independent clients: grpc++ (what a real client sees) and a raw HTTP/2
// client on nghttp2 (what goes over the wire: trailers-only answers, RST_STREAM, exact message bytes).

#include "fake-agent/fake_agent.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "agent_v1_pb/agent.grpc.pb.h"
#include "base/fd.h"
#include "base/handle.h"
#include "fake-agent/script_file.h"
#include "testing/test_env.h"

namespace tolvane::fake_agent {
namespace {

using namespace std::chrono_literals;

// How long an answer that must come may take on a loaded machine; passing tests never wait this long.
constexpr auto kPatience = 30s;
namespace pb = ::agent::v1;

// Linux lists one directory per thread of the process under /proc/self/task, so the number of
// entries is the number of threads, including those grpc started.
size_t thread_count() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// One HTTP/2 exchange as a raw client sees it.
struct Exchange {
  struct HeaderBlock {
    std::vector<std::pair<std::string, std::string>> fields;
    bool end_stream = false;
    // Returns the first field of that name, or an empty string if there is none. A case that
    // expects an empty grpc-message therefore passes whether the field is empty or missing.
    std::string get(const std::string& name) const {
      for (const auto& [k, v] : fields)
        if (k == name) return v;
      return {};
    }
  };
  // One entry per HEADERS frame in order of arrival: normally the initial headers and then the
  // trailers, or a single block for a trailers-only answer.
  std::vector<HeaderBlock> header_blocks;
  std::string data;  // DATA payload: gRPC-framed messages
  // Set only by an RST_STREAM frame from the agent, while `closed` is set however the stream ends.
  // A reset stream ends up with both.
  bool reset = false;
  bool closed = false;
};

// Sends one gRPC request (one framed message, then END_STREAM) and collects the answer until the stream
// closes or `timeout` passes.
Exchange raw_call(const std::filesystem::path& socket, const std::string& path, const std::string& message,
                  std::chrono::milliseconds timeout = 30s) {
  Exchange ex;
  UniqueFd owned(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int fd = owned.get();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds; addr was zeroed above, so the path stays
  // terminated.
  std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ADD_FAILURE() << "connect failed";
    return ex;
  }
  // Wakes a blocked recv every 100 ms (100000 microseconds), so that the loop below can check its
  // deadline even when the agent sends nothing.
  timeval tv{0, 100000};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  // The state the nghttp2 callbacks share, handed to them as the user pointer. It is declared
  // before the session, so it outlives it.
  struct Ctx {
    Exchange* ex;
    int32_t stream_id;
    std::string body;
    size_t sent = 0;
  } ctx{&ex, 0, {}, 0};
  // The gRPC message prefix: a zero byte for "not compressed", then the length as four big-endian
  // bytes. An empty message gives a body of five zero bytes.
  ctx.body.push_back(0);
  for (int shift = 24; shift >= 0; shift -= 8)
    ctx.body.push_back(static_cast<char>(message.size() >> shift));
  ctx.body += message;

  nghttp2_session_callbacks* made_callbacks = nullptr;
  nghttp2_session_callbacks_new(&made_callbacks);
  const UniqueHandle<nghttp2_session_callbacks, nghttp2_session_callbacks_del> callbacks(made_callbacks);
  nghttp2_session_callbacks* cbs = callbacks.get();
  // Opens a new block for each HEADERS frame. nghttp2 calls this before the header callback, which
  // relies on it when it appends to back().
  nghttp2_session_callbacks_set_on_begin_headers_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame*, void* user) {
        static_cast<Ctx*>(user)->ex->header_blocks.emplace_back();
        return 0;
      });
  nghttp2_session_callbacks_set_on_header_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen,
              const uint8_t* value, size_t valuelen, uint8_t, void* user) {
        static_cast<Ctx*>(user)->ex->header_blocks.back().fields.emplace_back(
            std::string(reinterpret_cast<const char*>(name), namelen),
            std::string(reinterpret_cast<const char*>(value), valuelen));
        return 0;
      });
  // Runs once a frame is complete. Frames of other streams are skipped, notably the connection's
  // own SETTINGS and the like on stream 0. END_STREAM is noted only on HEADERS, since that is what
  // tells a trailers-only answer from initial headers.
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
        auto* c = static_cast<Ctx*>(user);
        if (frame->hd.stream_id != c->stream_id) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
          c->ex->header_blocks.back().end_stream = true;
        if (frame->hd.type == NGHTTP2_RST_STREAM) c->ex->reset = true;
        return 0;
      });
  // A DATA frame may arrive in several chunks; appending them drops the chunk and frame
  // boundaries, so tests compare the whole payload.
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cbs, [](nghttp2_session*, uint8_t, int32_t, const uint8_t* data, size_t len, void* user) {
        static_cast<Ctx*>(user)->ex->data.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  // Ends the exchange loop below.
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs,
                                                         [](nghttp2_session*, int32_t, uint32_t, void* user) {
                                                           static_cast<Ctx*>(user)->ex->closed = true;
                                                           return 0;
                                                         });
  nghttp2_session* made_session = nullptr;
  nghttp2_session_client_new(&made_session, cbs, &ctx);
  const UniqueHandle<nghttp2_session, nghttp2_session_del> owned_session(made_session);
  nghttp2_session* session = owned_session.get();
  // SETTINGS has to be the first frame a client sends, so it is queued before the request.
  // Submitting only queues; the bytes leave in the send loop.
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);

  // Holds pointers into the strings, not copies. The values are therefore named variables that
  // live past nghttp2_submit_request, which copies them under NGHTTP2_NV_FLAG_NONE.
  auto nv = [](const char* n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), std::strlen(n), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  // gRPC over HTTP/2 asks for POST, an application/grpc content type and "te: trailers".
  const std::string method = "POST", scheme = "http", authority = "[::]:50051", ct = "application/grpc",
                    te = "trailers";
  nghttp2_nv headers[] = {nv(":method", method), nv(":scheme", scheme),  nv(":authority", authority),
                          nv(":path", path),     nv("content-type", ct), nv("te", te)};
  nghttp2_data_provider provider;
  provider.source.ptr = nullptr;
  // nghttp2 pulls the body through this when it has room for a DATA frame, so it may run several
  // times, with `sent` marking the progress. The EOF flag goes out with the last bytes and makes
  // nghttp2 set END_STREAM, which ends the request. For an empty message one call can hand over
  // all five bytes.
  provider.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source*, void* user) -> ssize_t {
    auto* c = static_cast<Ctx*>(user);
    const size_t n = std::min(length, c->body.size() - c->sent);
    std::memcpy(buf, c->body.data() + c->sent, n);
    c->sent += n;
    if (c->sent == c->body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  // The callbacks run only from the send and receive calls in the loop below, so stream_id is
  // known before the first frame is compared with it.
  ctx.stream_id = nghttp2_submit_request(session, nullptr, headers, 6, &provider, nullptr);

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ex.closed && std::chrono::steady_clock::now() < deadline) {
    const uint8_t* out;
    ssize_t n;
    // Drained before each recv, because nghttp2 also queues frames of its own while receiving,
    // such as the SETTINGS acknowledgement. MSG_NOSIGNAL turns a closed peer into an error instead
    // of a SIGPIPE that would kill the test program.
    while ((n = nghttp2_session_mem_send(session, &out)) > 0) {
      if (::send(fd, out, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    uint8_t in[16384];
    const ssize_t got = ::recv(fd, in, sizeof(in), 0);
    // Zero means that the agent closed the connection. A negative result, such as the 100 ms
    // timeout, goes round again until the deadline, and whatever was collected so far is returned.
    if (got == 0) break;
    if (got > 0) nghttp2_session_mem_recv(session, in, static_cast<size_t>(got));
  }
  return ex;
}

::testing::AssertionResult ok(const ::grpc::Status& status) {
  // Puts the code and text of a failed status into the test's output, which
  // EXPECT_TRUE(status.ok()) would not show.
  if (status.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "status " << status.error_code() << ": " << status.error_message();
}

// The expected wire form of one message, with the same prefix raw_call writes: framed("a") is 00
// 00 00 00 01 61, six bytes.
std::string framed(const std::string& message) {
  std::string out(1, '\0');
  for (int shift = 24; shift >= 0; shift -= 8)
    out.push_back(static_cast<char>(message.size() >> shift));
  return out + message;
}

class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(agent_.start(socket_).has_value()); }
  // Also runs after tests that have stopped the agent themselves, so stop() has to accept a second
  // call.
  void TearDown() override { agent_.stop(); }

  std::unique_ptr<pb::TolvaneUIService::Stub> stub() {
    ::grpc::ChannelArguments args;
    // Replaces the authority grpc would derive from the unix: target;
    // DefaultsAnswerAndRequestsAreRecorded checks that the agent sees this one.
    args.SetString(GRPC_ARG_DEFAULT_AUTHORITY, "[::]:50051");
    // Retry soon after the agent comes back (the connect timeout keeps its default).
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 10);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 50);
    auto channel =
        ::grpc::CreateCustomChannel("unix:" + socket_.string(), ::grpc::InsecureChannelCredentials(), args);
    return pb::TolvaneUIService::NewStub(channel);
  }

  // A ClientContext serves one call only, so each call makes its own. In context().get() the
  // temporary lives until the end of the full expression, which covers a blocking call but not a
  // stream; streams keep theirs in a variable.
  static std::unique_ptr<::grpc::ClientContext> context(std::chrono::milliseconds timeout = kPatience) {
    auto ctx = std::make_unique<::grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + timeout);
    return ctx;
  }

  // Declared first because socket_ is built from it, and so that the directory is destroyed after
  // the agent that has its socket in there.
  test::TempDir dir_;
  std::filesystem::path socket_ = dir_ / "pipe" / "Velmora" / "tolvane-ui";
  FakeAgent agent_;
};

TEST_F(FakeAgentTest, DefaultsAnswerAndRequestsAreRecorded) {
  auto s = stub();
  pb::HealthCheckResponse health;
  ASSERT_TRUE(ok(s->HealthCheck(context().get(), pb::HealthCheckRequest(), &health)));
  EXPECT_EQ(health.version(), "0.0.0-fake");
  EXPECT_TRUE(health.healthy());

  pb::AcceptNotificationRequest accept;
  accept.set_notification_id("n-1");
  accept.mutable_user()->set_username("ann");
  pb::AcceptNotificationResponse accepted;
  ASSERT_TRUE(ok(s->AcceptNotification(context().get(), accept, &accepted)));

  const auto requests = agent_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/agent.v1.TolvaneUIService/HealthCheck");
  EXPECT_EQ(requests[0].authority, "[::]:50051");
  // An empty request serializes to zero bytes: the message is present and empty, which is not the
  // same as no message received.
  EXPECT_EQ(requests[0].message, std::optional<std::string>(""));
  EXPECT_EQ(requests[1].path, "/agent.v1.TolvaneUIService/AcceptNotification");
  EXPECT_EQ(requests[1].message, accept.SerializeAsString());
}

TEST_F(FakeAgentTest, ScriptedAnswersOnTheWire) {
  struct Case {
    std::string name;
    Script script;
    size_t header_blocks;      // HEADERS frames received
    bool first_ends_stream;    // trailers-only when the only block ends the stream
    std::string grpc_status;   // in the last block
    std::string grpc_message;  // in the last block, as sent (percent-encoded)
    std::string data;          // DATA payload
    bool reset;
  };
  const std::string bad_bytes("\x0a\x03\xff\xfe\xfd", 5);
  std::vector<Case> cases;
  // The status codes below are the numbers grpc sends as text, here 14 for UNAVAILABLE. Without
  // initial headers the status travels in the only HEADERS frame, which also ends the stream.
  cases.push_back({"trailers-only refusal", Script::refuse(::grpc::StatusCode::UNAVAILABLE, "agent busy"), 1,
                   true, "14", "agent busy", "", false});
  cases.push_back({"refusal after headers",
                   Script::refuse(::grpc::StatusCode::PERMISSION_DENIED, "no", /*after_headers=*/true), 2,
                   false, "7", "no", "", false});
  // Script::reply gets bytes here instead of a message, and the frame must carry exactly these
  // five.
  cases.push_back(
      {"raw message bytes as given", Script::reply(bad_bytes), 2, false, "0", "", framed(bad_bytes), false});
  // The payload is both frames back to back, 6 + 5 = 11 bytes, so an empty message still shows as
  // its prefix. The percent sign must arrive as %25.
  cases.push_back(
      {"two messages then a status with a percent-encoded text",
       std::move(Script().message("a").message("").finish(::grpc::StatusCode::INTERNAL, "bad: 100%")), 2,
       false, "13", "bad: 100%25", framed("a") + framed(""), false});
  // A reset still comes with a trailer block carrying status 1 (CANCELLED) and a text the script
  // does not give, next to the RST_STREAM.
  cases.push_back({"reset", std::move(Script().headers().reset()), 2, false, "1",
                   "Cancelled on the server side", "", true});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One script is queued for each call, so no case is answered by the script of another. A
    // failing ASSERT below ends the whole test, and the trace names the case that did it.
    agent_.enqueue(Method::HealthCheck, c.script);
    const Exchange ex = raw_call(socket_, path(Method::HealthCheck), "");
    ASSERT_EQ(ex.header_blocks.size(), c.header_blocks);
    EXPECT_EQ(ex.header_blocks.front().end_stream, c.first_ends_stream);
    EXPECT_EQ(ex.header_blocks.front().get(":status"), "200");
    EXPECT_EQ(ex.header_blocks.back().get("grpc-status"), c.grpc_status);
    EXPECT_EQ(ex.header_blocks.back().get("grpc-message"), c.grpc_message);
    EXPECT_EQ(ex.data, c.data);
    EXPECT_EQ(ex.reset, c.reset);
  }
}

TEST_F(FakeAgentTest, UnknownPathIsUnimplemented) {
  const Exchange ex = raw_call(socket_, "/agent.v1.TolvaneUIService/Nope", "");
  ASSERT_EQ(ex.header_blocks.size(), 1u);
  // 12 is UNIMPLEMENTED, sent trailers-only as the single block shows. The request is recorded all
  // the same.
  EXPECT_EQ(ex.header_blocks[0].get("grpc-status"), "12");
  ASSERT_EQ(agent_.requests().size(), 1u);
  EXPECT_EQ(agent_.requests()[0].path, "/agent.v1.TolvaneUIService/Nope");
}

TEST_F(FakeAgentTest, DelayAndNeverAnswering) {
  auto s = stub();
  agent_.enqueue(Method::HealthCheck,
                 std::move(Script().delay(300ms).message(pb::HealthCheckResponse()).finish()));
  pb::HealthCheckResponse health;
  // Taken before the call, so a slow machine can only lengthen the measured time and never make
  // the lower bound fail.
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(ok(s->HealthCheck(context().get(), pb::HealthCheckRequest(), &health)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);

  // The agent does not answer, so it is the client's own 300 ms deadline that ends the call.
  agent_.enqueue(Method::HealthCheck, std::move(Script().hang()));
  const auto status = s->HealthCheck(context(300ms).get(), pb::HealthCheckRequest(), &health);
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::DEADLINE_EXCEEDED);

  // A call left hanging does not keep the agent from stopping.
  agent_.enqueue(Method::HealthCheck, std::move(Script().hang()));
  // The deadline of 100 s is longer than the 30 s allowed for stop(), so a stop that merely waited
  // for the client to give up would fail the check below.
  std::thread caller([&] { s->HealthCheck(context(100s).get(), pb::HealthCheckRequest(), &health); });
  // The third request, after the delayed and the hanging one. Waiting for it makes sure that the
  // call is in progress when the agent stops.
  ASSERT_TRUE(agent_.wait_for_requests(3, kPatience));
  const auto stop_start = std::chrono::steady_clock::now();
  agent_.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_start, kPatience);
  caller.join();
}

// Answers come from grpc's reactions and one timer thread: calls in progress hold no thread each.
TEST_F(FakeAgentTest, CallsInProgressHoldNoThreadOfTheirOwn) {
  auto s = stub();
  pb::HealthCheckResponse health;
  // A first call before counting, so that the connection and the threads grpc starts on first use
  // are already in `before`.
  ASSERT_TRUE(ok(s->HealthCheck(context().get(), pb::HealthCheckRequest(), &health)));
  const size_t before = thread_count();

  constexpr int kCalls = 40;
  ::grpc::CompletionQueue cq;
  std::vector<std::unique_ptr<::grpc::ClientContext>> contexts;
  std::vector<std::unique_ptr<::grpc::ClientAsyncResponseReader<pb::HealthCheckResponse>>> calls;
  // Sized up front because Finish keeps pointers to the elements; growing the vectors later would
  // move them.
  std::vector<pb::HealthCheckResponse> responses(kCalls);
  std::vector<::grpc::Status> statuses(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    // Half of the calls hang and half wait on an hour's delay, so both ways of staying in progress
    // are covered.
    agent_.enqueue(Method::HealthCheck, i % 2 ? std::move(Script().hang()) : std::move(Script().delay(1h)));
    contexts.push_back(context());
    calls.push_back(s->AsyncHealthCheck(contexts.back().get(), pb::HealthCheckRequest(), &cq));
    calls.back()->Finish(&responses[i], &statuses[i], reinterpret_cast<void*>(static_cast<intptr_t>(i)));
  }
  // 41 requests: the first call and the 40 started here.
  ASSERT_TRUE(agent_.wait_for_requests(kCalls + 1, kPatience));
  // Allows fewer than 40 / 4 = 10 extra threads for grpc's own variation; one thread per call
  // would add 40.
  EXPECT_LT(thread_count(), before + kCalls / 4) << "before the calls: " << before;

  for (auto& c : contexts)
    c->TryCancel();
  // Each Finish delivers one tag, in whatever order. The statuses are filled in only once all 40
  // have been taken out.
  for (int i = 0; i < kCalls; ++i) {
    void* tag;
    bool done;
    ASSERT_TRUE(cq.Next(&tag, &done));
  }
  for (const auto& status : statuses)
    EXPECT_EQ(status.error_code(), ::grpc::StatusCode::CANCELLED);
  cq.Shutdown();
}

TEST_F(FakeAgentTest, StreamsTakePushedMessagesUntilClosed) {
  auto s = stub();
  auto ctx = context();
  auto reader = s->WatchCommands(ctx.get(), pb::WatchCommandsRequest());
  // push() reaches only the streams open at that moment and returns their number, so pushing
  // before the stream is open would return 0 and lose the message.
  ASSERT_TRUE(agent_.wait_for_open_streams(Method::WatchCommands, 1, kPatience));
  EXPECT_EQ(agent_.open_streams(Method::WatchNotifications), 0u);

  pb::WatchCommandsResponse first, second;
  first.mutable_command()->mutable_set_tray_tooltip()->set_tooltip_text("hello");
  second.mutable_command()->mutable_set_titlebar_title()->set_titlebar_title("title");
  // Both messages are pushed before the first Read, which shows that they are kept and arrive in
  // order.
  EXPECT_EQ(agent_.push(Method::WatchCommands, first), 1u);
  EXPECT_EQ(agent_.push(Method::WatchCommands, second), 1u);

  pb::WatchCommandsResponse got;
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.command().set_tray_tooltip().tooltip_text(), "hello");
  ASSERT_TRUE(reader->Read(&got));
  EXPECT_EQ(got.command().set_titlebar_title().titlebar_title(), "title");

  EXPECT_EQ(agent_.close_streams(Method::WatchCommands, ::grpc::StatusCode::ABORTED, "bye"), 1u);
  // A false Read means that no more messages follow; only then does Finish give the status the
  // agent closed with.
  EXPECT_FALSE(reader->Read(&got));
  const auto status = reader->Finish();
  EXPECT_EQ(status.error_code(), ::grpc::StatusCode::ABORTED);
  EXPECT_EQ(status.error_message(), "bye");
  EXPECT_EQ(agent_.open_streams(Method::WatchCommands), 0u);
  EXPECT_EQ(agent_.push(Method::WatchCommands, first), 0u);
}

TEST_F(FakeAgentTest, RestartServesANewConnectionOnTheSamePath) {
  auto s = stub();
  pb::HealthCheckResponse health;
  ASSERT_TRUE(ok(s->HealthCheck(context().get(), pb::HealthCheckRequest(), &health)));

  auto ctx = context();
  auto reader = s->WatchNotifications(ctx.get(), pb::WatchNotificationsRequest());
  ASSERT_TRUE(agent_.wait_for_open_streams(Method::WatchNotifications, 1, kPatience));

  agent_.stop();
  // Stopping removes the socket file as well, and the open stream ends with an error instead of
  // hanging.
  EXPECT_FALSE(std::filesystem::exists(socket_));
  pb::WatchNotificationsResponse batch;
  EXPECT_FALSE(reader->Read(&batch));
  EXPECT_FALSE(reader->Finish().ok());
  // Without wait_for_ready the call fails once the connection attempt does; the 1 s deadline
  // bounds it in any case.
  EXPECT_FALSE(s->HealthCheck(context(1s).get(), pb::HealthCheckRequest(), &health).ok());

  ASSERT_TRUE(agent_.start(socket_).has_value());
  // restart() takes no path, so it is a second round on the path start() was given.
  ASSERT_TRUE(agent_.restart().has_value());
  auto again = context(kPatience);
  // The channel may still be backing off from its failed attempts. Waiting for ready lets the call
  // sit until it reconnects instead of failing with UNAVAILABLE.
  again->set_wait_for_ready(true);
  EXPECT_TRUE(ok(s->HealthCheck(again.get(), pb::HealthCheckRequest(), &health)));
}

TEST(ScriptFile, ParsesAndRefusesUnknownKeys) {
  const auto doc = nlohmann::json::parse(R"({
    "health": {"version": "2.6.13", "healthy": false},
    "notifications": [{"delay_ms": 5, "action": 2, "notifications": [
      {"id": "a", "type": 2, "status": 1, "deadline_in": 60, "created_at": 1000, "do_not_disturb": false,
       "custom_message": "", "policy_id": "p", "packages": [{"name": "Ed", "version": "1", "is_first_party": true}]}
    ]}],
    "commands": [{"set_tray_tooltip": "tip"}, {"delay_ms": 10, "set_branding_message": "brand"}, {}]
  })");
  // Time is passed in as 5000, so "deadline_in": 60 must give 5060, while "created_at": 1000 stays
  // as it is.
  const auto script = parse_script_file(doc, 5000);
  ASSERT_TRUE(script.has_value()) << script.error().message();
  EXPECT_EQ(script->health.version(), "2.6.13");
  EXPECT_FALSE(script->health.healthy());
  ASSERT_EQ(script->batches.size(), 1u);
  EXPECT_EQ(script->batches[0].delay, 5ms);
  const auto& n = script->batches[0].batch.notifications(0);
  EXPECT_EQ(n.type(), 2);
  EXPECT_EQ(n.deadline_at().seconds(), 5060);
  EXPECT_EQ(n.created_at().seconds(), 1000);
  // Presence matters as much as the value: the absent time stays absent, while false and "" from
  // the script still count as set.
  EXPECT_FALSE(n.has_last_reminded_at());
  EXPECT_TRUE(n.has_do_not_disturb());
  EXPECT_TRUE(n.has_custom_message());
  EXPECT_EQ(n.packages(0).name(), "Ed");
  EXPECT_TRUE(n.packages(0).is_first_party());
  ASSERT_EQ(script->commands.size(), 3u);
  EXPECT_EQ(script->commands[0].command.command().set_tray_tooltip().tooltip_text(), "tip");
  EXPECT_EQ(script->commands[1].delay, 10ms);
  // The empty object {} gives a command that is present with no case chosen.
  EXPECT_TRUE(script->commands[2].command.has_command());
  EXPECT_EQ(script->commands[2].command.command().command_case(), pb::Command::COMMAND_NOT_SET);

  // Each text breaks one rule: an unknown top-level key, a time without its suffix, both forms of
  // a time, an id of the wrong type, and an unknown command key.
  const char* bad[] = {
      R"({"notification": []})",
      R"({"notifications": [{"notifications": [{"deadline": 5}]}]})",
      R"({"notifications": [{"notifications": [{"deadline_at": 5, "deadline_in": 5}]}]})",
      R"({"notifications": [{"notifications": [{"id": 5}]}]})",
      R"({"commands": [{"set_tooltip": "x"}]})",
  };
  // The script scripts/demo plays.
  std::ifstream demo(std::filesystem::path(FAKE_AGENT_SOURCE_DIR) / "../../scripts/demo-agent.json");
  // Checked first, so that a wrong path shows up as such and not as a JSON parse error.
  ASSERT_TRUE(demo.good());
  const auto demo_script = parse_script_file(nlohmann::json::parse(demo), 0);
  ASSERT_TRUE(demo_script.has_value()) << demo_script.error().message();
  EXPECT_EQ(demo_script->batches.at(0).batch.notifications(0).packages_size(), 5);

  for (const char* text : bad) {
    // The texts are valid JSON, so parsing them does not throw; the refusal must come back as an
    // error in the Result.
    EXPECT_FALSE(parse_script_file(nlohmann::json::parse(text), 0).has_value()) << text;
  }
}

TEST_F(FakeAgentTest, ScriptedAgentServesBatchesAndTakesAcceptedOnesOut) {
  const auto doc = nlohmann::json::parse(R"({
    "health": {"version": "9.9"},
    "notifications": [{"notifications": [{"id": "a", "type": 1}, {"id": "b", "type": 2}]}],
    "commands": [{"set_titlebar_title": "T"}]
  })");
  auto script = parse_script_file(doc, 0);
  ASSERT_TRUE(script.has_value());
  std::ostringstream log;
  // Replaces the agent's defaults, so it has to come before the calls below.
  ScriptedAgent scripted(agent_, std::move(*script), log);

  auto s = stub();
  pb::HealthCheckResponse health;
  ASSERT_TRUE(ok(s->HealthCheck(context().get(), pb::HealthCheckRequest(), &health)));
  EXPECT_EQ(health.version(), "9.9");

  auto cctx = context();
  auto commands = s->WatchCommands(cctx.get(), pb::WatchCommandsRequest());
  pb::WatchCommandsResponse command;
  ASSERT_TRUE(commands->Read(&command));
  EXPECT_EQ(command.command().set_titlebar_title().titlebar_title(), "T");

  auto nctx = context();
  auto stream = s->WatchNotifications(nctx.get(), pb::WatchNotificationsRequest());
  pb::WatchNotificationsResponse batch;
  ASSERT_TRUE(stream->Read(&batch));
  ASSERT_EQ(batch.notifications_size(), 2);

  pb::AcceptNotificationRequest accept;
  accept.set_notification_id("a");
  accept.mutable_user()->set_username("ann");
  accept.mutable_user()->set_real_name("Ann A");
  pb::AcceptNotificationResponse accepted;
  ASSERT_TRUE(ok(s->AcceptNotification(context().get(), accept, &accepted)));
  // The same stream receives a second batch without asking again: the push made by the acceptance.
  ASSERT_TRUE(stream->Read(&batch));
  ASSERT_EQ(batch.notifications_size(), 1);
  EXPECT_EQ(batch.notifications(0).id(), "b");
  // Can be compared at this point because the line is written before the batch just read is
  // pushed.
  EXPECT_EQ(log.str(), "accepted notification \"a\" by \"ann\" (Ann A)\n");

  // A later stream starts from the current state.
  auto lctx = context();
  // Opened after the acceptance, so its first message is already the reduced batch, not the
  // script's original two notifications.
  auto later = s->WatchNotifications(lctx.get(), pb::WatchNotificationsRequest());
  ASSERT_TRUE(later->Read(&batch));
  ASSERT_EQ(batch.notifications_size(), 1);
  EXPECT_EQ(batch.notifications(0).id(), "b");
}

}  // namespace
}  // namespace tolvane::fake_agent
