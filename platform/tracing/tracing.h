#pragma once
// A structured logging facility: records with a level, a target (module path), a message, fields, the
// source location, the logging thread and the enclosing spans; filters with per-target directives;
// pluggable outputs. Programs install their outputs once; every thread then logs through the macros.
//
// THIS HEADER IS THE CONTRACT other components code against. The implementation may add members and
// helpers but keeps these names and meanings.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"

namespace tolvane::tracing {

enum class Level { Error = 1, Warn, Info, Debug, Trace };  // most to least severe
const char* to_string(Level level);                        // "ERROR", "WARN", "INFO", "DEBUG", "TRACE"

using Field = std::pair<std::string, std::string>;  // name, value as text

struct SpanInfo {
  std::string target;
  std::string name;
  Level level = Level::Info;
  std::vector<Field> fields;
};

struct Record {
  std::chrono::system_clock::time_point time;
  Level level = Level::Info;
  std::string target;
  std::string message;
  std::vector<Field> fields;
  const char* file = "";
  int line = 0;
  std::string thread_name;      // empty when the thread has none
  uint64_t thread_id = 0;       // small sequential number per thread, as "ThreadId(n)"
  std::vector<SpanInfo> spans;  // enclosing spans, innermost first
};

// Filter directives: "level" or "target=level", comma-separated; later directives for the same target
// replace earlier ones; the most specific (longest) matching target decides.
class Filter {
 public:
  static Result<Filter> parse(std::string_view directives);  // error on a malformed directive
  Status add(std::string_view directive);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive allows (used to skip formatting early).
  Level max_level() const;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
};

// Installs the process-wide outputs; an error when outputs are installed already.
Status install(std::vector<std::shared_ptr<Output>> outputs);

// Names the calling thread in records ("main", "grpc-runtime-worker", ...).
void set_thread_name(std::string name);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields,
          const char* file, int line);

// An entered span: records logged on this thread while it lives carry it. RAII.
class Span {
 public:
  Span(Level level, std::string target, std::string name, std::vector<Field> fields = {});
  ~Span();
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
};

// For tests: collects every record logged while it lives (regardless of installed outputs and filters),
// from every thread. Several may live at once; each sees every record.
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  std::vector<Record> records() const;
  // Only the records whose target begins with `target_prefix`.
  std::vector<Record> records(std::string_view target_prefix) const;
  // "LEVEL target: message" per record, for compact assertions.
  std::vector<std::string> lines() const;
  void clear();
  // Waits (real time) until a record with this exact message has been seen; false on the limit.
  bool wait_for(std::string_view message, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
};

}  // namespace tolvane::tracing

// TLOG(level, target, fmt-format, args...): the record's target is the module path, e.g.
// "tolvane_ui_lib::connection::conn".
#define TLOG(level, target, ...)                                                                   \
  do {                                                                                             \
    if (::tolvane::tracing::enabled(level, target))                                                \
      ::tolvane::tracing::emit(level, target, ::fmt::format(__VA_ARGS__), {}, __FILE__, __LINE__); \
  } while (0)
#define TLOG_ERROR(target, ...) TLOG(::tolvane::tracing::Level::Error, target, __VA_ARGS__)
#define TLOG_WARN(target, ...) TLOG(::tolvane::tracing::Level::Warn, target, __VA_ARGS__)
#define TLOG_INFO(target, ...) TLOG(::tolvane::tracing::Level::Info, target, __VA_ARGS__)
#define TLOG_DEBUG(target, ...) TLOG(::tolvane::tracing::Level::Debug, target, __VA_ARGS__)
#define TLOG_TRACE(target, ...) TLOG(::tolvane::tracing::Level::Trace, target, __VA_ARGS__)
