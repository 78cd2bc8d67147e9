/*
 * Builds clean paths and turns stat results into the error kinds that callers branch on.
 */
#include "internal/agent_resources/paths.h"

#include <cerrno>
#include <filesystem>
#include <utility>

#include <sys/stat.h>

namespace watchdog::agent_resources {

std::string join_path(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    joined += (joined.empty() ? "" : "/") + p;
  }
  if (joined.empty()) return "";
  // "/a/" and "./b" are joined as "/a//./b" and become "/a/b".
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  // The size test keeps the root "/" whole.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean;
}

tolvane::Status file_status(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  // Saved at once, since building the message may change errno.
  int err = errno;
  tolvane::Error e = tolvane::Error::from_errno(err, "stat " + path);
  // ENOTDIR is the system's "path not found": a folder on the way is a file.
  if (err == ENOTDIR)
    return tolvane::fail(tolvane::Error(tolvane::ErrorKind::NotFound, e.message()).with_os_code(err));
  return tolvane::fail(std::move(e));
}

}  // namespace watchdog::agent_resources
