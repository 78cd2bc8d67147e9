/*
 * Parses log filters, decides which records pass them, and delivers records to outputs and
 * observers. Directive text is split, scanned into a Shape and parsed into Directives, which a
 * Filter keeps with one entry per key. At run time enabled() gives a quick answer from level and
 * target; emit() then builds the Record from the clock and the calling thread's name, id and
 * spans, and hands it to the observers first and the outputs after them. Outputs are installed
 * once and read without a lock from then on, while observers may come and go.
 */
#include "tracing/tracing.h"

#include <algorithm>
#include <atomic>
#include <cctype>

namespace tolvane::tracing {

// These spellings are also the input names: parse_level() compares against them without regard to
// case.
const char* to_string(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "?";
}

namespace {

// The result is a view into the caller's text. The casts matter because std::isspace is undefined
// for negative char values.
std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
    s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())))
    s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  // Equal lengths are established first, so one index is valid for both texts.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// A level or "off" (nullopt inside).
Result<std::optional<Level>> parse_level_or_off(std::string_view text) {
  // "off" is a success that holds no level, distinct from the error for an unknown word.
  if (iequals(text, "off")) return std::optional<Level>();
  return std::optional<Level>(TRY(parse_level(text)));
}

bool valid_name(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are accepted, so UTF-8 names pass without being decoded. Spaces, "=",
    // commas, brackets and braces are refused, which keeps the syntax of directives out of names.
    return u >= 0x80 || std::isalnum(u) || c == '_' || c == ':' || c == '-' || c == '.' || c == '/';
  });
}

Error directive_error(std::string_view directive, std::string reason) {
  return Error(ErrorKind::InvalidInput,
               fmt::format("invalid filter directive \"{}\": {}", directive, std::move(reason)));
}

// Where the parts of one directive lie. A "[" outside any condition opens the span condition and the
// next "]" closes it; inside it a "{" opens the field list, which closes only at a "}" directly followed
// by that "]" and then by the end of the directive ("=", "," or the end of the text). Field values may so
// hold brackets and braces of their own: "a[{x={}]" has the field x with the value "{". A comma inside
// the condition separates fields, never directives.
struct Shape {
  static constexpr size_t npos = std::string_view::npos;
  size_t end = npos;          // one past the directive: a comma outside any condition, or the text's end
  size_t open = npos;         // "["
  size_t brace = npos;        // "{" of the field list
  size_t brace_close = npos;  // "}" that closes the field list
  size_t close = npos;        // "]"
};

// Whether the field list may close at the "}" at `i`.
bool closes_fields(std::string_view text, size_t i) {
  // In "a[{x=}]}]" the first "}" is followed by "]" but then by another "}", so it belongs to the
  // value; the second is followed by "]" and the end of the text, so x gets the value "}]".
  if (i + 1 >= text.size() || text[i + 1] != ']') return false;
  size_t next = i + 2;
  while (next < text.size() && std::isspace(static_cast<unsigned char>(text[next])))
    ++next;
  return next == text.size() || text[next] == '=' || text[next] == ',';
}

// The shape of the directive at the start of `text`.
Shape scan_directive(std::string_view text) {
  enum class In { Outside, Condition, Fields };
  Shape shape;
  In in = In::Outside;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    switch (in) {
      case In::Outside:
        if (c == ',') {
          shape.end = i;
          return shape;
        }
        // Only the first "[" opens a condition; a later one is plain text that parse_condition()
        // hands back as part of the remainder.
        if (c == '[' && shape.open == Shape::npos) {
          shape.open = i;
          in = In::Condition;
        }
        break;
      case In::Condition:
        // From here on "," and "]" are field text, until closes_fields() accepts a "}".
        if (c == '{' && shape.brace == Shape::npos) {
          shape.brace = i;
          in = In::Fields;
        } else if (c == ']') {
          shape.close = i;
          in = In::Outside;
        }
        break;
      case In::Fields:
        if (c == '}' && closes_fields(text, i)) {
          shape.brace_close = i;
          in = In::Condition;
        }
        break;
    }
  }
  // A condition that is never closed also ends here, having swallowed any commas after it; `close`
  // stays npos, and parse_condition() reports it.
  shape.end = text.size();
  return shape;
}

// Splits the list at commas and each item at its first "=". " kind = commands , id" gives kind
// with "commands" and id with an empty value, which conditions_hold() takes as any value.
// `directive` serves only for the error text.
Result<std::vector<Field>> parse_fields(std::string_view directive, std::string_view fields) {
  std::vector<Field> out;
  while (!fields.empty()) {
    auto comma = fields.find(',');
    std::string_view item = trim(fields.substr(0, comma));
    // After a trailing comma nothing is left and the loop ends, whereas an empty item before
    // another comma fails as an invalid name.
    fields = comma == std::string_view::npos ? std::string_view() : fields.substr(comma + 1);
    auto eq = item.find('=');
    std::string name(trim(item.substr(0, eq)));
    std::string value(eq == std::string_view::npos ? std::string_view() : trim(item.substr(eq + 1)));
    if (!valid_name(name))
      return fail(directive_error(directive, fmt::format("invalid field name \"{}\"", name)));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

// The span condition of a directive that has one, and the text after its "]".
Result<std::string_view> parse_condition(std::string_view text, const Shape& shape, Directive& d) {
  // Both ends of the condition must be known before the substrings below are cut. An open field
  // list is reported first, because it hides the "]" that would close the condition.
  if (shape.close == Shape::npos) {
    const bool in_fields = shape.brace != Shape::npos && shape.brace_close == Shape::npos;
    return fail(directive_error(text, in_fields ? "missing \"}\"" : "missing \"]\""));
  }
  const size_t name_end = shape.brace != Shape::npos ? shape.brace : shape.close;
  // In "conn[stream{kind=x}]" the "[" is at 4 and the "{" at 11, so 11 - 4 - 1 = 6 characters give
  // "stream".
  d.span = std::string(trim(text.substr(shape.open + 1, name_end - shape.open - 1)));
  if (!d.span.empty() && !valid_name(d.span))
    return fail(directive_error(text, fmt::format("invalid span name \"{}\"", d.span)));
  if (shape.brace != Shape::npos) {
    std::string_view fields = text.substr(shape.brace + 1, shape.brace_close - shape.brace - 1);
    if (trim(fields).empty()) return fail(directive_error(text, "empty field list"));
    ASSIGN_OR_RETURN(d.span_fields, parse_fields(text, fields));
  }
  // The span name or the fields may be left out, but not both: "a[{id}]" and "a[s]" pass, "a[]"
  // does not.
  if (d.span.empty() && d.span_fields.empty()) return fail(directive_error(text, "empty span condition"));
  return trim(text.substr(shape.close + 1));
}

// Expects trimmed, non-empty text, as add() passes it. It accepts "level", "target",
// "target=level" and a target with a span condition, with or without a level.
Result<Directive> parse_directive(std::string_view text) {
  Directive d;
  std::string_view level_text;
  bool has_level = false;

  // Tried before the search for "=", since a condition can contain one: "conn[{id=7}]" has no
  // level at all.
  if (const Shape shape = scan_directive(text); shape.open != Shape::npos) {
    d.target = std::string(trim(text.substr(0, shape.open)));
    ASSIGN_OR_RETURN(std::string_view after, parse_condition(text, shape, d));
    if (!after.empty()) {
      if (after.front() != '=') return fail(directive_error(text, "unexpected text after \"]\""));
      level_text = trim(after.substr(1));
      // Kept apart from the level text so that "a=" is an error for its empty level instead of
      // counting as a directive without one.
      has_level = true;
    }
  } else if (auto eq = text.find('='); eq != std::string_view::npos) {
    d.target = std::string(trim(text.substr(0, eq)));
    level_text = trim(text.substr(eq + 1));
    has_level = true;
    if (d.target.empty()) return fail(directive_error(text, "missing target before \"=\""));
  } else {
    // A bare word is a level when it names one, otherwise a target allowed at every level.
    if (auto level = parse_level_or_off(text)) {
      d.level = *level;
      return d;
    }
    d.target = std::string(text);
  }

  // The target can be empty here only when a condition follows, as in "[s]=debug", which then
  // applies to every target.
  if (!d.target.empty() && !valid_name(d.target))
    return fail(directive_error(text, fmt::format("invalid target \"{}\"", d.target)));
  if (has_level) {
    auto level = parse_level_or_off(level_text);
    if (!level) return fail(directive_error(text, level.error().message()));
    d.level = *level;
  } else {
    // Naming a target without a level opens it fully, as "chatty" does in "info,chatty".
    d.level = Level::Trace;
  }
  return d;
}

// Splits at the commas that end a directive (not those inside a span condition).
std::vector<std::string_view> split_directives(std::string_view text) {
  std::vector<std::string_view> out;
  for (;;) {
    // The same scan that parse_directive() uses, so both agree on which commas lie inside a
    // condition.
    const size_t end = scan_directive(text).end;
    out.push_back(text.substr(0, end));
    // The part that reaches the end is the last. "a," therefore gives "a" and an empty part, which
    // Filter::parse() skips.
    if (end == text.size()) return out;
    text.remove_prefix(end + 1);
  }
}

bool matches_target(const Directive& d, std::string_view target) {
  // A plain prefix test without regard to "::", so "tolvane_ui" also matches "tolvane_ui_lib". An
  // empty target matches everything, and substr() copes with a text shorter than the prefix.
  return target.substr(0, d.target.size()) == d.target;
}

bool conditions_hold(const Directive& d, const std::vector<SpanInfo>& spans) {
  // One single span has to satisfy the name and all the fields; they cannot be gathered from
  // several spans. Without spans no condition holds.
  return std::any_of(spans.begin(), spans.end(), [&](const SpanInfo& span) {
    if (!d.span.empty() && span.name != d.span) return false;
    return std::all_of(d.span_fields.begin(), d.span_fields.end(), [&](const Field& want) {
      return std::any_of(span.fields.begin(), span.fields.end(), [&](const Field& have) {
        return have.first == want.first && (want.second.empty() || have.second == want.second);
      });
    });
  });
}

// Higher is more specific.
std::tuple<size_t, bool, bool, size_t> specificity(const Directive& d) {
  // Tuples compare from left to right, so a longer target beats any condition. For the target
  // "conn", "conn[stream{kind=x}]" gives (5, true, true, 1), ahead of "conn[{id}]" with (5, true,
  // false, 1) and "conn" with (5, false, false, 0).
  return {d.target.empty() ? 0 : d.target.size() + 1, d.has_conditions(), !d.span.empty(),
          d.span_fields.size()};
}

bool allows(const std::optional<Level>& allowed, Level level) {
  // Higher numbers are more verbose, and no level at all means "off", which refuses even errors.
  return allowed && static_cast<int>(level) <= static_cast<int>(*allowed);
}

bool same_key(const Directive& a, const Directive& b) {
  // Two directives share a key when target, span name and field names agree in the same order;
  // field values are not compared.
  if (a.target != b.target || a.span != b.span || a.span_fields.size() != b.span_fields.size()) return false;
  for (size_t i = 0; i < a.span_fields.size(); ++i)
    if (a.span_fields[i].first != b.span_fields[i].first) return false;
  return true;
}

}  // namespace

Result<Level> parse_level(std::string_view text) {
  static constexpr Level kLevels[] = {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace};
  for (Level level : kLevels)
    if (iequals(text, to_string(level))) return level;
  return fail(ErrorKind::InvalidInput, fmt::format("unknown level \"{}\"", text));
}

// Parts are added from left to right, so a later directive replaces an earlier one with the same
// key. The first bad part ends the parse with its error, and no filter is returned.
Result<Filter> Filter::parse(std::string_view directives) {
  Filter filter;
  for (std::string_view part : split_directives(directives)) {
    if (trim(part).empty()) continue;
    TRY(filter.add(part));
  }
  return filter;
}

Status Filter::add(std::string_view directive) {
  std::string_view text = trim(directive);
  if (text.empty()) return fail(directive_error(directive, "empty directive"));
  insert(TRY(parse_directive(text)));
  return {};
}

// Keeps the keys unique. A replacement stays at the old position, which matters because enabled()
// settles equal specificity in favour of the earlier entry.
void Filter::insert(Directive directive) {
  auto same = std::find_if(directives_.begin(), directives_.end(),
                           [&](const Directive& d) { return same_key(d, directive); });
  if (same != directives_.end())
    *same = std::move(directive);
  else
    directives_.push_back(std::move(directive));
}

// May say yes to a record that the check with the full Record refuses, but does not refuse one
// that it would allow. An output whose filter has span conditions must therefore check again in
// write().
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!matches_target(d, target)) continue;
    if (d.has_conditions()) {
      // The record's spans are not known yet: a condition that could allow it keeps it in play.
      if (allows(d.level, level)) return true;
      continue;
    }
    if (!best || specificity(d) > specificity(*best)) best = &d;
  }
  // With no matching directive only errors pass, so an empty filter still lets them through.
  if (!best) return level == Level::Error;
  return allows(best->level, level);
}

bool Filter::enabled(const Record& record) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!matches_target(d, record.target)) continue;
    // A directive whose condition fails is out of the running, so a less specific one for the same
    // target decides instead.
    if (d.has_conditions() && !conditions_hold(d, record.spans)) continue;
    if (!best || specificity(d) > specificity(*best)) best = &d;
  }
  if (!best) return record.level == Level::Error;
  return allows(best->level, record.level);
}

// An upper bound over all directives, conditional ones included, that lets callers refuse a level
// without looking at the target.
Level Filter::max_level() const {
  int most = 0;
  for (const auto& d : directives_)
    if (d.level) most = std::max(most, static_cast<int>(*d.level));
  // The floor of 1 is Level::Error, because unmatched targets may still log errors; "off" alone
  // therefore also yields Error.
  return static_cast<Level>(std::max(most, 1));
}

bool Filter::allows_any() const {
  bool untargeted = false;
  for (const auto& d : directives_) {
    if (d.level) return true;
    // Only a bare "off" reaches every target. "a=off" leaves the fallback for the others, and a
    // conditional "off" does not hold for every record.
    if (d.target.empty() && !d.has_conditions()) untargeted = true;
  }
  // Without an untargeted directive, unmatched targets fall back to ERROR.
  return !untargeted;
}

// ------------------------------------------------------------------------------------------------
// Process-wide state

namespace {

struct ThreadInfo {
  uint64_t id = 0;
  std::string name;
  std::vector<SpanInfo> spans;  // outermost first
};

// Starts at 1 because 0 marks a ThreadInfo that has no id yet.
std::atomic<uint64_t> next_thread_id{1};

ThreadInfo& this_thread_info() {
  thread_local ThreadInfo info;
  // The id is given on first use, so ids follow the order in which threads first log, open a span
  // or set their name, not the order of their creation. The data is thread-local and needs no
  // lock.
  if (info.id == 0) info.id = next_thread_id.fetch_add(1);
  return info;
}

// Statics are initialised on the main thread before main(): it becomes ThreadId(1), named "main".
[[maybe_unused]] const bool main_thread_named = [] {
  this_thread_info().name = "main";
  return true;
}();

using Outputs = std::vector<std::shared_ptr<Output>>;

// Logging threads read the atomics without a lock. `observer_count` and `custom_clock` tell them
// whether there is any need to take the mutex that guards the observers or the clock.
struct Global {
  std::atomic<const Outputs*> outputs{nullptr};
  std::atomic<int> max_verbosity{0};
  std::mutex install_mu;

  std::atomic<int> observer_count{0};
  std::mutex observers_mu;
  std::vector<std::shared_ptr<Observer>> observers;

  std::atomic<bool> custom_clock{false};
  std::mutex clock_mu;
  Clock clock;
};

// Never destroyed: threads may log while the process exits.
Global& global() {
  // Initialisation of a local static is thread-safe, so the first use may come from any thread,
  // even during static initialisation.
  static Global* g = new Global;
  return *g;
}

std::chrono::system_clock::time_point now() {
  Global& g = global();
  if (g.custom_clock.load(std::memory_order_acquire)) {
    std::lock_guard lock(g.clock_mu);
    // Tested again under the lock, since set_clock() may have removed the clock after the flag was
    // read. The clock runs with the mutex held, so it must neither log nor call set_clock().
    if (g.clock) return g.clock();
  }
  return std::chrono::system_clock::now();
}

}  // namespace

Status install(std::vector<std::shared_ptr<Output>> outputs) {
  Global& g = global();
  // Covers both the test and the store, so that of two concurrent calls exactly one succeeds.
  std::lock_guard lock(g.install_mu);
  if (g.outputs.load(std::memory_order_acquire) != nullptr)
    return fail(ErrorKind::AlreadyExists, "a process-wide logger is installed already");
  int most = 0;
  for (const auto& o : outputs)
    if (o) most = std::max(most, o->max_verbosity());
  // Readers use the raw pointer without a lock or a reference count, so the list must neither
  // change nor go away once it is published.
  auto* installed = new Outputs(std::move(outputs));  // never freed, like the rest of the logger
  installed->erase(std::remove(installed->begin(), installed->end(), nullptr), installed->end());
  g.max_verbosity.store(most, std::memory_order_release);
  // The pointer goes last: the release store pairs with the acquire loads in enabled() and emit(),
  // so a thread that sees it also sees the finished list. One that sees only the new verbosity
  // finds a null pointer and logs nothing.
  g.outputs.store(installed, std::memory_order_release);
  return {};
}

void set_thread_name(std::string name) {
  this_thread_info().name = std::move(name);
}

uint64_t current_thread_id() {
  return this_thread_info().id;
}

void set_clock(Clock clock) {
  Global& g = global();
  std::lock_guard lock(g.clock_mu);
  // An empty function clears the flag, which returns now() to the system clock.
  g.custom_clock.store(static_cast<bool>(clock), std::memory_order_release);
  g.clock = std::move(clock);
}

bool enabled(Level level, std::string_view target) {
  Global& g = global();
  // Observers have no filter here, so a single one makes every level and target worth building a
  // record for.
  if (g.observer_count.load(std::memory_order_acquire) > 0) return true;
  // The cheapest refusal: before installation the maximum is 0, below every level, so even errors
  // stop here.
  if (static_cast<int>(level) > g.max_verbosity.load(std::memory_order_relaxed)) return false;
  const Outputs* outputs = g.outputs.load(std::memory_order_acquire);
  if (!outputs) return false;
  for (const auto& o : *outputs)
    if (static_cast<int>(level) <= o->max_verbosity() && o->enabled(level, target)) return true;
  return false;
}

// Does not ask enabled() first: observers get every record passed in, whatever its level, and each
// output is filtered further down.
void emit(Level level, std::string_view target, std::string message, std::vector<Field> fields,
          const char* file, int line) {
  Global& g = global();
  ThreadInfo& thread = this_thread_info();
  Record record;
  record.time = now();
  record.level = level;
  record.target = std::string(target);
  record.message = std::move(message);
  record.fields = std::move(fields);
  record.file = file ? file : "";
  record.line = line;
  record.thread_name = thread.name;
  record.thread_id = thread.id;
  // The stack is kept outermost first, so copying it backwards puts the innermost span first. The
  // record has its own copy and stays valid after the spans end.
  record.spans.assign(thread.spans.rbegin(), thread.spans.rend());

  if (g.observer_count.load(std::memory_order_acquire) > 0) {
    std::vector<std::shared_ptr<Observer>> observers;
    {
      std::lock_guard lock(g.observers_mu);
      // Copied so that observe() runs without the lock and may itself add or remove observers. The
      // shared pointers keep each one alive meanwhile, so an observer can still get a record just
      // after its removal.
      observers = g.observers;
    }
    for (const auto& observer : observers)
      observer->observe(record);
  }

  const Outputs* outputs = g.outputs.load(std::memory_order_acquire);
  if (!outputs) return;
  // Each output is asked again, because enabled() is true as soon as one output or observer wants
  // the record. Several threads may be in write() at once, so outputs guard their own state.
  for (const auto& o : *outputs)
    if (static_cast<int>(level) <= o->max_verbosity() && o->enabled(level, target)) o->write(record);
}

// The span goes on the stack of the constructing thread whatever its level, and shows in each
// record this thread emits until it is destroyed.
Span::Span(Level level, std::string target, std::string name, std::vector<Field> fields) {
  this_thread_info().spans.push_back(SpanInfo{std::move(target), std::move(name), level, std::move(fields)});
}

Span::~Span() {
  auto& spans = this_thread_info().spans;
  // Removes the top entry without checking whose it is, so spans must end in reverse order of
  // creation and on the thread that made them, as local variables do.
  if (!spans.empty()) spans.pop_back();
}

// ------------------------------------------------------------------------------------------------
// Observers

void add_observer(std::shared_ptr<Observer> observer) {
  Global& g = global();
  std::lock_guard lock(g.observers_mu);
  // Must not be null, since emit() calls through every entry.
  g.observers.push_back(std::move(observer));
  g.observer_count.fetch_add(1, std::memory_order_release);
}

void remove_observer(const Observer* observer) {
  Global& g = global();
  std::lock_guard lock(g.observers_mu);
  // Compares addresses and removes every entry for that observer. The count drops by the number
  // really removed, so an unknown observer changes nothing and one added twice takes off two.
  const auto removed = std::erase_if(g.observers, [&](const auto& o) { return o.get() == observer; });
  g.observer_count.fetch_sub(static_cast<int>(removed), std::memory_order_release);
}

}  // namespace tolvane::tracing
