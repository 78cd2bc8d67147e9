#pragma once
// Opening the files the notifier writes (its output file and its log) so that nobody can redirect the
// write: a symbolic link in the last component is refused, and so is anything that is not a regular file
// (a FIFO, a device, a folder). The open never blocks on a FIFO.

#include <filesystem>

#include "base/error.h"
#include "base/fd.h"

namespace halvorn {

// Opens `path` for writing, creating a missing file (mode 0666 less the umask). The content is kept; the
// caller decides whether to cut or append. With `append` every write goes to the end of the file.
tolvane::Result<tolvane::UniqueFd> OpenRegularFileForWriting(const std::filesystem::path& path, bool append);

// Writes all of `bytes`, carrying on after short writes and interruptions.
tolvane::Status WriteAll(int fd, std::string_view bytes);

}  // namespace halvorn
