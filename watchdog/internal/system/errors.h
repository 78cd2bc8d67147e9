#pragma once
// Error texts of the watchdog: a wrapped error prints "<prefix><cause>" and keeps the cause for matching;
// joined errors print one text per line.

#include <string>
#include <vector>

#include "base/error.h"

namespace watchdog {

inline tolvane::Error wrap(const std::string& prefix, const tolvane::Error& cause) {
  return tolvane::Error::wrap(prefix, cause);
}

// The texts of `errors`, one per line. The parts are not kept: nothing matches through a joined error.
inline tolvane::Error join(const std::vector<tolvane::Error>& errors) {
  std::string text;
  for (const auto& e : errors)
    text += (text.empty() ? "" : "\n") + e.display();
  return tolvane::Error(errors.empty() ? tolvane::ErrorKind::Other : errors.front().kind(), text);
}

}  // namespace watchdog
