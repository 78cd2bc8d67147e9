/*
 * Turns typed requests into framed gRPC calls and the answers back into typed messages. The public
 * methods only pair a path with its message types; the two templates do the work. Both pass a
 * channel error on unchanged. They differ in when decoding happens: unary calls decode before
 * returning, while streaming calls return a reader that decodes each message as it is read.
 */
#include "src/connection/grpc/client.h"

#include "grpc/framing.h"

namespace tolvane::connection {

namespace {

// The request encoded straight behind its frame prefix: one buffer, no copy on the way out.
template <class Request>
std::string framed(const Request& request) {
  std::string out = grpc::begin_frame();
  agent::v1::encode_to(out, request);
  // Must follow the encoding, because the gRPC frame prefix carries the message length, which is
  // known only now.
  grpc::end_frame(out);
  return out;
}

// Response comes first among the template parameters because callers must name it, while Request
// is deduced from the argument.
template <class Response, class Request>
grpc::CallResult<Response> unary(const grpc::Channel& channel, const char* path, const Request& request) {
  ASSIGN_OR_RETURN(std::string raw, channel.unary_framed(path, framed(request)));
  auto decoded = agent::v1::decode<Response>(raw);
  if (!decoded) return grpc::fail_status(grpc::Code::Internal, decoded.error().message());
  return std::move(*decoded);
}

// Success means only that the stream was opened; a message that cannot be decoded shows up later,
// when it is read.
template <class Response, class Request>
grpc::CallResult<MessageStream<Response>> streaming(const grpc::Channel& channel, const char* path,
                                                    const Request& request) {
  ASSIGN_OR_RETURN(grpc::ResponseStream stream, channel.server_streaming_framed(path, framed(request)));
  return MessageStream<Response>(std::move(stream));
}

}  // namespace

grpc::CallResult<agent::v1::HealthCheckResponse> TolvaneUIServiceClient::health_check(
    const agent::v1::HealthCheckRequest& request) {
  return unary<agent::v1::HealthCheckResponse>(channel_, paths::kHealthCheck, request);
}

grpc::CallResult<agent::v1::AcceptNotificationResponse> TolvaneUIServiceClient::accept_notification(
    const agent::v1::AcceptNotificationRequest& request) {
  return unary<agent::v1::AcceptNotificationResponse>(channel_, paths::kAcceptNotification, request);
}

grpc::CallResult<MessageStream<agent::v1::WatchNotificationsResponse>>
TolvaneUIServiceClient::watch_notifications(const agent::v1::WatchNotificationsRequest& request) {
  return streaming<agent::v1::WatchNotificationsResponse>(channel_, paths::kWatchNotifications, request);
}

grpc::CallResult<MessageStream<agent::v1::WatchCommandsResponse>> TolvaneUIServiceClient::watch_commands(
    const agent::v1::WatchCommandsRequest& request) {
  return streaming<agent::v1::WatchCommandsResponse>(channel_, paths::kWatchCommands, request);
}

}  // namespace tolvane::connection
