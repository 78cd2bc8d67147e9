#pragma once
// A log handler that keeps every record, installed as the default logger for the length of a test, so
// tests assert the records the watchdog writes rather than reading files.

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "slog/slog.h"

namespace watchdog::testing {

struct Captured {
  std::string level, message;
  std::vector<std::pair<std::string, std::string>> attrs;
};

inline std::string value_text(const tolvane::slog::Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (auto* n = std::get_if<std::uint64_t>(&v)) return std::to_string(*n);
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* e = std::get_if<tolvane::slog::ErrorText>(&v)) return e->text;
  return "?";
}

class LogCapture : public tolvane::slog::Handler {
 public:
  // Installs a new capture as the default logger.
  static std::shared_ptr<LogCapture> install() {
    auto capture = std::make_shared<LogCapture>();
    tolvane::slog::set_default(std::make_shared<tolvane::slog::Logger>(capture));
    return capture;
  }

  bool enabled(const ContextPtr&, tolvane::slog::Level) const override { return true; }
  tolvane::Status handle(const ContextPtr&, const tolvane::slog::Record& r) override {
    Captured c{tolvane::slog::level_name(r.level), r.message, {}};
    for (const auto& a : r.attrs)
      c.attrs.emplace_back(a.key, value_text(a.value));
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(c));
    return {};
  }
  tolvane::slog::HandlerPtr with_attrs(std::vector<tolvane::slog::Attr>) const override { return nullptr; }
  tolvane::slog::HandlerPtr with_group(std::string) const override { return nullptr; }

  std::vector<Captured> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }
  // "LEVEL message k=v k=v" per record; DEBUG records only when asked for.
  std::vector<std::string> lines(bool with_debug = false) const {
    std::vector<std::string> out;
    for (const auto& r : records()) {
      if (!with_debug && r.level == "DEBUG") continue;
      std::string l = r.level + " " + r.message;
      for (const auto& [k, v] : r.attrs)
        l += " " + k + "=" + v;
      out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Captured> records_;
};

}  // namespace watchdog::testing
