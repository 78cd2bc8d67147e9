#include "webapp/scope.h"

#include <fcntl.h>
#include <sys/stat.h>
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
  std::lock_guard lock(mutex_);
  grants_.push_back(Grant{dir.lexically_normal(), recursive});
  return {};
}

bool FileScope::matches_any(const std::vector<std::string>& patterns, const fs::path& canonical) const {
  static constexpr std::string_view kResource = "$RESOURCE";
  for (const auto& raw : patterns) {
    std::string text = raw;
    if (text.compare(0, kResource.size(), kResource) == 0) {
      if (resource_dir_.empty()) continue;
      text = resource_dir_.string() + text.substr(kResource.size());
    }
    fs::path pattern(text);
    if (!pattern.is_absolute()) continue;
    if (glob_match_path(canonical_pattern(pattern), canonical)) return true;
  }
  return false;
}

bool FileScope::is_allowed(const fs::path& path) const {
  if (!path.is_absolute()) return false;
  auto canonical = canonical_path(path);
  if (!canonical) return false;
  if (matches_any(scope_.deny, *canonical)) return false;
  if (matches_any(scope_.allow, *canonical)) return true;
  std::vector<Grant> grants;
  {
    std::lock_guard lock(mutex_);
    grants = grants_;
  }
  for (const auto& g : grants) {
    // The folder may have been created (or replaced) after the grant: resolve it now.
    auto dir = canonical_path(g.dir);
    if (!dir) continue;
    if (!has_prefix_components(*dir, *canonical) || *dir == *canonical) continue;
    if (g.recursive || canonical->parent_path() == *dir) return true;
  }
  return false;
}

Result<std::vector<uint8_t>> FileScope::read_file(const fs::path& path) const {
  if (!is_allowed(path)) return fail(ErrorKind::PermissionDenied, "forbidden path: " + path.string());
  auto canonical = canonical_path(path);
  if (!canonical) return fail(std::move(canonical.error()));
  int fd = ::open(canonical->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail(Error::from_errno(errno, "failed to open file at path: " + path.string()));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(ErrorKind::InvalidInput, "not a regular file: " + path.string());
  }
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(st.st_size));
  uint8_t buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return fail(Error::from_errno(e, "failed to read file at path: " + path.string()));
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

}  // namespace tolvane::webapp
