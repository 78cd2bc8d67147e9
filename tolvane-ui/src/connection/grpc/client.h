#pragma once
// The typed client of agent.v1.TolvaneUIService over a channel: requests are encoded and responses
// decoded with the agent.v1 codec. A response that does not decode ends the call (or that read of a
// stream) with INTERNAL and the decoder's "failed to decode Protobuf message: ..." text.

#include <optional>
#include <string>

#include "grpc/channel.h"
#include "proto/agent.h"

namespace tolvane::connection {

namespace paths {
inline constexpr const char* kHealthCheck = "/agent.v1.TolvaneUIService/HealthCheck";
inline constexpr const char* kAcceptNotification = "/agent.v1.TolvaneUIService/AcceptNotification";
inline constexpr const char* kWatchNotifications = "/agent.v1.TolvaneUIService/WatchNotifications";
inline constexpr const char* kWatchCommands = "/agent.v1.TolvaneUIService/WatchCommands";
}  // namespace paths

// The responses of a server-streaming method, decoded. Dropping it before the end cancels the call.
template <class M>
class MessageStream {
 public:
  explicit MessageStream(grpc::ResponseStream stream) : stream_(std::move(stream)) {}

  // The next message; nullopt at the end of the stream; otherwise the final status.
  grpc::CallResult<std::optional<M>> message() { return decoded(stream_.message()); }

  // A branch for rt::select that completes with the next raw item, for decoded().
  grpc::CallBranch on_message(std::optional<grpc::StreamItem>& raw) { return stream_.on_message(raw); }

  static grpc::CallResult<std::optional<M>> decoded(grpc::StreamItem raw) {
    ASSIGN_OR_RETURN(auto bytes, std::move(raw));
    if (!bytes) return std::optional<M>();
    auto decoded = agent::v1::decode<M>(*bytes);
    if (!decoded) return grpc::fail_status(grpc::Code::Internal, decoded.error().message());
    return std::optional<M>(std::move(*decoded));
  }

  void cancel() { stream_.cancel(); }

 private:
  grpc::ResponseStream stream_;
};

class TolvaneUIServiceClient {
 public:
  explicit TolvaneUIServiceClient(grpc::Channel channel) : channel_(std::move(channel)) {}

  grpc::CallResult<agent::v1::HealthCheckResponse> health_check(
      const agent::v1::HealthCheckRequest& request = {});
  grpc::CallResult<agent::v1::AcceptNotificationResponse> accept_notification(
      const agent::v1::AcceptNotificationRequest& request);
  grpc::CallResult<MessageStream<agent::v1::WatchNotificationsResponse>> watch_notifications(
      const agent::v1::WatchNotificationsRequest& request = {});
  grpc::CallResult<MessageStream<agent::v1::WatchCommandsResponse>> watch_commands(
      const agent::v1::WatchCommandsRequest& request = {});

 private:
  grpc::Channel channel_;
};

}  // namespace tolvane::connection
