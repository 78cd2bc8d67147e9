#pragma once
// What both resources need of the file system: the platform's path join and the status of a file.

#include <string>
#include <vector>

#include "base/error.h"

namespace watchdog::agent_resources {

// Empty parts skipped, one separator between parts, the result cleaned of "." and doubled and trailing
// separators.
std::string join_path(const std::vector<std::string>& parts);

// The status of `path`, following links: no error when it exists (a file or a folder), NotFound when it
// does not (a missing file, or a path through a missing folder or through a file), another error when
// the status cannot be read (access denied, a loop of links, ...).
tolvane::Status file_status(const std::string& path);

}  // namespace watchdog::agent_resources
