#pragma once
// The notification stream task: reads the agent's WatchNotifications stream, converts each response into
// one batch of page notifications and puts it on the notification channel.

#include <memory>

#include "base/error.h"
#include "src/connection/grpc/streams/reader.h"
#include "src/connection/grpc/streams/registry.h"

namespace tolvane::connection::streams {

inline constexpr char kNotificationTarget[] = "tolvane_ui_lib::connection::grpc::streams::notification";

// Runs until the token is cancelled (success), the agent ends the stream ("Stream closed by server") or
// the stream fails (its error); calls `on_exit` once on each of these ends, never when aborted.
Status run_notification_stream(std::shared_ptr<ChannelPair<NotificationBatch>> pair,
                               rt::CancellationToken token, OnStreamExit on_exit,
                               const StreamOpener<agent::v1::WatchNotificationsResponse>& open);

}  // namespace tolvane::connection::streams
