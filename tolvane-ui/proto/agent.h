#pragma once
// The agent.v1 messages (agent.proto) as plain C++ values, with their wire encoding and decoding.
//
// Decoding follows protobuf's merge rules (last value wins for singular fields, messages merge, repeated
// fields append, a repeated oneof case merges and another case replaces it), skips unknown fields and
// groups, limits nesting to 100 levels, and refuses malformed input with an error whose message starts
// "failed to decode Protobuf message: ", names the enclosing fields innermost first and ends with what
// went wrong. Encoding follows proto3: fields in ascending number, plain scalars and strings only when
// they differ from their default, optional fields and sub-messages whenever present.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tolvane::agent::v1 {

// google.protobuf.Timestamp
struct Timestamp {
  int64_t seconds = 0;
  int32_t nanos = 0;
  bool operator==(const Timestamp&) const = default;
};

struct HealthCheckRequest {
  bool operator==(const HealthCheckRequest&) const = default;
};

struct HealthCheckResponse {
  std::string version;
  bool healthy = false;
  bool operator==(const HealthCheckResponse&) const = default;
};

struct Package {
  std::string name;
  std::string version;
  bool is_first_party = false;
  bool operator==(const Package&) const = default;
};

// `type`, `status` and the batch's `action` are open enumerations: any int32 number may arrive and is
// kept as it is; what a number means is decided where it is used.
struct Notification {
  std::string id;
  int32_t type = 0;
  std::optional<std::string> policy_id;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> last_reminded_at;
  std::optional<Timestamp> deadline_at;
  int32_t status = 0;
  std::optional<std::string> custom_message;
  std::optional<bool> do_not_disturb;
  std::vector<Package> packages;
  bool operator==(const Notification&) const = default;
};

struct WatchNotificationsRequest {
  bool operator==(const WatchNotificationsRequest&) const = default;
};

struct WatchNotificationsResponse {
  int32_t action = 0;
  std::vector<Notification> notifications;
  bool operator==(const WatchNotificationsResponse&) const = default;
};

struct CommandSetBrandingMessage {
  std::string branding_message;
  bool operator==(const CommandSetBrandingMessage&) const = default;
};

struct CommandSetTrayTooltip {
  std::string tooltip_text;
  bool operator==(const CommandSetTrayTooltip&) const = default;
};

struct CommandSetTitlebarTitle {
  std::string titlebar_title;
  bool operator==(const CommandSetTitlebarTitle&) const = default;
};

struct Command {
  // The oneof `command`; std::monostate when no case is set. Alternatives are in field-number order
  // (index 1 is field 1).
  using Case =
      std::variant<std::monostate, CommandSetBrandingMessage, CommandSetTrayTooltip, CommandSetTitlebarTitle>;
  Case command;
  bool operator==(const Command&) const = default;
};

struct WatchCommandsRequest {
  bool operator==(const WatchCommandsRequest&) const = default;
};

struct WatchCommandsResponse {
  std::optional<Command> command;
  bool operator==(const WatchCommandsResponse&) const = default;
};

struct UserInfo {
  std::optional<std::string> real_name;
  std::string username;
  bool operator==(const UserInfo&) const = default;
};

struct AcceptNotificationRequest {
  std::string notification_id;
  std::optional<UserInfo> user;
  bool operator==(const AcceptNotificationRequest&) const = default;
};

struct AcceptNotificationResponse {
  bool operator==(const AcceptNotificationResponse&) const = default;
};

// Nesting limit of the decoder, counted from the top-level message.
inline constexpr int kRecursionLimit = 100;

// The wire form of a message.
std::string encode(const HealthCheckRequest& m);
std::string encode(const HealthCheckResponse& m);
std::string encode(const WatchNotificationsRequest& m);
std::string encode(const WatchNotificationsResponse& m);
std::string encode(const Notification& m);
std::string encode(const Package& m);
std::string encode(const Timestamp& m);
std::string encode(const WatchCommandsRequest& m);
std::string encode(const WatchCommandsResponse& m);
std::string encode(const Command& m);
std::string encode(const CommandSetBrandingMessage& m);
std::string encode(const CommandSetTrayTooltip& m);
std::string encode(const CommandSetTitlebarTitle& m);
std::string encode(const AcceptNotificationRequest& m);
std::string encode(const AcceptNotificationResponse& m);
std::string encode(const UserInfo& m);

// Appends the wire form to `out` (after a frame prefix, say), making room for it once.
template <class M>
void encode_to(std::string& out, const M& m);

// Decodes one message from its wire form. The error has kind InvalidData and the full
// "failed to decode Protobuf message: ..." text as its message.
template <class M>
Result<M> decode(std::string_view bytes);

// Decodes into an existing value, merging as protobuf does when the same message arrives in parts.
// On error `into` holds an unspecified mix of old and new fields.
template <class M>
Status merge(M& into, std::string_view bytes);

// The service and its methods.
inline constexpr std::string_view kServiceName = "agent.v1.TolvaneUIService";

struct HealthCheckMethod {
  using Request = HealthCheckRequest;
  using Response = HealthCheckResponse;
  static constexpr bool kServerStreaming = false;
  static constexpr std::string_view kPath = "/agent.v1.TolvaneUIService/HealthCheck";
};
struct AcceptNotificationMethod {
  using Request = AcceptNotificationRequest;
  using Response = AcceptNotificationResponse;
  static constexpr bool kServerStreaming = false;
  static constexpr std::string_view kPath = "/agent.v1.TolvaneUIService/AcceptNotification";
};
struct WatchNotificationsMethod {
  using Request = WatchNotificationsRequest;
  using Response = WatchNotificationsResponse;
  static constexpr bool kServerStreaming = true;
  static constexpr std::string_view kPath = "/agent.v1.TolvaneUIService/WatchNotifications";
};
struct WatchCommandsMethod {
  using Request = WatchCommandsRequest;
  using Response = WatchCommandsResponse;
  static constexpr bool kServerStreaming = true;
  static constexpr std::string_view kPath = "/agent.v1.TolvaneUIService/WatchCommands";
};

}  // namespace tolvane::agent::v1
