#pragma once
// Error texts of the watchdog: a wrapped error prints "<prefix><cause>" and keeps the cause; joined
// errors print one text per line.

#include <string>
#include <vector>

#include "base/error.h"

namespace watchdog {

inline tolvane::Error wrap(const std::string& prefix, const tolvane::Error& cause) {
  return tolvane::Error(cause.kind(), prefix + cause.display()).with_cause(cause);
}

inline tolvane::Error join(const std::vector<tolvane::Error>& errors) {
  std::string text;
  for (const auto& e : errors)
    text += (text.empty() ? "" : "\n") + e.display();
  tolvane::Error out(errors.empty() ? tolvane::ErrorKind::Other : errors.front().kind(), text);
  if (!errors.empty()) out.with_cause(errors.front());
  return out;
}

}  // namespace watchdog
