#pragma once

#include <filesystem>

#include "base/error.h"

namespace tolvane {

// The path with symbolic links, "." and ".." resolved. The path itself may be missing: the part that does
// not exist yet is appended lexically after the existing part has been resolved.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& p);

// True when `path` is `base` or lies below it, comparing whole components of both canonical forms
// ("/a/bc" is not inside "/a/b").
bool is_within(const std::filesystem::path& base, const std::filesystem::path& path);

// Whole-component prefix test on paths taken as they are (no file system access).
bool has_prefix_components(const std::filesystem::path& base, const std::filesystem::path& path);

}  // namespace tolvane
