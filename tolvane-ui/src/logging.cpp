/*
 * Turns log records into text and sends them to two places, standard output and a rolling file,
 * each behind a filter of its own. init_logging drives the set-up: build_logging makes the
 * filters, the folder and the file, tracing::install puts the outputs in place, and
 * report_log_folder runs last so that its warning goes through them. From then on a record that
 * passes an output's filter is laid out by format_record and handed to that output's writer as one
 * string. Messages from the page join the same path through log_frontend.
 */
#include "src/logging.h"

#include <cerrno>
#include <system_error>

#include <unistd.h>

#include <fmt/format.h>

#include "base/civil_time.h"
#include "base/safe_file.h"
#include "base/strings.h"
#include "windows/known_folders.h"
#include "windows/user_names.h"

namespace tolvane::lib {

namespace fs = std::filesystem;
using tracing::Level;

Result<tracing::Filter> build_filter(const EnvVar& variable) {
  tracing::Filter filter;
  // An unreadable value is an error, not a reason to fall back to the defaults, so build_logging
  // and init_logging fail with it.
  if (variable.state == EnvVar::State::NotUnicode)
    return fail(ErrorKind::InvalidInput, fmt::format("{} is not valid unicode", kFilterVariable));
  if (variable.is_set() && !variable.value.empty()) {
    ASSIGN_OR_RETURN(filter, tracing::Filter::parse(variable.value));
  }
  // Added after the variable's own directives, so these two win for their targets: with "trace" in
  // the variable the general level still ends as info, while a directive for another target stays.
  TRY(filter.add("info"));
  TRY(filter.add(std::string("tolvane_ui") + "=DEBUG"));
  return filter;
}

Result<tracing::Filter> build_filter() {
  return build_filter(env_var(kFilterVariable));
}

bool stdout_colours(const EnvVar& no_color) {
  // Only emptiness counts, not the value: NO_COLOR=0 turns colours off as well.
  auto text = no_color.text();
  return !(text && !text->empty());
}

namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    case Level::Trace:
      return "\x1b[35m";
  }
  return "";
}

std::string_view level_bold_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[1;31m";
    case Level::Warn:
      return "\x1b[1;33m";
    case Level::Info:
      return "\x1b[1;32m";
    case Level::Debug:
      return "\x1b[1;34m";
    case Level::Trace:
      return "\x1b[1;35m";
  }
  return "";
}

void append_styled(std::string& out, bool colours, std::string_view style, std::string_view text) {
  if (!colours) {
    out += text;
    return;
  }
  // Each piece carries its own reset, so a style never runs on into the text after it.
  out += style;
  out += text;
  out += kReset;
}

void append_fields(std::string& out, const std::vector<tracing::Field>& fields) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fields[i].first;
    out += ": ";
    out += fields[i].second;
  }
}

}  // namespace

// With the markup left out, a record reads: time, level, "target: message, key: value"; next line
// "at file:line on name ThreadId(n)"; then "in target::span with key: value" for each span.
std::string format_record(const tracing::Record& r, bool colours) {
  std::string out = "  ";
  append_styled(out, colours, kDim, format_time("%Y-%m-%dT%H:%M:%E6SZ", r.time));
  out += ' ';
  // Padded on the left to five characters, so that targets line up under levels of four and five
  // letters.
  append_styled(out, colours, level_colour(r.level), fmt::format("{:>5}", tracing::to_string(r.level)));
  out += ' ';
  append_styled(out, colours, level_bold_colour(r.level), r.target + ":");
  out += ' ';
  append_styled(out, colours, level_colour(r.level), r.message);
  if (!r.fields.empty()) {
    // A record with fields but no message must not begin with a comma.
    if (!r.message.empty()) out += ", ";
    append_fields(out, r.fields);
  }
  out += "\n    ";
  append_styled(out, colours, kDim, "at");
  // The file pointer may be null, which the formatter must not be given as text.
  out += fmt::format(" {}:{} ", r.file ? r.file : "", r.line);
  append_styled(out, colours, kDim, "on");
  out += ' ';
  if (!r.thread_name.empty()) {
    out += r.thread_name;
    out += ' ';
  }
  out += fmt::format("ThreadId({})\n", r.thread_id);
  for (const auto& span : r.spans) {
    out += "    ";
    append_styled(out, colours, kDim, "in");
    out += fmt::format(" {}::{}", span.target, span.name);
    if (!span.fields.empty()) {
      out += " with ";
      append_fields(out, span.fields);
    }
    out += '\n';
  }
  out += '\n';
  return out;
}

FormattedOutput::FormattedOutput(tracing::Filter filter, bool colours, Writer writer)
    : filter_(std::move(filter)), colours_(colours), writer_(std::move(writer)) {}

bool FormattedOutput::enabled(Level level, std::string_view target) const {
  return filter_.enabled(level, target);
}

void FormattedOutput::write(const tracing::Record& record) {
  // Judges the whole record, where enabled() has only the level and target to go by; a rejected
  // record is never formatted.
  if (!filter_.enabled(record)) return;
  writer_(format_record(record, colours_));
}

int FormattedOutput::max_verbosity() const {
  return filter_.allows_any() ? static_cast<int>(filter_.max_level()) : 0;
}

std::string log_file_prefix(const Result<std::string>& logon_name) {
  return fmt::format("tolvane-ui_{}.log", logon_name ? *logon_name : std::string("Unknown"));
}

fs::path log_folder(const fs::path& profile) {
  return profile / "AppData" / "Local" / "com.velmora.tolvane-ui" / "Logs";
}

namespace {

// Standard output, one whole record per call; errors are dropped.
void write_stdout(std::string_view text) {
  // Allocated once and never freed, so a thread that still logs while the process ends finds a
  // live mutex. The lock keeps records of different threads from mixing.
  static std::mutex* mu = new std::mutex;
  std::lock_guard lock(*mu);
  (void)write_all(STDOUT_FILENO, text);
}

}  // namespace

Result<Logging> build_logging(const LoggingDeps& deps) {
  // Parsed twice because each output takes its filter by move. This comes before any folder is
  // made, so a bad variable leaves nothing on disk.
  ASSIGN_OR_RETURN(tracing::Filter first, build_filter());
  ASSIGN_OR_RETURN(tracing::Filter second, build_filter());

  // A failed name lookup only changes the file name to "Unknown"; a failed profile lookup below
  // ends the set-up.
  auto logon = deps.logon_name ? deps.logon_name() : win::user_name();
  std::string prefix = log_file_prefix(logon);

  auto profile =
      deps.profile_folder ? deps.profile_folder() : win::known_folder_path(win::KnownFolder::Profile);
  // An empty profile would make the log path relative to the working directory.
  if (!profile || profile->empty()) return fail(ErrorKind::NotFound, "Could not find home directory");

  fs::path folder = log_folder(*profile);
  std::error_code ec;
  // A folder that already exists is not an error here.
  fs::create_directories(folder, ec);
  if (ec) return fail(Error(ErrorKind::Io, ec.message()).with_os_code(ec.value()));

  ASSIGN_OR_RETURN(auto file, tracing::RollingFileWriter::create(folder, prefix, kMaxLogFiles, deps.clock));

  Logging logging;
  logging.file = file;
  logging.stdout_output = std::make_shared<FormattedOutput>(
      std::move(first), stdout_colours(env_var("NO_COLOR")),
      deps.stdout_writer ? deps.stdout_writer : FormattedOutput::Writer(write_stdout));
  // The lambda shares ownership of the file, which therefore outlives the Logging value that
  // init_logging drops on return. Failed writes are ignored, and colour codes are kept out of the
  // file.
  logging.file_output = std::make_shared<FormattedOutput>(
      std::move(second), false, [file](std::string_view text) { (void)file->write(text); });
  return logging;
}

void report_log_folder(const Logging& logging) {
  if (!logging.file || !logging.file->folder_open_to_others()) return;
  TLOG_WARN(kLibTarget, "The log folder {} can be written by other users",
            quoted_debug(logging.file->current_path().parent_path().string()));
}

Status init_logging(const LoggingDeps& deps) {
  ASSIGN_OR_RETURN(Logging logging, build_logging(deps));
  TRY(tracing::install({logging.stdout_output, logging.file_output}));
  report_log_folder(logging);
  return {};
}

void log_frontend(std::string_view level, std::string_view message) {
  Level record_level = Level::Info;
  if (level == "error")
    record_level = Level::Error;
  else if (level == "warn")
    record_level = Level::Warn;
  else if (level == "debug")
    record_level = Level::Debug;
  // Asked first so that a disabled level costs no formatting. The location recorded is this
  // call's, not the page's.
  if (!tracing::enabled(record_level, kLibTarget)) return;
  tracing::emit(record_level, kLibTarget, fmt::format("[FRONTEND] {}", message), {}, __FILE__, __LINE__);
}

}  // namespace tolvane::lib
