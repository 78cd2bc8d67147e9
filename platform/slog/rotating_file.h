#pragma once
// A log file writer that rotates by size: before a write would take the file past the limit, the file is
// moved aside under "<name>-<UTC time>.log" and a new one begun; old files beyond the newest few, or
// older than the maximum age, are deleted in the background, by a task for each clean-up pass.
//
// Another user who can write to the log folder must not make the writer (which may run as root) append
// to, truncate or rename anything else: the folder is reached and held open, and the log opened in it, as
// base/safe_file.h does (no planted link on the way, a regular file with one name, never blocking on a
// FIFO); every name is used relative to the held folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/fd.h"
#include "slog/slog.h"

namespace tolvane::slog {

struct RotateOptions {
  std::filesystem::path path;
  std::int64_t max_bytes = 10 * 1024 * 1024;
  int max_backups = 5;
  std::chrono::hours max_age{28 * 24};
  Clock clock = system_clock();
};

// "<stem>-2006-01-02T15-04-05.000<ext>" in UTC, in the folder of `path`.
std::filesystem::path backup_name(const std::filesystem::path& path, TimePoint t);
// The time in an old file's name, when the name fits the pattern of `path`.
std::optional<TimePoint> time_from_name(const std::string& filename, const std::filesystem::path& path);

class RotatingFileWriter : public Writer {
 public:
  explicit RotatingFileWriter(RotateOptions options);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  Status write(std::string_view line) override;
  // Waits until the background clean-up has nothing left to do.
  void wait_for_cleanup();

 private:
  struct Cleanup;
  Status open_folder();
  Status open_existing_or_new(std::size_t write_len);
  Status open_new();
  Status rotate();
  void close_file();
  void schedule_cleanup();

  RotateOptions options_;
  std::mutex mutex_;
  std::shared_ptr<const UniqueFd> folder_;
  UniqueFd file_;
  std::int64_t size_ = 0;
  // Shared with the clean-up tasks, which may outlive the writer.
  std::shared_ptr<Cleanup> cleanup_;
};

}  // namespace tolvane::slog
