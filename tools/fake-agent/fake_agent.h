#pragma once
// An agent.v1 server for tests and the demo, built on grpc++: it listens on a Unix socket, answers each
// call by a script (messages as raw bytes, statuses, trailers-only refusals, delays, never answering,
// streams that stay open for pushed messages) and records every request it receives.
//
// Every method has a default answer (see FakeAgent); scripts queued with enqueue() answer the next calls
// of their method, one script per call, in order.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <grpcpp/support/status.h>

#include "base/error.h"

namespace google::protobuf {
class MessageLite;
}

namespace tolvane::fake_agent {

enum class Method { HealthCheck, AcceptNotification, WatchNotifications, WatchCommands };

// "/agent.v1.TolvaneUIService/<method>"
const char* path(Method method);

// The steps of one call's answer, run in order.
class Script {
 public:
  struct Headers {};
  struct Message {
    std::string bytes;
  };
  struct Delay {
    std::chrono::milliseconds duration;
  };
  struct Finish {
    ::grpc::StatusCode code;
    std::string message;
  };
  struct Hang {};
  struct Open {};
  struct Reset {};
  using Step = std::variant<Headers, Message, Delay, Finish, Hang, Open, Reset>;

  // Sends the response headers now (otherwise they go with the first message or the status).
  Script& headers();
  // One response message, as raw bytes (which may be malformed on purpose) or serialised from `m`.
  Script& message(std::string bytes);
  Script& message(const google::protobuf::MessageLite& m);
  Script& delay(std::chrono::milliseconds duration);
  // Ends the call with this status. A status with nothing sent before it is a trailers-only answer.
  Script& finish(::grpc::StatusCode code = ::grpc::StatusCode::OK, std::string message = {});
  // Never answers: the call stays pending until the client cancels it or the agent stops.
  Script& hang();
  // Keeps a stream open: sends headers, then every message pushed to the method, until
  // FakeAgent::close_streams() ends it with a status.
  Script& open();
  // Cancels the call on the server side: grpc++ sends the status CANCELLED "Cancelled on the server side",
  // then RST_STREAM.
  Script& reset();

  // A script without a finishing step ends with status OK.
  const std::vector<Step>& steps() const { return steps_; }

  // Shorthands: one message and OK; a status alone (trailers-only unless `after_headers`).
  static Script reply(std::string bytes);
  static Script reply(const google::protobuf::MessageLite& m);
  static Script refuse(::grpc::StatusCode code, std::string message, bool after_headers = false);

 private:
  std::vector<Step> steps_;
};

struct RecordedRequest {
  std::string path;                    // :path
  std::string authority;               // :authority
  std::optional<std::string> message;  // the request message's bytes; absent when none arrived
};

// Defaults: HealthCheck answers version "0.0.0-fake", healthy true; AcceptNotification answers an empty
// response; WatchNotifications and WatchCommands stay open for pushed messages. Other paths answer
// UNIMPLEMENTED.
class FakeAgent {
 public:
  FakeAgent();
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // Listens on the Unix socket at `socket` (its folder is created; a stale socket file is replaced).
  Status start(const std::filesystem::path& socket);
  // Cancels every call in progress, closes every connection and removes the socket.
  void stop();
  // stop(), then start() on the same path.
  Status restart();
  bool running() const;
  std::filesystem::path socket_path() const;

  void enqueue(Method method, Script script);
  void set_default(Method method, Script script);

  // Sends a message on every open stream of the method; returns how many streams it went to. A call
  // whose script has not reached its open() step yet keeps the message until it does.
  size_t push(Method method, std::string bytes);
  size_t push(Method method, const google::protobuf::MessageLite& m);
  // Ends every open stream of the method (as push() counts them) with the status, after the messages
  // pushed before; returns how many it ended.
  size_t close_streams(Method method, ::grpc::StatusCode code = ::grpc::StatusCode::OK,
                       std::string message = {});
  // Streams that have reached their open() step and are not being closed.
  size_t open_streams(Method method) const;
  bool wait_for_open_streams(Method method, size_t count, std::chrono::milliseconds timeout) const;

  std::vector<RecordedRequest> requests() const;
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout) const;
  void clear_requests();
  // Called on a grpc thread after each request is recorded, before its answer starts.
  void on_request(std::function<void(const RecordedRequest&)> observer);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvane::fake_agent
