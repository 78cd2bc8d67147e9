#pragma once
// The file-read service's path scope: compiled-in glob patterns plus folders granted at run time.
// A path is taken with "." and ".." resolved lexically and compared by whole components; the folder it is
// allowed beneath (the literal start of the matching pattern, or the granted folder) is then opened and
// the rest of the path resolved beneath it with no symbolic link followed, so neither "..", a link
// (planted or swapped in while we read), nor a sibling folder sharing a name prefix gets past it.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "webapp/config.h"

namespace tolvane::webapp {

class FileScope {
 public:
  // `resource_dir` replaces "$RESOURCE" at the start of a pattern.
  FileScope(ReadScope scope, std::filesystem::path resource_dir);

  // Allows a folder that need not exist yet: recursively (everything below it) or its direct entries
  // only. The grant lasts for the life of the scope. Fails only for a relative path.
  Status allow_directory(const std::filesystem::path& dir, bool recursive);

  // True when the absolute `path` is allowed and not denied (reading it may still meet a link).
  bool is_allowed(const std::filesystem::path& path) const;

  // Files larger than this are refused: what a page reads is a picture, not a disk image.
  static constexpr uint64_t kMaxReadSize = 64ull << 20;

  // The whole content of a regular file that the scope allows. A refused path, or one with a symbolic
  // link below the folder it is allowed beneath, fails with ErrorKind::PermissionDenied and names the
  // path; anything but a regular file (a FIFO, a device, a folder) fails with InvalidInput without
  // blocking; a file over kMaxReadSize with InvalidData. It blocks on the disk: not for the GTK thread.
  Result<std::vector<uint8_t>> read_file(const std::filesystem::path& path) const;

 private:
  struct Grant {
    std::filesystem::path dir;
    bool recursive;
  };
  std::vector<std::filesystem::path> pattern_forms(const std::string& raw) const;
  bool denied(const std::filesystem::path& lexical) const;
  std::optional<std::filesystem::path> root_for(const std::filesystem::path& lexical) const;

  ReadScope scope_;
  std::filesystem::path resource_dir_;
  mutable std::mutex mutex_;
  std::vector<Grant> grants_;
};

// Opens `relative` for reading beneath the folder `root`, following no symbolic link and never leaving
// `root` (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), non-blocking. The error keeps the errno:
// ELOOP for a link on the way, EXDEV for a way out.
Result<UniqueFd> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);

// Glob match of a canonical absolute path against an absolute pattern, component by component: "**"
// matches any number of components (also none), "*" and "?" match within one component.
bool glob_match_path(const std::filesystem::path& pattern, const std::filesystem::path& path);

}  // namespace tolvane::webapp
