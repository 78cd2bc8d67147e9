/*
 * Turns the system's session list into records and launches a command as the user of one of them.
 * CreateUserProcess checks the command path, then goes through getUserToken, which fetches the
 * token and SID on first need and keeps them for later calls. Session id 0 marks the watchdog's
 * own account, for which UserID answers from the effective uid without a token.
 * StartServiceProcess leaves the token aside and goes to the service control manager.
 */
#include "internal/system/user_session.h"

#include <unistd.h>

#include "base/env.h"
#include "internal/system/process.h"
#include "internal/system/service_start.h"
#include "windows/launch.h"
#include "windows/platform_root.h"

namespace watchdog::system {

namespace slog = tolvane::slog;

using tolvane::Error;
using tolvane::ErrorKind;

namespace {

Error invalid_argument() {
  return Error(ErrorKind::InvalidInput, "invalid argument");
}

}  // namespace

// Strips one leading slash, then tests element by element, the last one included, before
// accepting. "/opt/app" passes as "opt" and "app"; "a//b", "a/" and "//a" each yield an empty
// element and fail, as do "" and "/".
bool valid_command_path(const std::string& cmd) {
  if (!tolvane::is_valid_utf8(cmd)) return false;
  if (cmd == ".") return true;
  std::string_view rest = cmd;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) return false;
  for (;;) {
    auto slash = rest.find('/');
    auto element = rest.substr(0, slash);
    if (element.empty() || element == "." || element == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

tolvane::Result<std::vector<SessionPtr>> FindActiveSessions() {
  const auto sessions = TRY_CONTEXT("WTSEnumerateSessions failed: ", tolvane::win::enumerate_sessions());
  std::vector<SessionPtr> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions) {
    if (s.active) out.push_back(std::make_shared<userSession>(s.id));
  }
  return out;
}

// The id 0 is the value UserID tests for to skip the token lookup.
tolvane::Result<std::vector<SessionPtr>> CurrentSystemSession() {
  return std::vector<SessionPtr>{std::make_shared<userSession>(0)};
}

// A failed query leaves the token empty, so the next call asks the system again; after a success
// the stored one is reused.
tolvane::Status userSession::getUserToken() {
  if (userToken_) return {};
  userToken_ = TRY_CONTEXT("failed to get user token for session " + std::to_string(sessionID_) + ": ",
                           tolvane::win::query_user_token(sessionID_));
  sid_ = tolvane::win::sid_for_uid(userToken_->uid);
  return {};
}

tolvane::Result<std::string> userSession::UserID() {
  if (sessionID_ == 0) return tolvane::win::sid_for_uid(::geteuid());
  TRY(getUserToken());
  return sid_;
}

// Reads userToken_ unchecked, so getUserToken must have succeeded first. A home of 259 units
// passes, one of 260 fails.
tolvane::Result<std::string> userSession::getUserProfileDirectory() {
  // The profile path must fit a buffer of 260 UTF-16 units with its terminator.
  if (tolvane::utf16_length(userToken_->home) >= 260) {
    return tolvane::fail(
        Error::wrap("failed to get user profile directory: ",
                    Error(ErrorKind::InvalidInput, "The data area passed to a system call is too small.")));
  }
  return userToken_->home;
}

tolvane::Result<ProcessPtr> userSession::CreateUserProcess(
    const ContextPtr&, const std::string& cmd, const std::vector<std::string>& args,
    const std::map<std::string, std::string>& envVars) {
  if (!valid_command_path(cmd))
    return tolvane::fail(Error(ErrorKind::InvalidInput, "command string is not a valid path: " + cmd));
  TRY(getUserToken());
  ASSIGN_OR_RETURN(std::string profile, getUserProfileDirectory());

  // Only the command is quoted. Arguments are joined by single spaces exactly as given, so an
  // argument that contains a space must already carry its own quotes.
  std::string line = "\"" + cmd + "\" ";
  for (size_t i = 0; i < args.size(); ++i)
    line += (i ? " " : "") + args[i];
  // An embedded NUL would end a C string early and cut off the rest of the command line.
  if (line.find('\0') != std::string::npos)
    return tolvane::fail(Error::wrap("failed to convert cmd to UTF16: ", invalid_argument()));
  std::vector<std::string> environment;
  for (const auto& [name, value] : envVars) {
    if (name.find('\0') != std::string::npos || value.find('\0') != std::string::npos) {
      return tolvane::fail(Error::wrap("failed to convert envVars(" + name + ":" + value + ") to UTF16: ",
                                       invalid_argument()));
    }
    environment.push_back(name + "=" + value);
  }
  ASSIGN_OR_RETURN(auto process, tolvane::win::launch_as_user(*userToken_, line, environment, profile));
  return std::make_shared<existingProcess>(std::move(process), sid_);
}

tolvane::Result<ProcessPtr> userSession::StartServiceProcess(const ContextPtr& ctx,
                                                             const std::string& serviceName,
                                                             const std::vector<std::string>& args) {
  // In the watchdog's own security context: the session's id and token play no part.
  return system::StartServiceProcess(ctx, *SystemServiceControl(), sid_, serviceName, args);
}

std::vector<slog::Attr> userSession::LogAttributes() const {
  std::vector<slog::Attr> out;
  out.reserve(2);
  out.push_back(slog::i64("session_id", std::int64_t(sessionID_)));
  if (!sid_.empty()) out.push_back(slog::str("user_id", sid_));
  return out;
}

// sid_ is kept, so LogAttributes can still name the user after the token is gone.
void userSession::Close(const ContextPtr&) {
  // The token is plain data here: releasing it cannot fail.
  userToken_.reset();
}

}  // namespace watchdog::system
