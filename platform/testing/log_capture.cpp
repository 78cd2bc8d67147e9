/*
 * Gathers the records of two loggers into one vector, guarded by a mutex, for tests to query. The
 * shared State is both an observer of tracing and a handler of slog: tracing records go in as they
 * come, slog records are first converted to the tracing form, and both paths end in add(), which
 * wakes waiters. Queries either copy records out under the lock and format the copies after
 * releasing it, or scan in place while holding it. The constructor hooks State into both loggers
 * and the destructor unhooks it.
 */
#include "testing/log_capture.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

namespace tolvane::test {

namespace {

// Tests thresholds from the most severe down, so a level between two named ones takes the lower:
// one between Warn and Error becomes Warn, and anything under Info becomes Debug.
tracing::Level level_of(slog::Level level) {
  if (level >= slog::Level::Error) return tracing::Level::Error;
  if (level >= slog::Level::Warn) return tracing::Level::Warn;
  if (level >= slog::Level::Info) return tracing::Level::Info;
  return tracing::Level::Debug;
}

// The branches are chosen at compile time, since members such as text and data exist in some
// alternatives alone. Bytes get a prefix that tells them from a string: the bytes ab give
// "bytes:ab", the string gives "ab". An alternative not listed gives "?".
std::string text_of(const slog::Value& value) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return std::to_string(v);
        } else if constexpr (std::is_same_v<T, slog::ErrorText>) {
          return v.text;
        } else if constexpr (std::is_same_v<T, slog::Bytes>) {
          return "bytes:" + v.data;
        } else {
          return "?";
        }
      },
      value);
}

}  // namespace

struct LogCapture::State final : tracing::Observer, slog::Handler {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<tracing::Record> records;

  // Takes the record by value: observe() copies its caller's record into it, handle() moves its
  // own. The lock ends before the notification, so a woken waiter need not block on it.
  void add(tracing::Record record) {
    {
      std::lock_guard lock(mu);
      records.push_back(std::move(record));
    }
    cv.notify_all();
  }

  void observe(const tracing::Record& record) override { add(record); }

  // Accepts all levels, so debug records are stored too; entries() filters them when read.
  bool enabled(const slog::ContextPtr&, slog::Level) const override { return true; }
  Status handle(const slog::ContextPtr&, const slog::Record& r) override {
    tracing::Record record;
    record.time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(r.time);
    record.level = level_of(r.level);
    record.message = r.message;
    for (const auto& a : r.attrs)
      record.fields.emplace_back(a.key, text_of(a.value));
    add(std::move(record));
    return {};
  }
  slog::HandlerPtr with_attrs(std::vector<slog::Attr>) const override { return nullptr; }
  slog::HandlerPtr with_group(std::string) const override { return nullptr; }
};

// replaced_ is initialized before the body installs the capturing logger, so it holds the previous
// default.
LogCapture::LogCapture() : state_(std::make_shared<State>()), replaced_(slog::default_logger()) {
  tracing::add_observer(state_);
  slog::set_default(std::make_shared<slog::Logger>(state_));
}

// Restores the default seen at construction, so nested captures must end innermost first. state_
// is still alive here, as members are destroyed after this body.
LogCapture::~LogCapture() {
  slog::set_default(replaced_);
  tracing::remove_observer(state_.get());
}

std::vector<tracing::Record> LogCapture::records() const {
  std::lock_guard lock(state_->mu);
  return state_->records;
}

std::vector<tracing::Record> LogCapture::records(std::string_view target_prefix) const {
  std::vector<tracing::Record> out;
  std::lock_guard lock(state_->mu);
  // substr() stops at the end of a short target, so target "u" is simply unequal to prefix "ui".
  // An empty prefix matches everything; any other leaves out slog records, whose target is never
  // set.
  for (const auto& r : state_->records)
    if (std::string_view(r.target).substr(0, target_prefix.size()) == target_prefix) out.push_back(r);
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(state_->mu);
  state_->records.clear();
}

std::vector<std::string> LogCapture::lines() const {
  return lines("");
}

std::vector<std::string> LogCapture::lines(std::string_view target_prefix) const {
  std::vector<std::string> out;
  for (const auto& r : records(target_prefix))
    out.push_back(std::string(tracing::to_string(r.level)) + " " + r.target + ": " + r.message);
  return out;
}

std::vector<std::string> LogCapture::entries(bool with_debug) const {
  std::vector<std::string> out;
  for (const auto& r : records()) {
    // Drops Debug and whatever orders after it; in level_of(), by contrast, >= picks the more
    // severe slog levels.
    if (!with_debug && r.level >= tracing::Level::Debug) continue;
    std::string line = std::string(tracing::to_string(r.level)) + " " + r.message;
    for (const auto& [name, value] : r.fields)
      line += " " + name + "=" + value;
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> LogCapture::messages() const {
  return messages("");
}

std::vector<std::string> LogCapture::messages(std::string_view target_prefix) const {
  std::vector<std::string> out;
  // Moves from the copies that records() returned; the stored records keep their messages.
  for (auto& r : records(target_prefix))
    out.push_back(std::move(r.message));
  return out;
}

bool LogCapture::contains(std::string_view message) const {
  // count() takes the mutex itself, so it must not be held here: std::mutex is not recursive.
  return count(message) > 0;
}

bool LogCapture::contains(tracing::Level level, std::string_view message) const {
  std::lock_guard lock(state_->mu);
  return std::any_of(state_->records.begin(), state_->records.end(),
                     [&](const tracing::Record& r) { return r.level == level && r.message == message; });
}

size_t LogCapture::count(std::string_view message) const {
  std::lock_guard lock(state_->mu);
  return static_cast<size_t>(std::count_if(state_->records.begin(), state_->records.end(),
                                           [&](const tracing::Record& r) { return r.message == message; }));
}

bool LogCapture::wait_for(std::string_view message, std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mu);
  // The condition is checked before the first sleep, so a message already stored returns at once.
  // The mutex is released while sleeping, which lets other threads add records. After clear(), an
  // earlier message no longer counts.
  return state_->cv.wait_for(lock, limit, [&] {
    return std::any_of(state_->records.begin(), state_->records.end(),
                       [&](const tracing::Record& r) { return r.message == message; });
  });
}

}  // namespace tolvane::test
