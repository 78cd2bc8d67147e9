#pragma once
// The watchdog's two log files: "watchdog.log" (text, INFO and above) and "watchdog_debug.log" (JSON
// lines, DEBUG and above, with call site and process id), each rotated by size.

#include <filesystem>
#include <memory>

#include "slog/slog.h"

namespace watchdog::logging {

inline constexpr int LogSize = 10;  // megabytes of 1,048,576 bytes
inline constexpr int LogBackups = 5;
inline constexpr int LogMaxAge = 28;  // days

// Creates the folder (one level) and installs the default logger over the two files. Returns the
// folder's creation failure unchanged; an existing name is fine. A folder that users other than the
// watchdog's own (and root) may write to is reported in a WARN record.
tolvane::Status ConfigDefaultLog(const std::filesystem::path& logDirectory);

// Builds the handler chain over the writers (either may be null) and installs it as the default logger.
void configureLogging(std::shared_ptr<tolvane::slog::Writer> simpleWriter,
                      std::shared_ptr<tolvane::slog::Writer> advancedWriter,
                      tolvane::slog::Clock clock = tolvane::slog::system_clock(),
                      tolvane::slog::Zone zone = tolvane::slog::local_zone());

}  // namespace watchdog::logging
