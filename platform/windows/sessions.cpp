#include "windows/sessions.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fstream>
#include <map>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include "windows/platform_root.h"

namespace tolvane::win {

namespace fs = std::filesystem;

namespace {

std::optional<std::uint32_t> session_id(const std::string& name) {
  if (name.empty() || name.size() > 10 || !std::all_of(name.begin(), name.end(), ::isdigit))
    return std::nullopt;
  unsigned long v = std::stoul(name);
  if (v > UINT32_MAX) return std::nullopt;
  return std::uint32_t(v);
}

Result<std::map<std::string, std::string>> read_session(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return fail(Error::from_errno(errno ? errno : ENOENT, "open " + file.string()));
  std::map<std::string, std::string> out;
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

std::optional<uid_t> parse_uid(const std::map<std::string, std::string>& kv) {
  auto it = kv.find("UID");
  if (it == kv.end() || it->second.empty() || !std::all_of(it->second.begin(), it->second.end(), ::isdigit))
    return std::nullopt;
  return uid_t(std::stoul(it->second));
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
    auto kv = read_session(it->path());
    if (!kv) continue;  // ended while we listed
    auto uid = parse_uid(*kv);
    if (!uid) continue;
    auto cls = kv->find("CLASS");
    bool user_class = cls == kv->end() || cls->second == "user";
    auto state = kv->find("STATE");
    out.push_back({*id, user_class && state != kv->end() && state->second == "active", *uid});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

Result<UserToken> token_for_uid(uid_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? size_t(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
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
  while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0)
    groups.resize(size_t(n) + 32), n = int(groups.size());
  groups.resize(size_t(n));
  t.groups = std::move(groups);
  return t;
}

Result<UserToken> query_user_token(std::uint32_t session_id) {
  auto kv = read_session(sessions_folder() / std::to_string(session_id));
  if (!kv)
    return fail(Error(ErrorKind::NotFound, "The specified session does not exist.").with_cause(kv.error()));
  auto uid = parse_uid(*kv);
  if (!uid) return fail(Error(ErrorKind::NotFound, "No user is logged on to the session."));
  return token_for_uid(*uid);
}

}  // namespace tolvane::win
