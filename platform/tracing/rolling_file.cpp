/*
 * Appends log bytes to one file per day and removes the oldest files when a new day begins.
 * create() opens the folder once and keeps its descriptor; opening, listing and deleting then go
 * through that descriptor, not through the path. write() compares the clock's day with the open
 * file's and, on a change, prunes before it opens the new file. The mutex guards this state, and
 * open_for() and prune() expect their caller to hold it.
 */
#include "tracing/rolling_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/civil_time.h"
#include "base/safe_file.h"

namespace tolvane::tracing {

namespace fs = std::filesystem;
using std::chrono::system_clock;

namespace {

// The creation time of `name` in the folder `dir` where the file system records one (statx birth time),
// else its last modification time; a link's own times. Also whether it is a regular file.
Result<std::pair<system_clock::time_point, bool>> created_at(int dir, const char* name,
                                                             const fs::path& shown) {
  auto time = [](int64_t sec, uint32_t nsec) {
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(sec) + std::chrono::nanoseconds(nsec)));
  };
#ifdef STATX_BTIME
  struct statx sx {};
  if (::statx(dir, name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_BTIME | STATX_MTIME, &sx) == 0) {
    // statx succeeds even where the file system keeps no birth time; the mask tells whether the
    // field was filled in.
    const auto& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    return std::pair{time(ts.tv_sec, ts.tv_nsec), S_ISREG(sx.stx_mode)};
  }
  // ENOSYS means a kernel without statx, so fstatat below answers with the modification time.
  // Other errors would meet it as well and are returned.
  if (errno != ENOSYS) return fail(Error::from_errno(errno, fmt::format("cannot stat {}", shown.string())));
#endif
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
    return fail(Error::from_errno(errno, fmt::format("cannot stat {}", shown.string())));
  return std::pair{time(st.st_mtim.tv_sec, uint32_t(st.st_mtim.tv_nsec)), S_ISREG(st.st_mode)};
}

}  // namespace

Result<system_clock::time_point> creation_time(const fs::path& path) {
  ASSIGN_OR_RETURN(auto created, created_at(AT_FDCWD, path.c_str(), path));
  return created.first;
}

std::string RollingFileWriter::file_name(std::string_view prefix, system_clock::time_point time) {
  return std::string(prefix) + "." + format_time("%Y-%m-%d", time);
}

RollingFileWriter::RollingFileWriter(fs::path folder, std::string prefix, size_t max_files, Clock clock)
    : folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      max_files_(max_files),
      clock_(std::move(clock)) {
  // An empty clock means the system's; a caller can pass its own to set the day.
  if (!clock_) clock_ = [] { return system_clock::now(); };
}

Result<std::shared_ptr<RollingFileWriter>> RollingFileWriter::create(fs::path folder, std::string prefix,
                                                                     size_t max_files, Clock clock) {
  std::shared_ptr<RollingFileWriter> writer(
      new RollingFileWriter(std::move(folder), std::move(prefix), max_files, std::move(clock)));
  ASSIGN_OR_RETURN(SafeFolder held, open_safe_folder(writer->folder_));
  std::lock_guard lock(writer->mu_);
  writer->held_ = std::move(held.fd);
  writer->folder_open_to_others_ = held.open_to_others;
  // Opens the first file at once, so a folder or file that cannot be used fails here and not at
  // the first write. Nothing is pruned yet.
  TRY(writer->open_for(std::chrono::floor<std::chrono::days>(writer->clock_())));
  return writer;
}

Status RollingFileWriter::open_for(std::chrono::sys_days day) {
  std::string name = file_name(prefix_, day);
  // A failure returns here with fd_, day_ and path_ unchanged, so the next write() sees the old
  // day and tries again.
  fd_ = TRY_CONTEXT(fmt::format("cannot open log file in {}: ", folder_.string()),
                    open_safe_file_in(held_.get(), name, {.append = true, .mode = 0644}));
  day_ = day;
  path_ = folder_ / name;
  return {};
}

void RollingFileWriter::prune(const std::string& keep_name) {
  // 0 means no limit.
  if (max_files_ == 0) return;
  struct Entry {
    system_clock::time_point created;
    std::string name;
  };
  std::vector<Entry> files;
  // A folder that cannot be read, or not to its end, prunes what was read of it.
  (void)for_each_entry(held_.get(), [&](const dirent& e) {
    std::string name = e.d_name;
    // The new day's file is left out whether it exists yet or not; the + 1 below counts it.
    if (name.compare(0, prefix_.size(), prefix_) != 0 || name == keep_name) return true;
    auto created = created_at(held_.get(), e.d_name, folder_ / name);
    // Folders, links and entries whose time cannot be read are neither counted nor deleted.
    if (created && created->second) files.push_back({created->first, std::move(name)});
    return true;
  });
  // With the new file, at most max_files remain.
  if (files.size() + 1 <= max_files_) return;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    // Files of the same age go by name, which makes the order definite.
    return a.created != b.created ? a.created < b.created : a.name < b.name;
  });
  // With 7 old files and max_files 5, 7 + 1 - 5 = 3 go, and 4 stay beside the new one. As
  // max_files is at least 1 here, the excess never goes beyond the list.
  size_t excess = files.size() + 1 - max_files_;
  for (size_t i = 0; i < excess; ++i)
    ::unlinkat(held_.get(), files[i].name.c_str(), 0);
}

Status RollingFileWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  auto day = std::chrono::floor<std::chrono::days>(clock_());
  // Days are counted in UTC, because system_clock is floored without a time zone.
  if (day != day_ || !fd_) {
    if (day != day_ && day != pruned_) {
      // Once per day, also when the new day's file cannot be opened yet.
      prune(file_name(prefix_, day));
      // Set before the open, so that repeated failures to open do not list the folder again at
      // each write.
      pruned_ = day;
    }
    TRY(open_for(day));
  }
  return write_all(fd_.get(), bytes, fmt::format("cannot write to {}", path_.string()));
}

fs::path RollingFileWriter::current_path() const {
  // write() may be changing the path on another thread, so a copy is returned under the lock.
  std::lock_guard lock(mu_);
  return path_;
}

}  // namespace tolvane::tracing
