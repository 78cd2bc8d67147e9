#pragma once
// The small KEY=VALUE files the stand-ins keep their state in (session files, service entries). Another
// local user may plant a link, a FIFO or a huge file where one is expected: a file is opened without
// following a link at its last component and without blocking, must be a regular file, and is read only
// up to a size limit.

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::win {

inline constexpr std::size_t kStandInFileLimit = 64 * 1024;

// The whole file; NotFound when it does not exist, InvalidData when it is not a regular file or is
// larger than `limit`.
Result<std::string> read_stand_in_file(const std::filesystem::path& path,
                                       std::size_t limit = kStandInFileLimit);
// The same for `name` in the folder that `dir` refers to.
Result<std::string> read_stand_in_file_at(int dir, const std::string& name,
                                          std::size_t limit = kStandInFileLimit);

// KEY=VALUE lines; a later line wins over an earlier one with the same key; lines without "=" are skipped.
std::map<std::string, std::string> parse_key_values(std::string_view text);

}  // namespace tolvane::win
