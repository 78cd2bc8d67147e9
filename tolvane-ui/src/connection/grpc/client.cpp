#include "src/connection/grpc/client.h"

namespace tolvane::connection {

namespace {

template <class Response, class Request>
grpc::CallResult<Response> unary(const grpc::Channel& channel, const char* path, const Request& request) {
  ASSIGN_OR_RETURN(std::string raw, channel.unary(path, agent::v1::encode(request)));
  auto decoded = agent::v1::decode<Response>(raw);
  if (!decoded) return grpc::fail_status(grpc::Code::Internal, decoded.error().message());
  return std::move(*decoded);
}

template <class Response, class Request>
grpc::CallResult<MessageStream<Response>> streaming(const grpc::Channel& channel, const char* path,
                                                    const Request& request) {
  ASSIGN_OR_RETURN(grpc::ResponseStream stream, channel.server_streaming(path, agent::v1::encode(request)));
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
