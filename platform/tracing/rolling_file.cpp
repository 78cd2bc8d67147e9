#include "tracing/rolling_file.h"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/civil_time.h"

namespace tolvane::tracing {

namespace fs = std::filesystem;
using std::chrono::system_clock;

Result<system_clock::time_point> creation_time(const fs::path& path) {
#ifdef STATX_BTIME
  struct statx sx {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    const auto& ts = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
    return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
        std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
  }
  if (errno != ENOSYS) return fail(Error::from_errno(errno, fmt::format("cannot stat {}", path.string())));
#endif
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return fail(Error::from_errno(errno, fmt::format("cannot stat {}", path.string())));
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

std::string RollingFileWriter::file_name(std::string_view prefix, system_clock::time_point time) {
  return std::string(prefix) + "." + format_time("%Y-%m-%d", time);
}

RollingFileWriter::RollingFileWriter(fs::path folder, std::string prefix, size_t max_files, Clock clock)
    : folder_(std::move(folder)),
      prefix_(std::move(prefix)),
      max_files_(max_files),
      clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return system_clock::now(); };
}

Result<std::shared_ptr<RollingFileWriter>> RollingFileWriter::create(fs::path folder, std::string prefix,
                                                                     size_t max_files, Clock clock) {
  std::shared_ptr<RollingFileWriter> writer(
      new RollingFileWriter(std::move(folder), std::move(prefix), max_files, std::move(clock)));
  std::lock_guard lock(writer->mu_);
  TRY(writer->open_for(std::chrono::floor<std::chrono::days>(writer->clock_())));
  struct stat st {};
  if (::stat(writer->folder_.c_str(), &st) == 0)
    writer->folder_open_to_others_ = st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  return writer;
}

Status RollingFileWriter::open_for(std::chrono::sys_days day) {
  fs::path path = folder_ / file_name(prefix_, day);
  auto refused = [&](int err) {
    return fail(Error::from_errno(err, fmt::format("cannot open log file {}", path.string())));
  };
  // No link is followed, and a FIFO neither blocks the open nor is taken: only a regular file is a log.
  UniqueFd fd(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
  if (!fd) return refused(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return refused(errno);
  if (!S_ISREG(st.st_mode))
    return fail(
        Error(ErrorKind::InvalidData, fmt::format("log file {} is not a regular file", path.string())));
  fd_ = std::move(fd);
  day_ = day;
  path_ = std::move(path);
  return {};
}

void RollingFileWriter::prune(const std::string& keep_name) {
  if (max_files_ == 0) return;
  struct Entry {
    system_clock::time_point created;
    fs::path path;
  };
  std::vector<Entry> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.compare(0, prefix_.size(), prefix_) != 0 || name == keep_name) continue;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    auto created = creation_time(it->path());
    if (!created) continue;
    files.push_back({*created, it->path()});
  }
  // With the new file, at most max_files remain.
  if (files.size() + 1 <= max_files_) return;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    return a.created != b.created ? a.created < b.created : a.path < b.path;
  });
  size_t excess = files.size() + 1 - max_files_;
  for (size_t i = 0; i < excess; ++i)
    fs::remove(files[i].path, ec);
}

Status RollingFileWriter::write(std::string_view bytes) {
  std::lock_guard lock(mu_);
  auto day = std::chrono::floor<std::chrono::days>(clock_());
  if (day != day_ || !fd_) {
    if (day != day_ && day != pruned_) {
      // Once per day, also when the new day's file cannot be opened yet.
      prune(file_name(prefix_, day));
      pruned_ = day;
    }
    TRY(open_for(day));
  }
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(Error::from_errno(errno, fmt::format("cannot write to {}", path_.string())));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

fs::path RollingFileWriter::current_path() const {
  std::lock_guard lock(mu_);
  return path_;
}

}  // namespace tolvane::tracing
