#pragma once
// The one log capture of the tests: every record of the tray program's logger (platform/tracing) and of
// the watchdog's (platform/slog) while it lives, from every thread, whatever outputs, filters or
// handlers are installed. Several may live at once; each sees every record.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "slog/slog.h"
#include "tracing/tracing.h"

namespace tolvane::test {

class LogCapture {
 public:
  // Starts capturing: observes platform/tracing, and makes a capturing logger the default of
  // platform/slog (the one it replaced is the default again at the end).
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The records so far, in the order they were logged. A watchdog record has no target; its attributes
  // are the fields, as text.
  std::vector<tracing::Record> records() const;
  // Only the records whose target begins with `target_prefix`.
  std::vector<tracing::Record> records(std::string_view target_prefix) const;
  void clear();

  // "LEVEL target: message" per record, for compact assertions on the tray program's log.
  std::vector<std::string> lines() const;
  std::vector<std::string> lines(std::string_view target_prefix) const;
  // "LEVEL message name=value ..." per record, DEBUG ones only when asked for: the watchdog's records,
  // whose attributes carry what they say.
  std::vector<std::string> entries(bool with_debug = false) const;
  std::vector<std::string> messages() const;
  std::vector<std::string> messages(std::string_view target_prefix) const;
  // Whether a record with exactly this message (and level, when given) has been seen.
  bool contains(std::string_view message) const;
  bool contains(tracing::Level level, std::string_view message) const;
  size_t count(std::string_view message) const;
  // Waits (real time, at most `limit`) until a record with exactly this message has been seen.
  bool wait_for(std::string_view message, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<slog::Logger> replaced_;
};

}  // namespace tolvane::test
