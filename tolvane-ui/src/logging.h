#pragma once
// The tray program's logger: two outputs, standard output and a daily-rolling file in the user's profile,
// each with its own filter built from TOLVANE_LOG, then INFO for everything, then DEBUG for the program's
// own modules (a later directive for the same target replaces an earlier one).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/env.h"
#include "base/error.h"
#include "src/log_target.h"
#include "tracing/rolling_file.h"
#include "tracing/tracing.h"

namespace tolvane::lib {

inline constexpr std::string_view kFilterVariable = "TOLVANE_LOG";
inline constexpr size_t kMaxLogFiles = 28;

// One output's filter from the filter variable's value (unset or empty: no directives of its own).
Result<tracing::Filter> build_filter(const EnvVar& variable);
// The same, reading TOLVANE_LOG now.
Result<tracing::Filter> build_filter();

// Whether standard output gets ANSI colours: unless NO_COLOR holds a non-empty value (text that is not
// valid UTF-8 counts as unset).
bool stdout_colours(const EnvVar& no_color);

// A record in the program's layout: a header line, the location and thread line, one line per enclosing
// span (innermost first) and an empty line.
std::string format_record(const tracing::Record& record, bool colours);

// An output: a filter, the layout with or without colours, and where the text goes.
class FormattedOutput : public tracing::Output {
 public:
  using Writer = std::function<void(std::string_view)>;
  FormattedOutput(tracing::Filter filter, bool colours, Writer writer);
  bool enabled(tracing::Level level, std::string_view target) const override;
  void write(const tracing::Record& record) override;
  int max_verbosity() const override;
  bool colours() const { return colours_; }

 private:
  tracing::Filter filter_;
  bool colours_;
  Writer writer_;
};

// "tolvane-ui_<logon name>.log", with "Unknown" when the name could not be read.
std::string log_file_prefix(const Result<std::string>& logon_name);
// <profile>/AppData/Local/com.velmora.tolvane-ui/Logs
std::filesystem::path log_folder(const std::filesystem::path& profile);

// What the logger is built from; each member left empty takes the platform's own.
struct LoggingDeps {
  std::function<Result<std::string>()> logon_name;
  std::function<Result<std::string>()> profile_folder;
  tracing::RollingFileWriter::Clock clock;
  FormattedOutput::Writer stdout_writer;
};

struct Logging {
  std::shared_ptr<FormattedOutput> stdout_output;
  std::shared_ptr<FormattedOutput> file_output;
  std::shared_ptr<tracing::RollingFileWriter> file;
};

// Builds both outputs (filters, log folder, today's file) without installing them.
Result<Logging> build_logging(const LoggingDeps& deps = {});

// A WARN under the library's target when others may write to the log folder: they could swap today's
// file for something else. Nothing otherwise.
void report_log_folder(const Logging& logging);

// Builds the outputs, installs them as the process-wide logger and reports a log folder others may write
// to.
Status init_logging(const LoggingDeps& deps = {});

// A record from the page: "[FRONTEND] " + message under the library's target, at ERROR for "error", WARN
// for "warn", DEBUG for "debug" and INFO for every other level text.
void log_frontend(std::string_view level, std::string_view message);

}  // namespace tolvane::lib
