#pragma once
// Interactive sessions and their users' tokens.
//
// Sessions are read from `<root>/sessions/` when that folder exists, otherwise from logind's
// /run/systemd/sessions. Either way there is one file per session, named by its decimal session id
// (other names are skipped), holding KEY=VALUE lines; the keys read are
//   UID=<uid>            the session's user (required)
//   STATE=<state>        "active" is the only state that counts as active
//   CLASS=<class>        when present, only "user" counts (a "greeter" is the logon screen)
// Lines with other keys are ignored, so logind's own files serve as they are.
//
// A user token is the user's identity from the password database: uid, primary gid, supplementary
// groups, name and home folder.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace tolvane::win {

struct SessionInfo {
  std::uint32_t id = 0;
  bool active = false;
  uid_t uid = 0;
};

struct UserToken {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups, the primary one included
  std::string name;
  std::string home;
};

// The folder the session files are read from.
std::filesystem::path sessions_folder();

// Every session, in ascending id order. A missing folder means no sessions.
Result<std::vector<SessionInfo>> enumerate_sessions();

// The token of the user logged on to `session_id`.
Result<UserToken> query_user_token(std::uint32_t session_id);

// The token of a user by uid, from the password database.
Result<UserToken> token_for_uid(uid_t uid);

}  // namespace tolvane::win
