#include "src/write_log.h"

#include <cstdio>
#include <string>

#include <unistd.h>

#include "base/env.h"
#include "base/safe_file.h"
#include "windows/known_folders.h"

namespace halvorn {

namespace {

// A log folder that other users may write to lets them swap the log for something else between two
// lines; the log cannot carry that news itself (its lines are fixed), so it goes to standard error, once.
// The program has one thread.
void report_open_folder(const std::filesystem::path& folder) {
  static bool reported = false;
  if (reported) return;
  std::fprintf(stderr, "halvorn: the log folder %s can be written by other users\n", folder.c_str());
  reported = true;
}

}  // namespace

std::filesystem::path LogPath() {
  const tolvane::EnvVar all_users = tolvane::env_var("ALLUSERSPROFILE");
  if (all_users.is_set()) return std::filesystem::path(all_users.value + "/tolvane") / "halvorn.log";
  return tolvane::win::system_drive() / "halvorn.log";
}

bool WriteLog(std::string_view message) {
  const std::filesystem::path path = LogPath();
  tolvane::SafeOpenOptions options;
  options.append = true;
  // Nobody else may write it, whatever the umask: the copy that the relaunch starts hands its lines to
  // the relaunching copy instead (log_relay.h).
  options.mode = 0644;
  auto folder = tolvane::open_safe_folder(path.parent_path());
  if (!folder) return false;
  if (folder->open_to_others) report_open_folder(path.parent_path());
  auto fd = tolvane::open_safe_file_in(folder->fd.get(), path.filename().string(), options);
  if (!fd) return false;
  std::string line(message);
  line += "\r\n";
  if (!tolvane::write_all(fd->get(), line)) return false;
  return ::close(fd->release()) == 0;
}

}  // namespace halvorn
