/*
 * Tells the agent that the user has accepted a notification. accept_notification reads the session
 * user's names, reduces them to what the request may carry, obtains a channel and makes the call.
 * Missing names are logged and weaken the request but do not stop it, whereas a failed connection
 * or call is returned to the caller.
 */
#include "src/connection/acceptance.h"

#include "src/connection/agent.h"
#include "src/connection/conn.h"
#include "src/connection/grpc/client.h"
#include "tracing/tracing.h"
#include "windows/user_names.h"

namespace tolvane::connection {

SessionUser read_session_user() {
  // Braced initialisers run in order: the logon name first, then the display name.
  return SessionUser{win::user_name(), win::user_display_name()};
}

std::optional<agent::v1::UserInfo> acceptance_user(const SessionUser& user) {
  constexpr auto kTarget = kAgentTarget;
  const auto& logon = user.logon_name;
  const auto& display = user.display_name;
  // UserInfo takes the display name first and the logon name second, the reverse of SessionUser.
  if (logon && display) return agent::v1::UserInfo{*display, *logon};
  if (logon) {
    TLOG_WARN(kTarget, "Failed to get real name for user {}: {}", *logon, display.error());
    return agent::v1::UserInfo{std::nullopt, *logon};
  }
  if (display) {
    TLOG_WARN(kTarget, "Failed to get username for {}: {}", *display, logon.error());
    return std::nullopt;
  }
  TLOG_ERROR(kTarget, "Failed to get username and real name: {}, {}", logon.error(), display.error());
  return std::nullopt;
}

Status accept_notification(std::string_view notification_id, const AcceptDeps& deps) {
  agent::v1::AcceptNotificationRequest request;
  // Runs before the connection is made, so missing names are logged even if that fails. Without a
  // logon name `user` stays empty and the request is still sent.
  request.user = acceptance_user(deps.session_user());
  request.notification_id = std::string(notification_id);
  // An empty `connection` function selects the process-wide channel.
  ASSIGN_OR_RETURN(grpc::Channel channel, deps.connection ? deps.connection() : connection());
  TolvaneUIServiceClient client(std::move(channel));
  if (auto response = client.accept_notification(request); !response)
    return fail(ErrorKind::Other, response.error().debug());
  return {};
}

}  // namespace tolvane::connection
