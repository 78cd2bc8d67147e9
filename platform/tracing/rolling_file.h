#pragma once
// A log file that rolls over daily (UTC): records go to "<folder>/<prefix>.<YYYY-MM-DD>", appended when the
// file of the day exists already. When it rolls over to a new day it keeps at most `max_files` files that
// begin with the prefix, deleting the oldest by creation time; opening the first file deletes nothing.
// Safe to share between threads: each write lands whole, never interleaved with another.
//
// The folder may hold what others planted: it is reached and held open, and each day's file opened in it,
// as base/safe_file.h does (no planted link on the way, a regular file with one name, never blocking on a
// FIFO); pruning counts and deletes regular files only.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::tracing {

class RollingFileWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Opens (or creates) today's file; an error when it cannot be opened.
  static Result<std::shared_ptr<RollingFileWriter>> create(std::filesystem::path folder, std::string prefix,
                                                           size_t max_files, Clock clock = nullptr);
  RollingFileWriter(const RollingFileWriter&) = delete;
  RollingFileWriter& operator=(const RollingFileWriter&) = delete;

  // Appends the bytes to the file of the current day, rolling over first when the day has changed.
  Status write(std::string_view bytes);

  // The file records go to now.
  std::filesystem::path current_path() const;

  // Whether, when the writer was created, users other than root and this process's user could write to
  // the folder (base/safe_file.h's test): they could plant or swap files there. For the caller to report.
  bool folder_open_to_others() const { return folder_open_to_others_; }

  // "<prefix>.YYYY-MM-DD" for the UTC day of `time`.
  static std::string file_name(std::string_view prefix, std::chrono::system_clock::time_point time);

 private:
  RollingFileWriter(std::filesystem::path folder, std::string prefix, size_t max_files, Clock clock);
  Status open_for(std::chrono::sys_days day);
  void prune(const std::string& keep_name);

  std::filesystem::path folder_;
  UniqueFd held_;  // the folder, held open: every name is used relative to it
  std::string prefix_;
  size_t max_files_;
  Clock clock_;
  mutable std::mutex mu_;
  UniqueFd fd_;
  bool folder_open_to_others_ = false;
  std::chrono::sys_days day_{};
  std::chrono::sys_days pruned_{};  // the day of the last roll-over's pruning
  std::filesystem::path path_;
};

// The creation time of a file where the file system records one (statx birth time), else its last
// modification time. A symbolic link is not followed: its own times count.
Result<std::chrono::system_clock::time_point> creation_time(const std::filesystem::path& path);

}  // namespace tolvane::tracing
