#pragma once
// Opening the files a program writes (logs, output files) where other users may reach: a program that
// runs as root must not be made to write somewhere else through a link or a special file that another
// user planted on the way.
//
// The folder is reached one component at a time from "/" (or the current folder, for a relative path)
// and held open; the file is opened relative to it. A symbolic link on the way is followed only when
// nobody but root and the folder's owner could have put it there: it lies in a folder that is not open to
// others (below) and it belongs to root or to that folder's owner. The file itself is never reached
// through a link, must be a regular file (a FIFO neither blocks the open nor is taken) and must have one
// name only: a second hard link may be a planted name of a file the writer must not touch.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane {

// A folder held open (an O_PATH descriptor, usable with the *at() calls).
struct SafeFolder {
  UniqueFd fd;
  // Whether users other than root and this process's user can add, remove or rename entries in it: it
  // belongs to such a user, or its group (other than root's), everybody, or another user or group named
  // in its ACL may write to it. They could swap the file between two opens; for the caller to report.
  // The same holds when they can put another folder in its place: a folder above it on the way (from "/",
  // or from the current folder for a relative path) belongs to such a user, or they may write to it and
  // its sticky bit does not keep its entries to their owners.
  bool open_to_others = false;
};

// Walks to `folder` ("" is the current folder). PermissionDenied for a link that may have been planted,
// the system's error for a component that is missing or not a folder.
Result<SafeFolder> open_safe_folder(const std::filesystem::path& folder);

struct SafeOpenOptions {
  bool create = true;      // create a missing file (mode less the umask)
  bool exclusive = false;  // with `create`: fail with AlreadyExists when the name is taken
  bool append = false;     // every write goes to the end of the file
  mode_t mode = 0644;
};

// Opens the file `name` (one component) of `folder` for writing, as described above; its content is
// kept. The descriptor is blocking and close-on-exec.
Result<UniqueFd> open_safe_file_in(int folder, const std::string& name, const SafeOpenOptions& options);

struct SafeFile {
  UniqueFd fd;
  bool folder_open_to_others = false;  // SafeFolder::open_to_others of the file's folder
};

// open_safe_folder() of the path's folder, then open_safe_file_in() of its last component.
Result<SafeFile> open_safe_file(const std::filesystem::path& path, const SafeOpenOptions& options);

// Writes all of `bytes`, carrying on after short writes and interruptions. An error's text is `context`
// and the system's message.
Status write_all(int fd, std::string_view bytes, std::string_view context = "write");

}  // namespace tolvane
