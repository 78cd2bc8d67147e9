#pragma once
// Interactive sessions and their users' tokens.
//
// Sessions are read from `<root>/sessions/` when that folder exists, otherwise from logind's
// /run/systemd/sessions. Either way there is one file per session, named by its decimal session id
// (other names are skipped), holding KEY=VALUE lines; the keys read are
//   UID=<uid>               the session's user (required; a number that is no user id skips the file)
//   STATE=<state>           "active" is the only state that counts as active
//   CLASS=<class>           when present, only "user" counts (a "greeter" is the logon screen)
//   DISPLAY=<display>       the session's X display; a session without one is not a desktop session
//   XAUTHORITY=<path>       the display's authority file, when the session names one (stand-in files);
//                           otherwise the user's own ~/.Xauthority serves
//   RUNTIME=<folder>        the user's runtime folder (stand-in files); /run/user/<uid> otherwise
// Lines with other keys are ignored, so logind's own files serve as they are. A file that is a link, not
// a regular file or larger than 64 KiB is skipped.
//
// A user token is the user's identity from the password database: uid, primary gid, supplementary
// groups, name and home folder. A token queried for a session also carries that session's display
// attachment, which a process started with the token receives.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace tolvane::win {

struct SessionInfo {
  std::uint32_t id = 0;
  // An active desktop session: STATE=active, a user session, and a display.
  bool active = false;
  uid_t uid = 0;
  std::string display;     // empty: no display
  std::string xauthority;  // empty: none named
  std::string runtime;     // empty: none named
};

struct UserToken {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::string name;
  std::string home;
  // "NAME=value" entries that attach a process to the token's session: DISPLAY and XAUTHORITY (the
  // session's authority file, else the user's own ~/.Xauthority) when the session has a display, HOME
  // (the user's), XDG_RUNTIME_DIR and DBUS_SESSION_BUS_ADDRESS when the user's runtime folder and its bus
  // socket exist. Empty for a token without a session.
  std::vector<std::string> session_environment;
};

// The folder the session files are read from.
std::filesystem::path sessions_folder();

// Every session, in ascending id order. A missing folder means no sessions.
Result<std::vector<SessionInfo>> enumerate_sessions();

// One session by id.
Result<SessionInfo> read_session(std::uint32_t session_id);

// The token of the user logged on to `session_id`, with the session's display attachment.
Result<UserToken> query_user_token(std::uint32_t session_id);

// The token of a user by uid, from the password database (no session, no display attachment).
Result<UserToken> token_for_uid(uid_t uid);

// The session a process belongs to: among the sessions of the process's user, the first whose display
// is the process's DISPLAY, else the first; 0 (the services' session) when its user has none. Fails when
// the process cannot be read.
Result<std::uint32_t> process_session_id(std::uint32_t pid);

// The display attachment of a session for its user (see UserToken::session_environment).
std::vector<std::string> session_environment(const SessionInfo& session, const UserToken& user);

}  // namespace tolvane::win
