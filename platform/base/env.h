#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace tolvane {

// An environment variable as the process sees it: unset, set to text that is not valid UTF-8, or set
// to valid UTF-8 text (which may be empty).
struct EnvVar {
  enum class State { Unset, NotUnicode, Set };
  State state = State::Unset;
  std::string value;  // the raw bytes whenever the variable is set

  bool is_set() const { return state != State::Unset; }
  // The value when it is set and valid UTF-8.
  std::optional<std::string> text() const {
    if (state == State::Set) return value;
    return std::nullopt;
  }
};

EnvVar env_var(std::string_view name);

}  // namespace tolvane
