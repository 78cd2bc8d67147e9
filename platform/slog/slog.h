#pragma once
// A structured logger: records with a time, a level, a message, a call site and typed key/value
// attributes, handed to a chain of handlers with the caller's context. The text and JSON line handlers
// write one line per record (the watchdog's two log files' forms); the fan-out handler feeds several
// handlers from one logger.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "runtime/context.h"

namespace tolvane::slog {

using rt::ContextPtr;

enum class Level : int { Debug = -4, Info = 0, Warn = 4, Error = 8 };
const char* level_name(Level level);

using TimePoint = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;
using Clock = std::function<TimePoint()>;
// The offset from UTC of the local zone at a moment.
using Zone = std::function<std::chrono::seconds(TimePoint)>;

Clock system_clock();
Zone local_zone();
Zone fixed_zone(std::chrono::seconds offset);

struct ErrorText {
  std::string text;
};
struct Bytes {
  std::string data;
};
using Value = std::variant<std::string, std::int64_t, std::uint64_t, bool, ErrorText, Bytes, TimePoint>;

struct Attr {
  std::string key;
  Value value;
};

inline Attr str(std::string key, std::string v) {
  return {std::move(key), Value(std::move(v))};
}
inline Attr i64(std::string key, std::int64_t v) {
  return {std::move(key), Value(v)};
}
inline Attr u64(std::string key, std::uint64_t v) {
  return {std::move(key), Value(v)};
}
inline Attr boolean(std::string key, bool v) {
  return {std::move(key), Value(v)};
}
inline Attr err(std::string key, const Error& e) {
  return {std::move(key), Value(ErrorText{e.chain()})};
}
inline Attr bytes(std::string key, std::string v) {
  return {std::move(key), Value(Bytes{std::move(v)})};
}
inline Attr time(std::string key, TimePoint v) {
  return {std::move(key), Value(v)};
}

struct Source {
  std::string function;
  std::string file;
  int line = 0;
};

struct Record {
  TimePoint time;
  Level level = Level::Info;
  std::string message;
  std::optional<Source> source;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool enabled(const ContextPtr& ctx, Level level) const = 0;
  virtual Status handle(const ContextPtr& ctx, const Record& record) = 0;
  virtual std::shared_ptr<Handler> with_attrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<Handler> with_group(std::string name) const = 0;
};
using HandlerPtr = std::shared_ptr<Handler>;

// Where a line handler puts its lines: one call per whole line.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status write(std::string_view line) = 0;
};

// "2006-01-02T15:04:05.000Z07:00", milliseconds truncated.
std::string format_time_millis(TimePoint t, std::chrono::seconds offset);
// RFC 3339 with nanoseconds, trailing zeros of the fraction dropped.
std::string format_time_nano(TimePoint t, std::chrono::seconds offset);
// The text form of a key or text value: bare, or quoted with C-style escapes when it needs quotes.
bool text_needs_quoting(std::string_view s);
std::string quote(std::string_view s);
std::string json_escape(std::string_view s);  // with the surrounding double quotes

// What the line handlers share: the writer, the threshold, the zone, the preset attributes (formatted
// once, when set) and the lock under which a whole line goes to the writer, which a derived handler shares.
class LineHandler : public Handler {
 public:
  bool enabled(const ContextPtr& ctx, Level level) const override;
  HandlerPtr with_attrs(std::vector<Attr> attrs) const override;
  HandlerPtr with_group(std::string name) const override;

 protected:
  LineHandler(std::shared_ptr<Writer> writer, Level threshold, Zone zone);
  virtual std::shared_ptr<LineHandler> clone() const = 0;
  // One attribute in the line's form, with its separator in front.
  virtual void append_attr(std::string& line, const Attr& attr, std::chrono::seconds offset) const = 0;
  Status write_line(const std::string& line) const;

  std::shared_ptr<Writer> writer_;
  Level threshold_;
  Zone zone_;
  std::string preformatted_;
  std::shared_ptr<std::mutex> mutex_;
};

// Text lines: time=... level=... msg=... key=value ...
class TextHandler : public LineHandler {
 public:
  TextHandler(std::shared_ptr<Writer> writer, Level threshold, Zone zone = local_zone());
  Status handle(const ContextPtr& ctx, const Record& record) override;

 private:
  std::shared_ptr<LineHandler> clone() const override;
  void append_attr(std::string& line, const Attr& attr, std::chrono::seconds offset) const override;
};

// JSON lines: {"time":..,"level":..,"source":{..},"msg":..,<preset>,<attrs>}
class JsonHandler : public LineHandler {
 public:
  JsonHandler(std::shared_ptr<Writer> writer, Level threshold, bool add_source, Zone zone = local_zone());
  Status handle(const ContextPtr& ctx, const Record& record) override;

 private:
  std::shared_ptr<LineHandler> clone() const override;
  void append_attr(std::string& line, const Attr& attr, std::chrono::seconds offset) const override;
  bool add_source_;
};

// Hands each record to every handler that is enabled for it; one failing (or throwing) handler does not
// keep the next from being called.
class FanoutHandler : public Handler {
 public:
  explicit FanoutHandler(std::vector<HandlerPtr> handlers);
  bool enabled(const ContextPtr& ctx, Level level) const override;
  Status handle(const ContextPtr& ctx, const Record& record) override;
  HandlerPtr with_attrs(std::vector<Attr> attrs) const override;
  HandlerPtr with_group(std::string name) const override;

 private:
  std::vector<HandlerPtr> handlers_;
};

class Logger {
 public:
  explicit Logger(HandlerPtr handler, Clock clock = system_clock());
  const HandlerPtr& handler() const { return handler_; }
  // The level check comes first: a record below the threshold is never built. Errors of the handler
  // are dropped.
  void log(const ContextPtr& ctx, Level level, std::string_view message, std::vector<Attr> attrs,
           std::optional<std::source_location> site);
  void log_attrs(const ContextPtr& ctx, Level level, std::string_view message, std::vector<Attr> attrs,
                 std::source_location site = std::source_location::current());

 private:
  HandlerPtr handler_;
  Clock clock_;
};

// The process-wide default logger. Until one is installed it is the initial logger, which writes to
// standard error; installing one also routes plain lines into it.
std::shared_ptr<Logger> default_logger();
void set_default(std::shared_ptr<Logger> logger);

// Log through the default logger; a null context stands for the background context.
void debug(const ContextPtr& ctx, std::string_view message, std::vector<Attr> attrs = {},
           std::source_location site = std::source_location::current());
void info(const ContextPtr& ctx, std::string_view message, std::vector<Attr> attrs = {},
          std::source_location site = std::source_location::current());
void warn(const ContextPtr& ctx, std::string_view message, std::vector<Attr> attrs = {},
          std::source_location site = std::source_location::current());
void error(const ContextPtr& ctx, std::string_view message, std::vector<Attr> attrs = {},
           std::source_location site = std::source_location::current());
void log_attrs(const ContextPtr& ctx, Level level, std::string_view message, std::vector<Attr> attrs,
               std::source_location site = std::source_location::current());

// The plain line logger: before a default logger is installed, the line goes to standard error behind
// the local date and time; afterwards it becomes an INFO record without call site.
void printf_line(std::string_view line);

}  // namespace tolvane::slog
