/*
 * Resolves paths and tests containment by whole components, with is_within canonicalizing both
 * sides before the purely textual comparison.
 */
#include "base/path.h"

#include <system_error>

namespace tolvane {

namespace fs = std::filesystem;

Result<fs::path> canonical_path(const fs::path& p) {
  std::error_code ec;
  // weakly_canonical can leave a relative path relative when none of it exists, so the path is
  // made absolute first.
  fs::path absolute = fs::absolute(p, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "cannot make the path absolute"));
  fs::path result = fs::weakly_canonical(absolute, ec);
  if (ec) return fail(Error::from_errno(ec.value(), "cannot resolve the path"));
  return result.lexically_normal();
}

bool has_prefix_components(const fs::path& base, const fs::path& path) {
  auto b = base.begin();
  auto p = path.begin();
  for (; b != base.end(); ++b, ++p) {
    if (b->empty()) continue;  // trailing separator of the base
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

bool is_within(const fs::path& base, const fs::path& path) {
  auto cb = canonical_path(base);
  auto cp = canonical_path(path);
  // A path that cannot be resolved counts as outside.
  if (!cb || !cp) return false;
  return has_prefix_components(*cb, *cp);
}

}  // namespace tolvane
