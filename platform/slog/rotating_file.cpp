#include "slog/rotating_file.h"

#include <algorithm>
#include <cerrno>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/civil_time.h"
#include "base/safe_file.h"
#include "runtime/runtime.h"

namespace tolvane::slog {

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

// The time in an old file's name, in UTC: "2006-01-02T15-04-05.000".
constexpr std::string_view kBackupTime = "%Y-%m-%dT%H-%M-%E3S";

std::string stem_prefix(const fs::path& path) {
  return path.stem().string() + "-";
}

}  // namespace

fs::path backup_name(const fs::path& path, TimePoint t) {
  return path.parent_path() / (stem_prefix(path) + format_time(kBackupTime, t) + path.extension().string());
}

std::optional<TimePoint> time_from_name(const std::string& filename, const fs::path& path) {
  std::string prefix = stem_prefix(path);
  std::string ext = path.extension().string();
  if (filename.size() < prefix.size() + ext.size()) return std::nullopt;
  if (filename.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (filename.compare(filename.size() - ext.size(), ext.size(), ext) != 0) return std::nullopt;
  return parse_time(kBackupTime, std::string_view(filename).substr(
                                     prefix.size(), filename.size() - prefix.size() - ext.size()));
}

// The clean-up passes of one writer: one task per pass, each after the one before it, and none started
// while another has yet to begin (it will see the latest folder too).
struct RotatingFileWriter::Cleanup {
  explicit Cleanup(const RotateOptions& o) : options(o) {}
  void pass();

  const RotateOptions options;
  std::mutex mutex;  // guards what follows; held for one copy
  std::shared_ptr<const UniqueFd> folder;
  bool pending = false;
  rt::JoinHandle<void> last;
};

RotatingFileWriter::RotatingFileWriter(RotateOptions options)
    : options_(std::move(options)), cleanup_(std::make_shared<Cleanup>(options_)) {}

// The clean-up tasks keep what they need: nothing waits for them here.
RotatingFileWriter::~RotatingFileWriter() = default;

void RotatingFileWriter::close_file() {
  file_.reset();
}

namespace {

fs::path folder_of(const fs::path& path) {
  return path.parent_path().empty() ? fs::path(".") : path.parent_path();
}

}  // namespace

Status RotatingFileWriter::write(std::string_view line) {
  std::lock_guard lock(mutex_);
  auto len = static_cast<std::int64_t>(line.size());
  if (len > options_.max_bytes) {
    return fail(fmt::format("write length {} exceeds maximum file size {}", len, options_.max_bytes));
  }
  if (!file_) TRY(open_existing_or_new(line.size()));
  if (size_ + len > options_.max_bytes) TRY(rotate());
  TRY(write_all(file_.get(), line, "write " + options_.path.string()));
  size_ += len;
  return {};
}

Status RotatingFileWriter::open_folder() {
  if (folder_) return {};
  const fs::path folder = folder_of(options_.path);
  auto opened = open_safe_folder(folder);
  if (!opened && opened.error().os_code() == ENOENT) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail("can't make directories for new logfile: " + ec.message());
    opened = open_safe_folder(folder);
  }
  ASSIGN_OR_RETURN(SafeFolder held, std::move(opened));
  folder_ = std::make_shared<const UniqueFd>(std::move(held.fd));
  return {};
}

Status RotatingFileWriter::open_existing_or_new(std::size_t write_len) {
  TRY(open_folder());
  schedule_cleanup();
  auto opened =
      open_safe_file_in(folder_->get(), options_.path.filename().string(), {.create = false, .append = true});
  if (!opened) {
    if (opened.error().os_code() == ENOENT) return open_new();
    return fail(std::move(opened).error());
  }
  struct stat st {};
  if (::fstat(opened->get(), &st) != 0) return fail(Error::from_errno(errno, "error getting log file info"));
  // The first write rotates when it would bring the file to the limit.
  if (st.st_size + std::int64_t(write_len) >= options_.max_bytes) return rotate();
  file_ = std::move(*opened);
  size_ = st.st_size;
  return {};
}

Status RotatingFileWriter::open_new() {
  TRY(open_folder());
  const int dir = folder_->get();
  const std::string name = options_.path.filename().string();
  mode_t mode = 0600;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a log file of ours is moved aside; anything else planted under its name is left alone.
    if (!S_ISREG(st.st_mode))
      return fail(ErrorKind::InvalidData, options_.path.string() + " is not a regular file");
    mode = st.st_mode & 07777;
    auto old = backup_name(options_.path, options_.clock()).filename().string();
    if (::renameat(dir, name.c_str(), dir, old.c_str()) != 0) {
      return fail(Error::from_errno(errno, "can't rename log file"));
    }
  }
  // A name that reappears between the rename and here is somebody else's: not opened.
  ASSIGN_OR_RETURN(
      file_, open_safe_file_in(dir, name, {.create = true, .exclusive = true, .append = true, .mode = mode}));
  size_ = 0;
  return {};
}

Status RotatingFileWriter::rotate() {
  close_file();
  TRY(open_new());
  schedule_cleanup();
  return {};
}

void RotatingFileWriter::schedule_cleanup() {
  std::lock_guard lock(cleanup_->mutex);
  cleanup_->folder = folder_;
  if (cleanup_->pending) return;
  cleanup_->pending = true;
  auto previous = std::move(cleanup_->last);
  cleanup_->last = rt::Runtime::current().spawn([state = cleanup_, previous = std::move(previous)]() mutable {
    if (previous.valid()) (void)previous.join();
    state->pass();
  });
}

void RotatingFileWriter::wait_for_cleanup() {
  rt::JoinHandle<void> last;
  {
    std::lock_guard lock(cleanup_->mutex);
    last = cleanup_->last;
  }
  // Each pass waits for the one before: the last one's end is the end of all.
  if (last.valid()) (void)last.join();
}

void RotatingFileWriter::Cleanup::pass() {
  std::shared_ptr<const UniqueFd> folder;
  {
    std::lock_guard lock(mutex);
    pending = false;
    folder = this->folder;
  }
  if (!folder) return;
  struct Old {
    std::string name;
    TimePoint time;
  };
  std::vector<Old> files;
  // A folder that cannot be read, or not to its end, prunes what was read of it.
  (void)for_each_entry(folder->get(), [&](const dirent& e) {
    struct stat st {};
    if (::fstatat(folder->get(), e.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return true;
    if (auto t = time_from_name(e.d_name, options.path)) files.push_back({e.d_name, *t});
    return true;
  });
  std::sort(files.begin(), files.end(), [](const Old& a, const Old& b) { return a.time > b.time; });
  std::vector<Old> remaining;
  for (size_t i = 0; i < files.size(); ++i) {
    if (options.max_backups > 0 && i >= size_t(options.max_backups)) {
      ::unlinkat(folder->get(), files[i].name.c_str(), 0);
    } else {
      remaining.push_back(files[i]);
    }
  }
  if (options.max_age.count() > 0) {
    auto cutoff = options.clock() - options.max_age;
    for (const auto& f : remaining) {
      if (f.time < cutoff) ::unlinkat(folder->get(), f.name.c_str(), 0);
    }
  }
}

}  // namespace tolvane::slog
