#pragma once
// A structured logging facility: records with a level, a target (module path), a message, fields, the
// source location, the logging thread and the enclosing spans; filters with per-target directives;
// pluggable outputs. Programs install their outputs once; every thread then logs through the macros.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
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

// Parses "error", "WARN", "Info", ... (any letter case); "off" is not a Level and is refused here.
Result<Level> parse_level(std::string_view text);

// One filter directive: an optional target, optional span conditions and a level (or off).
//   directive := level | target | target "=" level | target? "[" span? ("{" fields "}")? "]" ("=" level)?
//   fields    := field ("," field)*   field := name ("=" value)?
// The field list ends at the "}" that is followed by the "]" ending the directive, so a value may hold
// brackets and braces, but no comma. A target alone allows every level for it. A directive with
// conditions matches only records inside a span that has the name (when given) and carries every named
// field (with that value, when given).
struct Directive {
  std::string target;              // empty: every target
  std::string span;                // empty: any span (or none, when there are no fields either)
  std::vector<Field> span_fields;  // names, and the value to match when it is non-empty
  std::optional<Level> level;      // nullopt: off
  bool has_conditions() const { return !span.empty() || !span_fields.empty(); }
};

// Directives, comma-separated (a comma inside a span condition belongs to it). A directive replaces an
// earlier one with the same target, span name and field names (the level does not count). A record is
// kept when its level is at or above the level of the most specific matching directive: a longer target
// beats a shorter one, which beats none; at equal targets a directive with span conditions beats one
// without. No matching directive: ERROR only.
class Filter {
 public:
  static Result<Filter> parse(std::string_view directives);  // error on a malformed directive
  Status add(std::string_view directive);
  bool enabled(Level level, std::string_view target) const;
  // The most verbose level any directive allows (used to skip formatting early).
  Level max_level() const;

  // The exact decision for a record, taking its spans into account. enabled(level, target) above is the
  // quick answer before a record exists: it answers true when a span condition might allow the record.
  bool enabled(const Record& record) const;
  // Whether any directive allows anything at all (max_level() says Error also when everything is off).
  bool allows_any() const;
  const std::vector<Directive>& directives() const { return directives_; }

 private:
  void insert(Directive directive);
  std::vector<Directive> directives_;
};

class Output {
 public:
  virtual ~Output() = default;
  virtual bool enabled(Level level, std::string_view target) const = 0;
  virtual void write(const Record& record) = 0;
  // The most verbose level this output may ever write (0 = none, 1 = ERROR ... 5 = TRACE); records
  // above it are dropped before enabled() is asked. The default keeps every level possible.
  virtual int max_verbosity() const { return 5; }
};

// Installs the process-wide outputs; an error when outputs are installed already.
Status install(std::vector<std::shared_ptr<Output>> outputs);

// Names the calling thread in records ("main", "grpc-runtime-worker", ...). The thread that initialises
// the program's statics (the main thread) is named "main" and numbered 1 from the start.
void set_thread_name(std::string name);
// The calling thread's number as records show it.
uint64_t current_thread_id();

// Where record timestamps come from (tests pin them); nullptr restores the system clock.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void set_clock(Clock clock);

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

// For tests: an observer sees every record logged while it is added (whatever outputs are installed and
// whatever their filters say), from every thread, on the thread that logs it. test::LogCapture
// (platform/testing) is built on it.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void observe(const Record& record) = 0;
};
void add_observer(std::shared_ptr<Observer> observer);
// A record being logged at that moment may still reach the observer, which is kept alive for it.
void remove_observer(const Observer* observer);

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
