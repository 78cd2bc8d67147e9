#include "webapp/scope.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/path.h"

namespace tolvane::webapp {

namespace fs = std::filesystem;

namespace {

std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    std::string s = c.string();
    if (s.empty() || s == "/") continue;
    out.push_back(std::move(s));
  }
  return out;
}

bool has_wildcard(const std::string& s) {
  return s.find_first_of("*?") != std::string::npos;
}

// fnmatch-style match of one component: '*' any run, '?' one byte.
bool match_component(std::string_view pat, std::string_view text) {
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pat.size() && (pat[p] == '?' || pat[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*')
    ++p;
  return p == pat.size();
}

bool match_from(const std::vector<std::string>& pat, size_t pi, const std::vector<std::string>& path,
                size_t ti) {
  if (pi == pat.size()) return ti == path.size();
  if (pat[pi] == "**") {
    for (size_t k = ti; k <= path.size(); ++k) {
      if (match_from(pat, pi + 1, path, k)) return true;
    }
    return false;
  }
  if (ti == path.size()) return false;
  return match_component(pat[pi], path[ti]) && match_from(pat, pi + 1, path, ti + 1);
}

// The pattern with its literal leading components canonicalised, so that a pattern naming a folder
// through a symbolic link matches the files the link leads to.
fs::path canonical_pattern(const fs::path& pattern) {
  fs::path prefix = "/";
  fs::path rest;
  bool literal = true;
  for (const auto& c : components(pattern)) {
    if (literal && !has_wildcard(c)) {
      prefix /= c;
    } else {
      literal = false;
      rest /= c;
    }
  }
  auto canon = canonical_path(prefix);
  fs::path base = canon ? *canon : prefix.lexically_normal();
  return rest.empty() ? base : base / rest;
}

}  // namespace

bool glob_match_path(const fs::path& pattern, const fs::path& path) {
  if (!pattern.is_absolute() || !path.is_absolute()) return false;
  return match_from(components(pattern), 0, components(path), 0);
}

FileScope::FileScope(ReadScope scope, fs::path resource_dir)
    : scope_(std::move(scope)), resource_dir_(std::move(resource_dir)) {}

Status FileScope::allow_directory(const fs::path& dir, bool recursive) {
  if (!dir.is_absolute())
    return fail(ErrorKind::InvalidInput, "cannot allow a relative path: \"" + dir.string() + "\"");
  auto grant = std::make_shared<Grant>();
  grant->dir = dir.lexically_normal();
  if (grant->dir.has_parent_path() && grant->dir.filename().empty()) grant->dir = grant->dir.parent_path();
  grant->recursive = recursive;
  // The folder itself is never the anchor: whatever is in its place later is looked at when read.
  fs::path anchor = grant->dir.parent_path();
  grant->rest = grant->dir.filename();
  for (;;) {
    grant->anchor = UniqueFd(::open(anchor.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (grant->anchor) break;
    if (anchor == anchor.root_path()) return fail(Error::from_errno(errno, "cannot open " + anchor.string()));
    grant->rest = anchor.filename() / grant->rest;
    anchor = anchor.parent_path();
  }
  // The anchor's real path, as the kernel resolved it when it was opened.
  std::error_code unknown;
  const fs::path real = fs::read_symlink("/proc/self/fd/" + std::to_string(grant->anchor.get()), unknown);
  grant->real = (unknown ? anchor : real) / grant->rest;
  std::lock_guard lock(mutex_);
  grants_.push_back(std::move(grant));
  return {};
}

namespace {

// The leading components of a pattern that carry no wildcard.
fs::path literal_prefix(const fs::path& pattern) {
  fs::path prefix = "/";
  for (const auto& c : components(pattern)) {
    if (has_wildcard(c)) break;
    prefix /= c;
  }
  return prefix;
}

// `path` lies below `dir` (not `dir` itself), comparing whole components.
bool below(const fs::path& dir, const fs::path& path) {
  return has_prefix_components(dir, path) && dir != path;
}

}  // namespace

std::vector<fs::path> FileScope::pattern_forms(const std::string& raw) const {
  static constexpr std::string_view kResource = "$RESOURCE";
  std::string text = raw;
  if (text.compare(0, kResource.size(), kResource) == 0) {
    if (resource_dir_.empty()) return {};
    text = resource_dir_.string() + text.substr(kResource.size());
  }
  fs::path pattern = fs::path(text).lexically_normal();
  if (!pattern.is_absolute()) return {};
  // Also with the folders it names resolved, so that a pattern through a symbolic link matches the
  // paths the link leads to.
  fs::path resolved = canonical_pattern(pattern);
  if (resolved == pattern) return {pattern};
  return {pattern, resolved};
}

bool FileScope::denied(const fs::path& lexical) const {
  auto canonical = canonical_path(lexical);
  for (const auto& raw : scope_.deny) {
    for (const auto& form : pattern_forms(raw)) {
      if (glob_match_path(form, lexical) || (canonical && glob_match_path(form, *canonical))) return true;
    }
  }
  return false;
}

std::optional<FileScope::Beneath> FileScope::root_for(const fs::path& lexical) const {
  for (const auto& raw : scope_.allow) {
    for (const auto& form : pattern_forms(raw)) {
      if (!glob_match_path(form, lexical)) continue;
      fs::path root = literal_prefix(form);
      if (root == lexical) root = lexical.parent_path();
      return Beneath{nullptr, root, lexical.lexically_relative(root)};
    }
  }
  std::vector<std::shared_ptr<const Grant>> grants;
  {
    std::lock_guard lock(mutex_);
    grants = grants_;
  }
  for (const auto& g : grants) {
    // Named as granted, or by the real path that the grant resolved once.
    for (const fs::path* dir : {&g->dir, &g->real}) {
      if (below(*dir, lexical) && (g->recursive || lexical.parent_path() == *dir))
        return Beneath{g, {}, g->rest / lexical.lexically_relative(*dir)};
    }
  }
  return std::nullopt;
}

bool FileScope::is_allowed(const fs::path& path) const {
  if (!path.is_absolute()) return false;
  const fs::path lexical = path.lexically_normal();
  return !denied(lexical) && root_for(lexical).has_value();
}

Result<std::vector<uint8_t>> FileScope::read_file(const fs::path& path) const {
  auto forbidden = [&] { return fail(ErrorKind::PermissionDenied, "forbidden path: " + path.string()); };
  if (!path.is_absolute()) return forbidden();
  const fs::path lexical = path.lexically_normal();
  if (denied(lexical)) return forbidden();
  auto beneath = root_for(lexical);
  if (!beneath) return forbidden();
  auto opened = beneath->grant ? open_beneath(beneath->grant->anchor.get(), beneath->relative)
                               : open_beneath(beneath->root, beneath->relative);
  if (!opened) {
    const auto code = opened.error().os_code();
    // A symbolic link on the way, or a way out of the root: the scope does not reach there.
    if (code == ELOOP || code == EXDEV) return forbidden();
    return fail(Error::from_errno(code.value_or(EIO), "failed to open file at path: " + path.string()));
  }
  const UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return fail(Error::from_errno(errno, "failed to open file at path: " + path.string()));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, "not a regular file: " + path.string());
  if (static_cast<uint64_t>(st.st_size) > kMaxReadSize)
    return fail(ErrorKind::InvalidData, "file too large: " + path.string());
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno, "failed to read file at path: " + path.string()));
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > kMaxReadSize)  // it grew while being read
      return fail(ErrorKind::InvalidData, "file too large: " + path.string());
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

Result<UniqueFd> open_beneath(const fs::path& root, const fs::path& relative) {
  UniqueFd dir(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return fail(Error::from_errno(errno, "cannot open " + root.string()));
  return open_beneath(dir.get(), relative);
}

Result<UniqueFd> open_beneath(int root, const fs::path& relative) {
  struct open_how how {};
  // Non-blocking: a FIFO or a device opens at once instead of waiting for a writer.
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR || errno == EAGAIN) continue;  // EAGAIN: a concurrent rename; try again
    return fail(Error::from_errno(errno, "cannot open " + relative.string() + " beneath its allowed folder"));
  }
}

}  // namespace tolvane::webapp
