#pragma once
// The file-read service's path scope: compiled-in glob patterns plus folders granted at run time.
// A path is taken with "." and ".." resolved lexically and compared by whole components; the folder it is
// allowed beneath (the literal start of the matching pattern, or the granted folder) is then opened and
// the rest of the path resolved beneath it with no symbolic link followed, so neither "..", a link
// (planted or swapped in while we read), nor a sibling folder sharing a name prefix gets past it.
//
// A granted folder is reached from the deepest of its parents that existed when it was granted, held
// open since then (its real path, with the links above it resolved once, at the grant): from there on,
// the granted folder itself, every folder made since and everything below it must be a real folder, so
// a link planted in its place (to /etc, say) is refused, before or after the grant.

#include <cstdint>
#include <filesystem>
#include <memory>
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
  // only. The grant lasts for the life of the scope. Fails for a relative path, and when not even the
  // root folder can be opened.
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
    std::filesystem::path dir;   // as granted, lexically normal
    std::filesystem::path real;  // the same folder through the real path of `anchor`
    bool recursive;
    UniqueFd anchor;             // the deepest parent that existed at the grant (O_PATH)
    std::filesystem::path rest;  // from `anchor` to the folder
  };
  // Where an allowed path is opened: beneath a grant's anchor, or beneath a pattern's folder.
  struct Beneath {
    std::shared_ptr<const Grant> grant;
    std::filesystem::path root;
    std::filesystem::path relative;
  };
  std::vector<std::filesystem::path> pattern_forms(const std::string& raw) const;
  bool denied(const std::filesystem::path& lexical) const;
  std::optional<Beneath> root_for(const std::filesystem::path& lexical) const;

  ReadScope scope_;
  std::filesystem::path resource_dir_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<const Grant>> grants_;
};

// Opens `relative` for reading beneath the folder `root`, following no symbolic link and never leaving
// `root` (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS), non-blocking. The error keeps the errno:
// ELOOP for a link on the way, EXDEV for a way out.
Result<UniqueFd> open_beneath(const std::filesystem::path& root, const std::filesystem::path& relative);
// The same beneath the folder open as `root` (a descriptor, O_PATH will do).
Result<UniqueFd> open_beneath(int root, const std::filesystem::path& relative);

// Glob match of a canonical absolute path against an absolute pattern, component by component: "**"
// matches any number of components (also none), "*" and "?" match within one component.
bool glob_match_path(const std::filesystem::path& pattern, const std::filesystem::path& path);

}  // namespace tolvane::webapp
