/*
 * Converts agent notifications into page objects and writes those objects as JSON and as debug
 * text. convert_notification is the way in from the agent's type; the to_json overloads build on
 * one another, and each json_text ends in the same dump helper. The debug functions form a
 * parallel set for logs. Both forms take their enum texts from name(), so a change there shows in
 * both.
 */
#include "src/event/objects.h"

#include <utility>

#include <fmt/format.h>

#include "base/strings.h"

namespace tolvane::event {

// These strings go into the JSON as they are, so the page depends on their spelling. A value
// outside the enum reads as Unassigned.
const char* name(NotificationTitle title) {
  switch (title) {
    case NotificationTitle::Unassigned:
      return "Unassigned";
    case NotificationTitle::NoUpdates:
      return "NoUpdates";
    case NotificationTitle::RestartRequired:
      return "RestartRequired";
    case NotificationTitle::RestartInitiated:
      return "RestartInitiated";
    case NotificationTitle::InstallUpdates:
      return "InstallUpdates";
    case NotificationTitle::InstallStarted:
      return "InstallStarted";
    case NotificationTitle::SomethingFailed:
      return "SomethingFailed";
  }
  return "Unassigned";
}

const char* name(NotificationStatus status) {
  switch (status) {
    case NotificationStatus::Unspecified:
      return "Unspecified";
    case NotificationStatus::Pending:
      return "Pending";
    case NotificationStatus::InProgress:
      return "InProgress";
    case NotificationStatus::Failed:
      return "Failed";
    case NotificationStatus::Awaiting:
      return "Awaiting";
  }
  // A value outside the enum reads as Failed, the same fallback convert_notification uses for
  // unknown status numbers.
  return "Failed";
}

namespace {

// An absent time stays absent and does not turn into second 0. A time of 10 s and 900000000 ns
// gives 10.
std::optional<int64_t> seconds_of(const std::optional<agent::v1::Timestamp>& t) {
  if (!t) return std::nullopt;
  return t->seconds;  // nanos are dropped, never rounded
}

}  // namespace

// Takes its argument by value so that the strings and the package list can be moved out of it. The
// packages keep the agent's order; sort_packages is a separate step.
Result<Notification> convert_notification(agent::v1::Notification n) {
  Notification out;
  // Types 0, 1 and 3 share one view and 2 has its own; a type such as 4 fails the whole
  // conversion. The other titles are not produced here.
  switch (n.type) {
    case 0:
    case 1:
    case 3:
      out.title = NotificationTitle::RestartRequired;
      break;
    case 2:
      out.title = NotificationTitle::InstallUpdates;
      break;
    default:
      return fail(ErrorKind::InvalidData, fmt::format("Unknown notification type: {}", n.type));
  }
  // The range check comes before the cast, so only numbers with an enumerator are cast. Unlike an
  // unknown type, a status of 7 or -1 is no error and becomes Failed.
  out.status =
      n.status >= 0 && n.status <= 4 ? static_cast<NotificationStatus>(n.status) : NotificationStatus::Failed;
  out.created_at = seconds_of(n.created_at);
  out.deadline_at = seconds_of(n.deadline_at);
  out.last_reminded_at = seconds_of(n.last_reminded_at);
  out.id = std::move(n.id);
  out.custom_message = std::move(n.custom_message);
  out.honor_focus_mode = n.do_not_disturb;
  out.packages = std::move(n.packages);
  return out;
}

// ---------------------------------------------------------------------------------------------------
// JSON

namespace {

// Returning nullptr yields a JSON null, so the key is still written when the value is absent.
template <class T>
nlohmann::ordered_json optional_json(const std::optional<T>& value) {
  if (!value) return nullptr;
  return *value;
}

// An indent of -1 puts everything on one line, and false leaves non-ASCII characters unescaped.
// The replace handler matters because the library's default throws on invalid UTF-8.
std::string dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// Without this overload the library would write the enum as its number.
void to_json(nlohmann::ordered_json& j, NotificationTitle t) {
  j = name(t);
}
void to_json(nlohmann::ordered_json& j, NotificationStatus s) {
  j = name(s);
}

void to_json(nlohmann::ordered_json& j, const PackageInfo& p) {
  j = nlohmann::ordered_json::object();
  j["name"] = p.name;
  j["version"] = p.version;
}

// The keys appear in the order of these assignments, so moving a line changes the output.
void to_json(nlohmann::ordered_json& j, const Notification& n) {
  j = nlohmann::ordered_json::object();
  j["id"] = n.id;
  j["title"] = name(n.title);
  j["status"] = name(n.status);
  j["created_at"] = optional_json(n.created_at);
  j["deadline_at"] = optional_json(n.deadline_at);
  j["last_reminded_at"] = optional_json(n.last_reminded_at);
  j["custom_message"] = optional_json(n.custom_message);
  j["honor_focus_mode"] = optional_json(n.honor_focus_mode);
  // The reference is used until the end, so no key may be added to j after this one: ordered_json
  // keeps its members in a vector, and growth could move them.
  auto& packages = j["packages"] = nlohmann::ordered_json::array();
  for (const auto& p : n.packages)
    to_json(packages.emplace_back(), p);  // explicit: the agent's type has no JSON form of its own
}

void to_json(nlohmann::ordered_json& j, const EmitNotifications& e) {
  j = nlohmann::ordered_json::object();
  // The list must be filled before the next key is added, since that insertion may reallocate the
  // object's members and leave this reference dangling.
  auto& list = j["notifications"] = nlohmann::ordered_json::array();
  for (const auto& n : e.notifications)
    list.push_back(n);
  j["should_display_reminder"] = e.should_display_reminder;
}

void to_json(nlohmann::ordered_json& j, const AgentHealth& h) {
  j = nlohmann::ordered_json::object();
  j["healthy"] = h.healthy;
  j["version"] = h.version;
  j["error"] = optional_json(h.error);
}

std::string json_text(const EmitNotifications& e) {
  return dump(e);
}
std::string json_text(const AgentHealth& h) {
  return dump(h);
}
// The result is a bare array, without the object and reminder flag that EmitNotifications adds; an
// empty vector gives "[]".
std::string json_text(const std::vector<Notification>& notifications) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& n : notifications)
    list.push_back(n);
  return dump(list);
}

// ---------------------------------------------------------------------------------------------------
// Debug forms

std::string debug_text(std::string_view text) {
  return quoted_debug(text);
}

namespace {

// The value 5 gives Some(5) and an absent one None, so a log line tells an absent time from zero.
std::string debug_optional(const std::optional<int64_t>& v) {
  return v ? fmt::format("Some({})", *v) : std::string("None");
}
// Text is quoted and escaped, so an empty message reads Some("") and cannot be taken for None.
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + debug_text(*v) + ")" : std::string("None");
}
std::string debug_optional(const std::optional<bool>& v) {
  return v ? (*v ? "Some(true)" : "Some(false)") : std::string("None");
}

// The element type needs a debug overload declared in the header; an empty list gives "[]", two
// items "[a, b]".
template <class T>
std::string debug_list(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += debug(items[i]);
  }
  out += "]";
  return out;
}

const char* debug_bool(bool v) {
  return v ? "true" : "false";
}

}  // namespace

std::string debug(NotificationTitle t) {
  return name(t);
}
std::string debug(NotificationStatus s) {
  return name(s);
}

// Doubled braces are fmt's escape for literal ones. Unlike the JSON form, this one shows
// is_first_party, which helps to explain the order of a list.
std::string debug(const PackageInfo& p) {
  return fmt::format("PackageInfo {{ name: {}, version: {}, is_first_party: {} }}", debug_text(p.name),
                     debug_text(p.version), debug_bool(p.is_first_party));
}

std::string debug(const Notification& n) {
  return fmt::format(
      "Notification {{ id: {}, title: {}, status: {}, created_at: {}, deadline_at: {}, last_reminded_at: {}, "
      "custom_message: {}, honor_focus_mode: {}, packages: {} }}",
      debug_text(n.id), name(n.title), name(n.status), debug_optional(n.created_at),
      debug_optional(n.deadline_at), debug_optional(n.last_reminded_at), debug_optional(n.custom_message),
      debug_optional(n.honor_focus_mode), debug_list(n.packages));
}

std::string debug(const EmitNotifications& e) {
  return fmt::format("EmitNotifications {{ notifications: {}, should_display_reminder: {} }}",
                     debug_list(e.notifications), debug_bool(e.should_display_reminder));
}

}  // namespace tolvane::event
