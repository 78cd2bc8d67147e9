#include "src/write_log.h"

#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "src/regular_file.h"
#include "windows/platform_root.h"

namespace halvorn {

namespace {

// A log folder that other users may write to (world-writable, or group-writable for a group other than
// root's) lets them swap the log for something else between two lines; the log cannot carry that news
// itself (its lines are fixed), so it goes to standard error, once. The program has one thread.
void report_open_folder(const std::filesystem::path& folder) {
  static bool reported = false;
  struct stat st {};
  if (reported || ::stat(folder.c_str(), &st) != 0) return;
  if ((st.st_mode & S_IWOTH) != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0)) {
    std::fprintf(stderr, "halvorn: the log folder %s can be written by other users\n", folder.c_str());
    reported = true;
  }
}

}  // namespace

std::filesystem::path LogPath() {
  const tolvane::EnvVar all_users = tolvane::env_var("ALLUSERSPROFILE");
  if (all_users.is_set()) return std::filesystem::path(all_users.value + "/tolvane") / "halvorn.log";
  return tolvane::win::platform_root() / "drive" / "halvorn.log";
}

bool WriteLog(std::string_view message) {
  const std::filesystem::path path = LogPath();
  report_open_folder(path.parent_path());
  auto fd = OpenRegularFileForWriting(path, /*append=*/true);
  if (!fd) return false;
  std::string line(message);
  line += "\r\n";
  if (!WriteAll(fd->get(), line)) return false;
  return ::close(fd->release()) == 0;
}

}  // namespace halvorn
