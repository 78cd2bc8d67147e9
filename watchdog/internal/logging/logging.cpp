/*
 * Creates the log folder and installs a default logger that passes each record to a text handler
 * and a JSON handler. ConfigDefaultLog runs in a fixed order: folder, rotating writers, logger,
 * and last the check of the folder's permissions, so that its warning lands in the new logs.
 */
#include "internal/logging/logging.h"

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

#include "base/safe_file.h"
#include "logging/context_handler.h"
#include "slog/rotating_file.h"

namespace watchdog::logging {

namespace slog = tolvane::slog;

tolvane::Status ConfigDefaultLog(const std::filesystem::path& logDirectory) {
  if (::mkdir(logDirectory.c_str(), 0775) != 0 && errno != EEXIST && errno != ENOTEMPTY) {
    // Saved first, because building the message below may change errno.
    int code = errno;
    return tolvane::fail(
        tolvane::Error(tolvane::ErrorKind::Io, "mkdir " + logDirectory.string() + ": " + std::strerror(code))
            .with_os_code(code));
  }
  auto writer = [&](const char* name) {
    slog::RotateOptions o;
    o.path = (logDirectory / name).lexically_normal();
    // Widened to 64 bits before multiplying: 10 * 1024 * 1024 = 10,485,760 bytes.
    o.max_bytes = std::int64_t(LogSize) * 1024 * 1024;
    o.max_backups = LogBackups;
    o.max_age = std::chrono::hours(24 * LogMaxAge);
    return std::make_shared<slog::RotatingFileWriter>(o);
  };
  configureLogging(writer("watchdog.log"), writer("watchdog_debug.log"));
  // The writers refuse links and other planted files, but a user who may write to the folder can still
  // delete or replace the logs: worth an administrator's look.
  if (auto folder = tolvane::open_safe_folder(logDirectory); folder && folder->open_to_others) {
    slog::warn(nullptr, "the log folder can be written by other users",
               {slog::str("path", logDirectory.string())});
  }
  return {};
}

void configureLogging(std::shared_ptr<slog::Writer> simpleWriter,
                      std::shared_ptr<slog::Writer> advancedWriter, slog::Clock clock, slog::Zone zone) {
  std::vector<slog::HandlerPtr> handlers;
  handlers.reserve(2);
  // A null writer simply leaves its handler out. The process id is attached to the JSON handler
  // alone, so the text log does not show it.
  if (advancedWriter) {
    auto json = std::make_shared<slog::JsonHandler>(advancedWriter, slog::Level::Debug, true, zone);
    handlers.push_back(json->with_attrs({slog::i64("pid", std::int64_t(::getpid()))}));
  }
  if (simpleWriter) {
    handlers.push_back(std::make_shared<slog::TextHandler>(simpleWriter, slog::Level::Info, zone));
  }
  // The context handler wraps the fan-out rather than one branch, so it sits in front of both
  // logs.
  auto chain = NewContextHandler(std::make_shared<slog::FanoutHandler>(std::move(handlers)));
  slog::set_default(std::make_shared<slog::Logger>(chain, std::move(clock)));
}

}  // namespace watchdog::logging
