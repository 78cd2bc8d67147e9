/*
 * Turns log calls into lines and sends them to writers or to standard error. A Logger asks its
 * handler whether the level is wanted, builds a record with the time and call site, and hands it
 * on. The text and JSON handlers format the whole line first and then write it under a mutex that
 * their clones share, while the fan-out handler passes the record to several others. Attributes
 * set in advance are formatted once and pasted into later lines. The free functions use a
 * process-wide default logger, which writes to standard error until set_default() replaces it.
 */
#include "slog/slog.h"

#include <unicode/uchar.h>

#include <atomic>
#include <exception>

#include <fmt/format.h>
#include <unistd.h>

#include "base/civil_time.h"
#include "base/utf8.h"

namespace tolvane::slog {

namespace {

using namespace std::chrono;

// The character at s[i]: its code point and length, or {-1, 1} for a byte that begins no valid sequence.
std::pair<char32_t, size_t> decode(std::string_view s, size_t i) {
  // The length of 1 for a bad byte lets callers step over it and go on with the next.
  auto c = decode_utf8(s.substr(i));
  if (!c) return {char32_t(-1), 1};
  return {c->code_point, c->length};
}

// Letters, marks, numbers, punctuation and symbols count as printable, and so does the ASCII
// space. Other separators, such as U+00A0, do not, so quote() escapes them.
bool is_print(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  auto mask = U_GET_GC_MASK(static_cast<UChar32>(r));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool is_space(char32_t r) {
  // The range from tab to carriage return also takes in newline, vertical tab and form feed.
  if (r < 0x80) return r == ' ' || (r >= '\t' && r <= '\r');
  return r == 0x85 || r == 0xA0 || u_isUWhiteSpace(static_cast<UChar32>(r));
}

// Printable ASCII except the two characters JSON escapes.
bool json_safe(unsigned char b) {
  return b >= 0x20 && b < 0x80 && b != '"' && b != '\\';
}

// The type held picks the form. Strings and error texts are quoted when they need it, bytes in
// every case; numbers, booleans and times go in bare.
void append_value_text(std::string& out, const Value& v, seconds offset) {
  struct Visitor {
    std::string& out;
    seconds offset;
    void operator()(const std::string& s) const { out += text_needs_quoting(s) ? quote(s) : s; }
    void operator()(std::int64_t n) const { out += std::to_string(n); }
    void operator()(std::uint64_t n) const { out += std::to_string(n); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(const ErrorText& e) const { (*this)(e.text); }
    void operator()(const Bytes& b) const { out += quote(b.data); }
    void operator()(TimePoint t) const { out += format_time_millis(t, offset); }
  };
  std::visit(Visitor{out, offset}, v);
}

std::string base64(std::string_view in) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap round for an input shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // Three bytes make 24 bits, cut into four groups of 6, each an index into the table.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += table[v >> 18], out += table[v >> 12 & 63], out += table[v >> 6 & 63], out += table[v & 63];
  }
  // One byte left: its 8 bits fill two characters, the second padded with zero bits. "M" (0x4D)
  // gives the indexes 19 and 16, so TQ==.
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += table[v >> 18], out += table[v >> 12 & 63], out += "==";
  } else if (i + 2 == in.size()) {
    // Two bytes left: 16 bits fill three characters, so "Ma" becomes TWE=.
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += table[v >> 18], out += table[v >> 12 & 63], out += table[v >> 6 & 63], out += '=';
  }
  return out;
}

// JSON has no type for bytes or times, so both become strings, the bytes in base64. Integers are
// written with all their digits, even beyond what a reader that uses doubles can hold exactly.
void append_value_json(std::string& out, const Value& v, seconds offset) {
  struct Visitor {
    std::string& out;
    seconds offset;
    void operator()(const std::string& s) const { out += json_escape(s); }
    void operator()(std::int64_t n) const { out += std::to_string(n); }
    void operator()(std::uint64_t n) const { out += std::to_string(n); }
    void operator()(bool b) const { out += b ? "true" : "false"; }
    void operator()(const ErrorText& e) const { out += json_escape(e.text); }
    void operator()(const Bytes& b) const { out += json_escape(base64(b.data)); }
    void operator()(TimePoint t) const { out += json_escape(format_time_nano(t, offset)); }
  };
  std::visit(Visitor{out, offset}, v);
}

// The leading space lets these pieces be joined straight after the message or one another; the
// preformatted text is made of them.
void append_text_attr(std::string& out, const Attr& a, seconds offset) {
  out += ' ';
  out += text_needs_quoting(a.key) ? quote(a.key) : a.key;
  out += '=';
  append_value_text(out, a.value, offset);
}

// The leading comma needs a member before it in the object; JsonHandler::handle() provides that
// with time, level and msg. Repeated keys are not merged.
void append_json_attr(std::string& out, const Attr& a, seconds offset) {
  out += ',';
  out += json_escape(a.key);
  out += ':';
  append_value_json(out, a.value, offset);
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  // Reached by a value that is none of the enumerators.
  return "INFO";
}

Clock system_clock() {
  return [] { return time_point_cast<nanoseconds>(std::chrono::system_clock::now()); };
}

// The offset is looked up for the time given, since a local zone can change its offset during the
// year.
Zone local_zone() {
  return [](TimePoint t) { return local_offset(t); };
}

Zone fixed_zone(seconds offset) {
  return [offset](TimePoint) { return offset; };
}

std::string format_time_millis(TimePoint t, seconds offset) {
  return format_time("%Y-%m-%dT%H:%M:%E3S%z", t, offset);
}

std::string format_time_nano(TimePoint t, seconds offset) {
  return format_time("%Y-%m-%dT%H:%M:%E*S%z", t, offset);
}

// Decides whether a key, message or value can stand bare in key=value text. Empty text needs
// quotes, or it would look missing; a space, an equals sign or a quote would blur where a field
// ends, and a newline would break the line.
bool text_needs_quoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      // A backslash alone does not force quotes, so that Windows paths stay bare.
      if (b != '\\' && (b == ' ' || b == '=' || !json_safe(b))) return true;
      ++i;
      continue;
    }
    auto [r, n] = decode(s, i);
    // U+FFFD is printable but forces quotes all the same, as does a byte that is not valid UTF-8.
    if (r == char32_t(-1) || r == 0xFFFD || is_space(r) || !is_print(r)) return true;
    i += n;
  }
  return false;
}

// Returns the text in double quotes, with escapes that keep it on one line. Printable characters,
// ASCII or not, are copied as they are.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = decode(s, i);
    if (r == char32_t(-1)) {
      // A bad byte is shown by its value and so is not lost: 0xFF becomes \xff.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += char(r);
    } else if (is_print(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += fmt::format("\\x{:02x}", unsigned(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", unsigned(r));
          } else {
            out += fmt::format("\\U{:08x}", unsigned(r));
          }
      }
    }
    i += n;
  }
  out += '"';
  return out;
}

std::string json_escape(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (json_safe(b) || b == 0x7F) {
        out += char(b);
      } else if (b == '\\' || b == '"') {
        out += '\\';
        out += char(b);
      } else if (b == '\n') {
        out += "\\n";
      } else if (b == '\r') {
        out += "\\r";
      } else if (b == '\t') {
        out += "\\t";
      } else {
        out += fmt::format("\\u00{:02x}", b);
      }
      ++i;
      continue;
    }
    auto [r, n] = decode(s, i);
    if (r == char32_t(-1)) {
      // JSON text must be valid Unicode, so each bad byte becomes a replacement character and its
      // value is lost.
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      // Both are valid in JSON, but older JavaScript takes them for line ends inside a string
      // literal.
      out += fmt::format("\\u{:04x}", unsigned(r));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
  return out;
}

// ---- line handlers

LineHandler::LineHandler(std::shared_ptr<Writer> writer, Level threshold, Zone zone)
    : writer_(std::move(writer)),
      threshold_(threshold),
      zone_(std::move(zone)),
      mutex_(std::make_shared<std::mutex>()) {}

bool LineHandler::enabled(const ContextPtr&, Level level) const {
  // Relies on the enumerators rising with severity.
  return int(level) >= int(threshold_);
}

// The clone starts with this handler's preformatted text, so repeated calls add up, while this
// handler itself stays unchanged and can go on being used.
HandlerPtr LineHandler::with_attrs(std::vector<Attr> attrs) const {
  auto h = clone();
  // Preset attributes are formatted once; their times use the zone of the moment they were set.
  seconds offset = zone_(time_point_cast<nanoseconds>(std::chrono::system_clock::now()));
  for (const auto& a : attrs)
    append_attr(h->preformatted_, a, offset);
  return h;
}

// The name is dropped: keys of later attributes get no prefix and no nested object.
HandlerPtr LineHandler::with_group(std::string) const {
  return clone();
}

// A handler and its clones share the writer and this mutex, so their lines do not mix. Handlers
// built separately on one writer have a mutex each, and then the writer must do its own locking.
Status LineHandler::write_line(const std::string& line) const {
  std::lock_guard lock(*mutex_);
  return writer_->write(line);
}

TextHandler::TextHandler(std::shared_ptr<Writer> writer, Level threshold, Zone zone)
    : LineHandler(std::move(writer), threshold, std::move(zone)) {}

// Builds a line such as level=WARN msg="disk full" dev=sda, with the time in front. Preset
// attributes come before those of the record. Formatting is done before write_line() takes the
// lock, so a slow record does not hold up other threads.
Status TextHandler::handle(const ContextPtr&, const Record& r) {
  seconds offset = zone_(r.time);
  std::string line = "time=" + format_time_millis(r.time, offset) + " level=" + level_name(r.level) + " msg=";
  line += text_needs_quoting(r.message) ? quote(r.message) : r.message;
  line += preformatted_;
  for (const auto& a : r.attrs)
    append_text_attr(line, a, offset);
  line += '\n';
  return write_line(line);
}

// Copies the pointers to the writer and the mutex, not what they point to; write_line() depends on
// that sharing.
std::shared_ptr<LineHandler> TextHandler::clone() const {
  return std::make_shared<TextHandler>(*this);
}

void TextHandler::append_attr(std::string& line, const Attr& attr, seconds offset) const {
  append_text_attr(line, attr, offset);
}

JsonHandler::JsonHandler(std::shared_ptr<Writer> writer, Level threshold, bool add_source, Zone zone)
    : LineHandler(std::move(writer), threshold, std::move(zone)), add_source_(add_source) {}

// Puts the object together by hand, which fixes the order of the members: time, level, source if
// wanted, msg, preset attributes, then those of the record. The final newline makes each record
// one line.
Status JsonHandler::handle(const ContextPtr&, const Record& r) {
  seconds offset = zone_(r.time);
  std::string line = "{\"time\":" + json_escape(format_time_nano(r.time, offset)) +
                     ",\"level\":" + json_escape(level_name(r.level));
  if (add_source_ && r.source) {
    std::string inner;
    auto member = [&](const char* key, std::string value) {
      // The text is still empty for the first member, so the comma goes before later ones.
      if (!inner.empty()) inner += ',';
      inner += json_escape(key) + ":" + value;
    };
    if (!r.source->function.empty()) member("function", json_escape(r.source->function));
    if (!r.source->file.empty()) member("file", json_escape(r.source->file));
    if (r.source->line != 0) member("line", std::to_string(r.source->line));
    // If function, file and line are all unset, this writes an empty object.
    line += ",\"source\":{" + inner + "}";
  }
  line += ",\"msg\":" + json_escape(r.message);
  line += preformatted_;
  for (const auto& a : r.attrs)
    append_json_attr(line, a, offset);
  line += "}\n";
  return write_line(line);
}

std::shared_ptr<LineHandler> JsonHandler::clone() const {
  return std::make_shared<JsonHandler>(*this);
}

void JsonHandler::append_attr(std::string& line, const Attr& attr, seconds offset) const {
  append_json_attr(line, attr, offset);
}

// ---- fan-out

FanoutHandler::FanoutHandler(std::vector<HandlerPtr> handlers) : handlers_(std::move(handlers)) {}

// One willing handler is enough, so handle() has to ask each of them again.
bool FanoutHandler::enabled(const ContextPtr& ctx, Level level) const {
  for (const auto& h : handlers_) {
    if (h->enabled(ctx, level)) return true;
  }
  return false;
}

// A handler that fails or throws does not stop those after it. The failures are gathered and
// returned as one error, joined by newlines; two failures "a" and "b" give "a\nb".
Status FanoutHandler::handle(const ContextPtr& ctx, const Record& record) {
  std::vector<std::string> failures;
  for (const auto& h : handlers_) {
    if (!h->enabled(ctx, record.level)) continue;
    try {
      Record copy = record;
      auto st = h->handle(ctx, copy);
      if (!st) failures.push_back(st.error().chain());
    } catch (const std::exception& e) {
      failures.push_back(e.what());
    } catch (...) {
      failures.push_back("handler failed");
    }
  }
  if (failures.empty()) return {};
  std::string text;
  for (const auto& f : failures)
    text += (text.empty() ? "" : "\n") + f;
  return fail(text);
}

// Each handler formats the attributes in its own way, so they are passed on and not kept here. The
// result is a new fan-out over the derived handlers.
HandlerPtr FanoutHandler::with_attrs(std::vector<Attr> attrs) const {
  std::vector<HandlerPtr> out;
  for (const auto& h : handlers_)
    out.push_back(h->with_attrs(attrs));
  return std::make_shared<FanoutHandler>(std::move(out));
}

HandlerPtr FanoutHandler::with_group(std::string name) const {
  std::vector<HandlerPtr> out;
  for (const auto& h : handlers_)
    out.push_back(h->with_group(name));
  return std::make_shared<FanoutHandler>(std::move(out));
}

// ---- logger

Logger::Logger(HandlerPtr handler, Clock clock) : handler_(std::move(handler)), clock_(std::move(clock)) {}

// Asks enabled() before reading the clock or copying the message, so that an unwanted line costs
// little. A null context is replaced first, so that handlers do not get one from here. The
// handler's result is dropped: a failed write does not reach the caller.
void Logger::log(const ContextPtr& ctx_in, Level level, std::string_view message, std::vector<Attr> attrs,
                 std::optional<std::source_location> site) {
  ContextPtr ctx = ctx_in ? ctx_in : rt::Context::background();
  if (!handler_->enabled(ctx, level)) return;
  Record r;
  r.time = clock_();
  r.level = level;
  r.message = std::string(message);
  if (site) r.source = Source{site->function_name(), site->file_name(), int(site->line())};
  r.attrs = std::move(attrs);
  (void)handler_->handle(ctx, r);
}

void Logger::log_attrs(const ContextPtr& ctx, Level level, std::string_view message, std::vector<Attr> attrs,
                       std::source_location site) {
  log(ctx, level, message, std::move(attrs), site);
}

namespace {

// The date and time in front of a line on standard error.
constexpr const char* kPlainTime = "%Y/%m/%d %H:%M:%S";

// Writes "2006/01/02 15:04:05 LEVEL msg key=value" to standard error.
class InitialHandler : public Handler {
 public:
  bool enabled(const ContextPtr&, Level level) const override { return int(level) >= int(Level::Info); }
  // The message goes out unquoted, unlike in TextHandler, though attributes follow the same
  // quoting rules. The line is handed over in a single write() and not in pieces.
  Status handle(const ContextPtr&, const Record& r) override {
    seconds offset = local_offset(r.time);
    std::string line =
        fmt::format("{} {} {}", format_time(kPlainTime, r.time, offset), level_name(r.level), r.message);
    line += preformatted_;
    for (const auto& a : r.attrs)
      append_text_attr(line, a, offset);
    line += '\n';
    if (::write(2, line.data(), line.size()) < 0) return fail("write to standard error failed");
    return {};
  }
  // Extends a copy, so the handler it is called on keeps its own preset text.
  HandlerPtr with_attrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<InitialHandler>(*this);
    for (const auto& a : attrs)
      append_text_attr(h->preformatted_, a, seconds(0));
    return h;
  }
  HandlerPtr with_group(std::string) const override { return std::make_shared<InitialHandler>(*this); }

 private:
  std::string preformatted_;
};

// The mutex guards both other fields. The flag records that set_default() has been called, by
// which printf_line() chooses its form.
struct DefaultState {
  std::mutex mutex;
  std::shared_ptr<Logger> logger = std::make_shared<Logger>(std::make_shared<InitialHandler>());
  bool installed = false;
};

DefaultState& state() {
  static auto* s = new DefaultState();  // never destroyed: worker threads may log during exit
  return *s;
}

}  // namespace

// Hands out a shared pointer, so that a logger replaced in the meantime lives on until its users
// are done. The lock is released before any logging, which may be slow.
std::shared_ptr<Logger> default_logger() {
  std::lock_guard lock(state().mutex);
  return state().logger;
}

// The logger must not be null: debug() and its siblings call it without a test.
void set_default(std::shared_ptr<Logger> logger) {
  std::lock_guard lock(state().mutex);
  state().logger = std::move(logger);
  state().installed = true;
}

// Passes the site on, so that the record names that place and not this function. The same holds
// for the functions below.
void debug(const ContextPtr& ctx, std::string_view m, std::vector<Attr> a, std::source_location s) {
  default_logger()->log(ctx, Level::Debug, m, std::move(a), s);
}
void info(const ContextPtr& ctx, std::string_view m, std::vector<Attr> a, std::source_location s) {
  default_logger()->log(ctx, Level::Info, m, std::move(a), s);
}
void warn(const ContextPtr& ctx, std::string_view m, std::vector<Attr> a, std::source_location s) {
  default_logger()->log(ctx, Level::Warn, m, std::move(a), s);
}
void error(const ContextPtr& ctx, std::string_view m, std::vector<Attr> a, std::source_location s) {
  default_logger()->log(ctx, Level::Error, m, std::move(a), s);
}
void log_attrs(const ContextPtr& ctx, Level level, std::string_view m, std::vector<Attr> a,
               std::source_location s) {
  default_logger()->log(ctx, level, m, std::move(a), s);
}

// Once set_default() has been called, the line goes through that logger at Info with no source.
// Until then it goes straight to standard error with a time but no level, unlike the lines of
// InitialHandler.
void printf_line(std::string_view line) {
  std::shared_ptr<Logger> logger;
  bool installed;
  {
    // Both fields are read under one hold of the lock, so that they belong together.
    std::lock_guard lock(state().mutex);
    logger = state().logger;
    installed = state().installed;
  }
  if (installed) {
    // The line handlers add their own newline. One is taken off here; a line ending in two keeps
    // the first.
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    logger->log(nullptr, Level::Info, line, {}, std::nullopt);
    return;
  }
  auto now = time_point_cast<nanoseconds>(std::chrono::system_clock::now());
  std::string out = format_time(kPlainTime, now, local_offset(now)) + " ";
  out += line;
  // The text holds at least the time and a space, so back() is valid even for an empty line.
  if (out.back() != '\n') out += '\n';
  (void)!::write(2, out.data(), out.size());
}

}  // namespace tolvane::slog
