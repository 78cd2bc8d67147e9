#pragma once
// One HTTP/2 connection of a channel (internal to platform/grpc): the nghttp2 session on the transport,
// the calls it carries and how the threads that wait for them take turns reading it. channel.cpp makes
// the calls and waits through it; channel.h describes the whole.

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nghttp2/nghttp2.h>

#include "base/error.h"
#include "base/fd.h"
#include "base/handle.h"
#include "grpc/channel.h"
#include "grpc/framing.h"
#include "grpc/status.h"
#include "runtime/runtime.h"

namespace tolvane::grpc::detail {

using rt::detail::Waiter;

// The text of every failure of the transport, and of the channel's connect attempts.
inline constexpr const char* kTransportError = "transport error";

// What one call has sent and received. Guarded by its connection's mutex.
struct CallState {
  std::string path;
  std::string request;  // framed
  size_t request_sent = 0;
  bool unary = false;
  bool submitted = false;
  int32_t stream_id = -1;

  int http_status = 0;
  std::optional<std::string> grpc_status;
  std::string grpc_message;
  std::optional<std::string> grpc_details;  // as sent: base64
  Metadata metadata;                        // the other fields of the last header block
  size_t header_bytes = 0;                  // every header field received, counted as HPACK does
  bool headers_ok = false;                  // 200 response headers that did not end the stream
  bool stream_closed = false;
  bool reset_sent = false;
  int refused_by_us = 0;  // nghttp2's error code when this client refused what the server sent

  MessageDecoder decoder;
  std::deque<std::string> messages;
  std::deque<size_t> owed;       // per queued message: its bytes not yet given back to the window
  size_t partial_released = 0;   // bytes of the frame being received that were already given back
  size_t messages_received = 0;  // over the whole call

  std::optional<Status> final;
  Waiter* waiter = nullptr;        // a wait for this call that does not read the connection
  Want waiter_want = Want::Final;  // what that wait waits for
  // The transport took none of the request's bytes: the connection was closed before the request left,
  // so it may go out again on a new connection.
  bool unsent = false;
  // The server refused the stream before answering it (REFUSED_STREAM, or a GOAWAY that names an earlier
  // stream as its last): it did not process the request, which may go out once more.
  bool refused = false;
};

// An HTTP/2 connection (nghttp2, prior knowledge) on a transport the channel's connector opened. Every
// call on it is an HTTP/2 stream; a thread waiting for a call reads the socket for all of them while no
// other waiting thread does (the reader), the others are handed what arrives for them. One mutex guards
// the session and every call's state.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  static Result<std::shared_ptr<Connection>> start(UniqueFd fd, std::string authority);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Whether a new call may go out here. While nobody reads and nobody has for kIdleCheck, first takes in
  // what the server sent, so that a connection the server closed or is closing is seen as such.
  bool usable();
  CallResult<void> submit(const std::shared_ptr<CallState>& call);
  // Forgets a call whose request the transport did not take and hands the request back.
  std::string take_unsent(CallState& call);
  // The request of an ended call the server refused unprocessed, to be sent once more.
  std::optional<std::string> take_refused(CallState& call);
  void cancel(CallState& call, Status status);
  CallResult<std::string> unary_result(CallState& call);
  CallResult<void> headers_result(CallState& call);
  size_t calls_in_progress();

  // The branch operations of a wait on `call` (see CallBranch). `coming_back`: the wait took a message of a
  // stream, whose waiter will soon wait for the next one.
  bool poll(CallState& call, Want want, std::optional<StreamItem>* out, Waiter& w, bool& reading);
  void unregister(CallState& call, Waiter& w, bool& reading, bool coming_back);
  // The reader watches the socket; the other waits watch the grace timer.
  bool watch(rt::detail::WatchedFd& fd, bool reading);

 private:
  Connection(UniqueFd fd, std::string authority) : fd_(std::move(fd)), authority_(std::move(authority)) {}

  static bool ready(const CallState& call, Want want);
  void take_locked(CallState& call, Want want, std::optional<StreamItem>* out);
  // Returns true when it stopped while the socket may hold more (see kReadSlice).
  bool read_locked(std::unique_lock<std::mutex>& lock, const CallState* target, Want want, bool wait = false);
  // Writes what nghttp2 has queued, then ends the connection if its session is over.
  void flush_locked(const Waiter* self);
  void write_locked(const Waiter* self);
  bool end_if_over_locked();
  void fail_locked(const Status& status);
  Status write_failure() const;
  void finish_locked(CallState& call);
  void end_locked(CallState& call, Status status);
  void reset_locked(CallState& call);
  void submit_pending_locked();
  void submit_locked(const std::shared_ptr<CallState>& call);
  void give_back_locked(CallState& call, size_t n);
  void release_partial_locked(CallState& call);
  void stop_waiting_locked(CallState& call, Waiter& w);
  // With nobody reading and nothing reserved: wakes the first wait that does not read, which takes the
  // reading over.
  void pass_on_locked();
  // Whether the reading is reserved to a stream's reader other than `w` (any, for none); forgets a
  // reservation whose grace is out.
  bool reserved_for_another_locked(const Waiter* w);
  // Keeps the grace timer armed while a reservation stands and others wait, and never leaves it fired
  // once nothing is reserved, so that the waits watching it do not spin.
  void sync_grace_timer_locked();
  // Arms the timer for `due`, or disarms it; false when the system refused.
  bool arm_grace_timer_locked(std::optional<std::chrono::steady_clock::time_point> due);
  // The reader hands the reading to `next`, a stream's wait.
  void hand_reading_to_locked(Waiter& next);
  static void wake(CallState& call) {
    if (call.waiter) call.waiter->wake();
  }

  static CallState* call_of(nghttp2_session* session, int32_t stream_id) {
    return static_cast<CallState*>(nghttp2_session_get_stream_user_data(session, stream_id));
  }
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                       const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame* frame, int error, void* self);
  static int on_data_chunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                           void* self);
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static ssize_t read_request(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                              nghttp2_data_source* source, void*);

  std::mutex mu_;
  UniqueFd fd_;
  const std::string authority_;
  bool is_socket_ = false;
  bool can_wait_in_recv_ = false;  // a blocking socket with a receive timeout of kDirectRead
  UniqueHandle<nghttp2_session, nghttp2_session_del> session_;
  std::map<int32_t, std::shared_ptr<CallState>> calls_;  // sent, not yet closed
  std::deque<std::shared_ptr<CallState>> pending_;       // waiting for the server to allow a stream
  bool dead_ = false;
  // Why this client ended the session (the GOAWAY nghttp2 sent after a protocol error of the server).
  std::string goaway_sent_;
  // The server stopped taking bytes. What it sent before is still read; once the socket holds no more,
  // the connection ends.
  bool write_failed_ = false;
  std::chrono::steady_clock::time_point last_read_ = std::chrono::steady_clock::now();

  std::string out_;  // bytes taken from nghttp2 and not yet written
  size_t out_written_ = 0;
  uint64_t bytes_written_ = 0;  // over the connection's life
  bool reader_watches_out_ = false;
  int write_errno_ = 0;

  // The one reader: the wait that reads the socket (or a check of an idle connection), and the waits
  // that do not read, in arrival order. Only a wait in progress reads. The reading follows the streams'
  // data: a reader that reads only another stream's message hands the reading to that stream's wait, and
  // a stream's wait that finds messages someone else read takes it; a stream's reader that took its
  // message leaves the reading reserved to itself for kReaderGrace, until the grace timer wakes the
  // others (see unregister); any other reader that leaves wakes the first of the others, who takes over.
  Waiter* reader_ = nullptr;
  Waiter* reserved_ = nullptr;
  std::chrono::steady_clock::time_point reserved_until_;
  UniqueFd grace_timer_;  // a timerfd, readable once a reservation's grace is out
  bool timer_armed_ = false;
  std::chrono::steady_clock::time_point timer_due_;
  bool in_read_ = false;  // the reader is reading (it lets the lock go while it waits in recv)
  bool checking_ = false;
  std::vector<Waiter*> waiting_;
  Waiter* handoff_ = nullptr;  // during a read: a stream's wait that does not read and got a message
  std::vector<uint8_t> in_;    // used by the reader only
};

}  // namespace tolvane::grpc::detail
