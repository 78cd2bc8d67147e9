/*
 * Links session files, users and processes. query_user_token() goes from a session id through
 * read_session() to a uid, through token_for_uid() to an identity from the password database, and
 * adds the variables from session_environment(). process_session_id() goes the other way, from a
 * process's user and DISPLAY to an id in the list from enumerate_sessions(). Nothing is cached:
 * the folder is chosen and the files are read again on each call.
 */
#include "windows/sessions.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "windows/numbers.h"
#include "windows/platform_root.h"
#include "windows/process.h"
#include "windows/stand_in_file.h"

namespace tolvane::win {

namespace fs = std::filesystem;

namespace {

// (uid_t)-1 means "no user" to the system calls, so the largest user id is one below it.
constexpr std::uint64_t kMaxUid = std::numeric_limits<uid_t>::max() - 1;

std::optional<std::uint32_t> session_id(const std::string& name) {
  auto v = parse_decimal(name, std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::nullopt;
  return std::uint32_t(*v);
}

Error no_session() {
  return Error(ErrorKind::NotFound, "The specified session does not exist.");
}

Result<SessionInfo> parse_session(std::uint32_t id, const fs::path& file) {
  ASSIGN_OR_RETURN(auto text, read_stand_in_file(file));
  auto kv = parse_key_values(text);
  auto get = [&](const char* key) -> std::string {
    auto it = kv.find(key);
    return it == kv.end() ? std::string() : it->second;
  };
  auto uid = parse_decimal(get("UID"), kMaxUid);
  if (!uid) {
    return fail(ErrorKind::InvalidData,
                "the UID of session " + std::to_string(id) + " is not a user id: " + get("UID"));
  }
  SessionInfo s;
  s.id = id;
  s.uid = uid_t(*uid);
  s.display = get("DISPLAY");
  s.xauthority = get("XAUTHORITY");
  s.runtime = get("RUNTIME");
  auto cls = kv.find("CLASS");
  // Using find() here tells a missing CLASS, which counts as a user session, from an empty one,
  // which does not. With STATE=active, DISPLAY=:0 and CLASS=greeter the session is not active.
  bool user_class = cls == kv.end() || cls->second == "user";
  s.active = user_class && get("STATE") == "active" && !s.display.empty();
  return s;
}

// A folder owned by `uid` that is not a link: the user's runtime folder.
bool owned_folder(const std::string& path, uid_t uid) {
  struct stat st {};
  // lstat() looks at the link itself, so a link is refused even when the folder it points to
  // belongs to the user.
  return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
         st.st_uid == uid;
}

}  // namespace

fs::path sessions_folder() {
  fs::path own = platform_root() / "sessions";
  std::error_code ec;
  if (fs::is_directory(own, ec)) return own;
  return "/run/systemd/sessions";
}

Result<std::vector<SessionInfo>> enumerate_sessions() {
  fs::path dir = sessions_folder();
  std::error_code ec;
  std::vector<SessionInfo> out;
  if (!fs::exists(dir, ec)) return out;
  fs::directory_iterator it(dir, ec);
  if (ec) return fail(Error(ErrorKind::Io, "read " + dir.string() + ": " + ec.message()));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(Error(ErrorKind::Io, "read " + dir.string() + ": " + ec.message()));
    auto id = session_id(it->path().filename().string());
    if (!id) continue;
    // A session that ended while we listed, or whose file is broken, is not listed.
    auto session = parse_session(*id, it->path());
    if (session) out.push_back(std::move(*session));
  }
  // Directory order is arbitrary, and process_session_id() relies on ascending ids for its
  // fallback to be the lowest one.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

Result<SessionInfo> read_session(std::uint32_t session_id) {
  auto session = parse_session(session_id, sessions_folder() / std::to_string(session_id));
  if (!session) {
    // A missing file becomes the session error with the original as its cause. Other failures,
    // such as a bad UID, pass through unchanged, where enumerate_sessions() would skip the file.
    if (session.error().kind() == ErrorKind::NotFound) return fail(no_session().with_cause(session.error()));
    return fail(std::move(session).error());
  }
  return session;
}

Result<UserToken> token_for_uid(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  // getpwuid_r() returns its error code, and ERANGE means the buffer is too small for the record,
  // so it doubles and tries again. An unknown user can come back with rc 0 and found still null,
  // hence the two checks below.
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE)
    buf.resize(buf.size() * 2);
  if (rc != 0) return fail(Error::from_errno(rc, "look up user " + std::to_string(uid)));
  if (!found) return fail(Error(ErrorKind::NotFound, "no user with id " + std::to_string(uid)));
  UserToken t;
  t.uid = pw.pw_uid;
  t.gid = pw.pw_gid;
  t.name = pw.pw_name;
  t.home = pw.pw_dir;
  int n = 32;
  std::vector<gid_t> groups(n);
  // When the array is too small, getgrouplist() returns -1 and puts the number of groups found in
  // n; the 32 extra leave room for growth. On success n is the count stored, to which the list is
  // then cut.
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0)
    groups.resize(size_t(n) + 32), n = int(groups.size());
  groups.resize(size_t(n));
  t.groups = std::move(groups);
  return t;
}

std::vector<std::string> session_environment(const SessionInfo& session, const UserToken& user) {
  std::vector<std::string> out;
  const bool home = !user.home.empty() && user.home.front() == '/';
  if (!session.display.empty()) {
    out.push_back("DISPLAY=" + session.display);
    // logind names no authority file: the display's cookie is then in the user's own.
    if (!session.xauthority.empty()) {
      out.push_back("XAUTHORITY=" + session.xauthority);
    } else if (home) {
      out.push_back("XAUTHORITY=" + (fs::path(user.home) / ".Xauthority").string());
    }
  }
  // Not the starter's: Xlib, GTK and the program's own files look in the user's home.
  if (home) out.push_back("HOME=" + user.home);
  // For uid 1000 without RUNTIME this is "/run/user/1000". A named folder that fails the ownership
  // check is left out, with no second try at the default.
  std::string runtime =
      session.runtime.empty() ? "/run/user/" + std::to_string(session.uid) : session.runtime;
  if (owned_folder(runtime, session.uid)) {
    out.push_back("XDG_RUNTIME_DIR=" + runtime);
    struct stat st {};
    std::string bus = runtime + "/bus";
    if (::lstat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
      out.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
  }
  return out;
}

Result<UserToken> query_user_token(std::uint32_t session_id) {
  ASSIGN_OR_RETURN(SessionInfo session, read_session(session_id));
  ASSIGN_OR_RETURN(UserToken token, token_for_uid(session.uid));
  token.session_environment = session_environment(session, token);
  return token;
}

Result<std::uint32_t> process_session_id(std::uint32_t pid) {
  ASSIGN_OR_RETURN(Process process, Process::open(pid));
  ASSIGN_OR_RETURN(uid_t uid, process.user());
  // The environment as the process started with it; unreadable counts as no display.
  std::string display;
  auto environ_text = read_stand_in_file("/proc/" + std::to_string(pid) + "/environ", 1024 * 1024);
  // The file is found by process id alone, so the check that the opened process still runs comes
  // after the read: it shows that the id had not passed to another process meanwhile.
  if (environ_text && !process.has_ended()) {
    std::string_view rest = *environ_text;
    while (!rest.empty()) {
      auto end = rest.find('\0');
      std::string_view entry = rest.substr(0, end);
      if (entry.substr(0, 8) == "DISPLAY=") display = std::string(entry.substr(8));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
  }
  ASSIGN_OR_RETURN(auto sessions, enumerate_sessions());
  std::optional<std::uint32_t> first;
  // If the user has sessions 3 on ":0" and 7 on ":1", a process with DISPLAY=:1 gets 7, and one
  // with no display or an unlisted one gets 3. The text must match exactly, and inactive sessions
  // count too.
  for (const auto& s : sessions) {
    if (s.uid != uid) continue;
    if (!display.empty() && s.display == display) return s.id;
    if (!first) first = s.id;
  }
  return first.value_or(0);
}

}  // namespace tolvane::win
