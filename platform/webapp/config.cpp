/*
 * Decides whether a window's page may call a framework operation, and checks a configuration
 * before it is relied on. Both parts work only on the values passed in and keep no state. The
 * check stops at the first problem and names the window or capability concerned where there is
 * one.
 */
#include "webapp/config.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>

namespace tolvane::webapp {

namespace {

// Exactly one colon with text on both sides: "a:b" passes, while ":b", "a:" and "a:b:c" fail.
bool is_operation_name(const std::string& name) {
  auto colon = name.find(':');
  return colon != std::string::npos && colon > 0 && colon + 1 < name.size() &&
         name.find(':', colon + 1) == std::string::npos;
}

}  // namespace

bool grants_allow(const std::vector<Capability>& grants, std::string_view label, std::string_view op) {
  const std::string name(label);
  bool allowed = false;
  for (const auto& cap : grants) {
    bool matches = std::any_of(cap.windows.begin(), cap.windows.end(), [&](const std::string& p) {
      // With no flags set, "*" matches any run of characters, so "view-*" covers "view-2".
      return fnmatch(p.c_str(), name.c_str(), 0) == 0;
    });
    if (!matches) continue;
    // A denial ends the search at once, but an allowance is only noted, because a later grant may
    // still deny the operation.
    if (std::find(cap.deny.begin(), cap.deny.end(), op) != cap.deny.end()) return false;
    allowed = allowed || std::find(cap.allow.begin(), cap.allow.end(), op) != cap.allow.end();
  }
  return allowed;
}

Status validate(const AppConfig& config) {
  if (config.identity.identifier.empty()) return fail(ErrorKind::InvalidInput, "the app identifier is empty");
  if (!config.assets) return fail(ErrorKind::InvalidInput, "no asset resolver is configured");
  std::set<std::string> labels;
  for (const auto& w : config.windows) {
    if (w.label.empty()) return fail(ErrorKind::InvalidInput, "a window has an empty label");
    if (!labels.insert(w.label).second)
      return fail(ErrorKind::InvalidInput, "window label \"" + w.label + "\" is used twice");
    // Written as a negated comparison so that NaN is refused too; "width <= 0" would let it
    // through.
    if (!(w.width > 0) || !(w.height > 0))
      return fail(ErrorKind::InvalidInput, "window \"" + w.label + "\" has no size");
  }
  for (const auto& c : config.capabilities) {
    for (const auto* list : {&c.allow, &c.deny}) {
      for (const auto& op : *list) {
        if (!is_operation_name(op))
          return fail(ErrorKind::InvalidInput,
                      "capability \"" + c.identifier + "\": \"" + op + "\" is not <module>:<command>");
      }
    }
  }
  if (const auto& icon = config.default_window_icon) {
    if (icon->width == 0 || icon->height == 0 ||
        icon->rgba.size() != static_cast<size_t>(icon->width) * icon->height * 4)
      return fail(ErrorKind::InvalidInput, "the default window icon's data does not match its size");
  }
  return {};
}

}  // namespace tolvane::webapp
