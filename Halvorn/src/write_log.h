#pragma once
// The notifier's log: one line per step, "INFO: " or "ERROR: " and a message, no time stamp.

#include <filesystem>
#include <string_view>

namespace halvorn {

// $ALLUSERSPROFILE/tolvane/halvorn.log; with ALLUSERSPROFILE unset, halvorn.log in the root of the
// system drive (the platform root's "drive" folder, there on a fresh root as on every installation).
std::filesystem::path LogPath();

// Appends the message and CR LF to the log, opening and closing the file for this one line. The folder
// is never created: without it nothing is logged. The log is opened as the output file is
// (base/safe_file.h): no planted link on the way, a regular file with one name only. The line goes out in one
// write, so lines of two copies never mix. Returns whether the line was written; callers ignore it.
bool WriteLog(std::string_view message);

}  // namespace halvorn
