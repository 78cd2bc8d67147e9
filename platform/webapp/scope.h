#pragma once
// The file-read service's path scope: compiled-in glob patterns plus folders granted at run time.
// Every check canonicalises the requested path (symbolic links and ".." resolved) and compares whole
// components, so neither "..", a symbolic link pointing out, nor a sibling folder sharing a name prefix
// gets past it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "webapp/config.h"

namespace tolvane::webapp {

class FileScope {
 public:
  // `resource_dir` replaces "$RESOURCE" at the start of a pattern.
  FileScope(ReadScope scope, std::filesystem::path resource_dir);

  // Allows a folder that need not exist yet: recursively (everything below it) or its direct entries
  // only. The grant lasts for the life of the scope. Fails only for a relative path.
  Status allow_directory(const std::filesystem::path& dir, bool recursive);

  // True when the absolute `path` is allowed and not denied.
  bool is_allowed(const std::filesystem::path& path) const;

  // The whole content of a regular file that the scope allows. A refused path fails with
  // ErrorKind::PermissionDenied and names the path.
  Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) const;

 private:
  struct Grant {
    std::filesystem::path dir;
    bool recursive;
  };
  bool matches_any(const std::vector<std::string>& patterns, const std::filesystem::path& canonical) const;

  ReadScope scope_;
  std::filesystem::path resource_dir_;
  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
};

// Glob match of a canonical absolute path against an absolute pattern, component by component: "**"
// matches any number of components (also none), "*" and "?" match within one component.
bool glob_match_path(const std::filesystem::path& pattern, const std::filesystem::path& path);

}  // namespace tolvane::webapp
