/*
 * Looks up an environment variable, keeping unset apart from empty and flagging values that are
 * not valid UTF-8.
 */
#include "base/env.h"

#include <cstdlib>

namespace tolvane {

EnvVar env_var(std::string_view name) {
  const char* raw = std::getenv(std::string(name).c_str());
  if (raw == nullptr) return {};
  EnvVar var;
  var.value = raw;
  var.state = is_valid_utf8(var.value) ? EnvVar::State::Set : EnvVar::State::NotUnicode;
  return var;
}

}  // namespace tolvane
