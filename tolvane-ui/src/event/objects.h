#pragma once
// The objects in which the tray program hands agent data to its page: the page `Notification` with its
// `PackageInfo` items, `EmitNotifications` (payload of the event "notification") and `AgentHealth`
// (payload of the event "health"), with their JSON forms (keys in declaration order, compact, absent
// optionals as null) and their single-line debug forms for log lines.
//
// All of them are plain values, copied wherever they are stored, returned or emitted.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "proto/agent.h"

namespace tolvane::event {

// The view a notification asks for; the names are also the page's view names.
enum class NotificationTitle {
  Unassigned = 0,
  NoUpdates = 1,
  RestartRequired = 2,
  RestartInitiated = 3,
  InstallUpdates = 4,
  InstallStarted = 5,
  SomethingFailed = 6,
};

// The agent's progress state of a notification; same numbers as the agent.v1 `status` values.
enum class NotificationStatus {
  Unspecified = 0,
  Pending = 1,
  InProgress = 2,
  Failed = 3,
  Awaiting = 4,
};

const char* name(NotificationTitle title);
const char* name(NotificationStatus status);

// A package of a notification: the agent's own type, whose fields are the page's (`is_first_party` only
// orders the list and is never written to JSON), so a converted notification keeps the decoded list.
using PackageInfo = agent::v1::Package;

struct Notification {
  std::string id;
  NotificationTitle title = NotificationTitle::Unassigned;
  NotificationStatus status = NotificationStatus::Unspecified;
  std::optional<int64_t> created_at;        // Unix seconds
  std::optional<int64_t> deadline_at;       // Unix seconds
  std::optional<int64_t> last_reminded_at;  // Unix seconds
  std::optional<std::string> custom_message;
  std::optional<bool> honor_focus_mode;
  std::vector<PackageInfo> packages;
  bool operator==(const Notification&) const = default;
};

struct EmitNotifications {
  std::vector<Notification> notifications;
  bool should_display_reminder = false;
  bool operator==(const EmitNotifications&) const = default;
};

struct AgentHealth {
  bool healthy = false;
  std::string version = "Unknown";
  std::optional<std::string> error;
  bool operator==(const AgentHealth&) const = default;
};

// The page object for an agent.v1 notification, or the error "Unknown notification type: <n>" when its
// type number asks for no view the page has. Pure.
Result<Notification> convert_notification(agent::v1::Notification n);

// JSON forms (nlohmann::ordered_json keeps the key order).
void to_json(nlohmann::ordered_json& j, const PackageInfo& p);
void to_json(nlohmann::ordered_json& j, const Notification& n);
void to_json(nlohmann::ordered_json& j, const EmitNotifications& e);
void to_json(nlohmann::ordered_json& j, const AgentHealth& h);
void to_json(nlohmann::ordered_json& j, NotificationTitle t);
void to_json(nlohmann::ordered_json& j, NotificationStatus s);

// Compact JSON text; never fails (text that is not UTF-8 is written with replacement characters).
std::string json_text(const EmitNotifications& e);
std::string json_text(const std::vector<Notification>& notifications);
std::string json_text(const AgentHealth& h);

// Debug forms, e.g. `EmitNotifications { notifications: [], should_display_reminder: true }`.
std::string debug(const PackageInfo& p);
std::string debug(const Notification& n);
std::string debug(const EmitNotifications& e);
std::string debug(NotificationTitle t);
std::string debug(NotificationStatus s);
// A text between double quotes, with quotes, backslashes and control characters escaped.
std::string debug_text(std::string_view text);

}  // namespace tolvane::event
