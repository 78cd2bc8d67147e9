/*
 * Runs one notification stream from opening to exit, turning each response into a batch for the
 * subscribers' channel. The opener supplies a read function, the shared stream loop drives it, and
 * handle_response converts and sends. Problems with a single item or send are logged and do not
 * end the stream.
 */
#include "src/connection/grpc/streams/notification.h"

#include "src/connection/grpc/streams/stream_loop.h"
#include "tracing/tracing.h"

namespace tolvane::connection::streams {
namespace {

constexpr const char* kTarget = kNotificationTarget;

void handle_response(ChannelPair<NotificationBatch>& pair, agent::v1::WatchNotificationsResponse response) {
  TLOG_DEBUG(kTarget, "Received notification message with {} notifications", response.notifications.size());
  NotificationBatch batch;
  batch.reserve(response.notifications.size());
  for (auto& item : response.notifications) {
    auto converted = event::convert_notification(std::move(item));
    if (!converted) {
      TLOG_ERROR(kTarget, "Failed to convert gRPC notification, error: {}", converted.error());
      // Drops only the item that failed: a response of three with one bad item sends a batch of
      // two. If none converts, the empty batch is still sent.
      continue;
    }
    TLOG_DEBUG(kTarget, "Converted notification: {}", event::debug_text(converted->id));
    batch.push_back(std::move(*converted));
  }
  TLOG_DEBUG(kTarget, "Sending {} notifications to subscribers", batch.size());
  if (auto sent = pair.sender.send(std::move(batch)); sent) {
    TLOG_DEBUG(kTarget, "Successfully sent notifications");
  } else {
    TLOG_ERROR(kTarget, "Failed to send notifications: {}", sent.error());
  }
}

Status read(ChannelPair<NotificationBatch>& pair, const rt::CancellationToken& token,
            const StreamOpener<agent::v1::WatchNotificationsResponse>& open) {
  ASSIGN_OR_RETURN(NextOrCancel<agent::v1::WatchNotificationsResponse> next, open());
  TLOG_DEBUG(kTarget, "Watch stream opened successfully");
  return detail::read_stream(
      next, token, kTarget, "notification",
      [&](agent::v1::WatchNotificationsResponse r) { handle_response(pair, std::move(r)); });
}

}  // namespace

Status run_notification_stream(std::shared_ptr<ChannelPair<NotificationBatch>> pair,
                               rt::CancellationToken token, OnStreamExit on_exit,
                               const StreamOpener<agent::v1::WatchNotificationsResponse>& open) {
  TLOG_DEBUG(kTarget, "Starting {} handler", "notification");
  // read() gathers open and stream errors into one status, so the exit action below runs on either
  // and the status is still returned.
  Status outcome = read(*pair, token, open);
  on_exit();
  return outcome;
}

}  // namespace tolvane::connection::streams
