#pragma once
// The user's acceptance of a notification: AcceptNotification with the notification's id and the session
// user's logon and display names, over the shared channel.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "grpc/channel.h"
#include "proto/agent.h"

namespace tolvane::connection {

// The session user's names, read anew for every acceptance.
struct SessionUser {
  Result<std::string> logon_name;
  Result<std::string> display_name;
};
SessionUser read_session_user();

// The request's `user`: both names, the logon name alone, or none when the logon name is unknown (the
// display name alone is not sent). Writes the WARN or ERROR line for each missing name.
std::optional<agent::v1::UserInfo> acceptance_user(const SessionUser& user);

struct AcceptDeps {
  std::function<SessionUser()> session_user = read_session_user;
  std::function<Result<grpc::Channel>()> connection;  // empty: the process-wide channel
};

// Sends AcceptNotification for `notification_id`. The error's text is what the page is told: the
// connection's error, or the call's status ("status: CODE, message: ...").
Status accept_notification(std::string_view notification_id, const AcceptDeps& deps = {});

}  // namespace tolvane::connection
