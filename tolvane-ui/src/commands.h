#pragma once
// The nine page commands: their names, the thread each runs on, the decoding of their arguments (the
// page's camelCase keys; extra keys are ignored) and their bodies.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "src/connection/acceptance.h"
#include "src/helpers/desktop.h"
#include "src/helpers/tray_icon/commands.h"

namespace tolvane::webapp {
struct Invocation;
}

namespace tolvane::lib {

using Json = nlohmann::ordered_json;

namespace commands {
struct ResizeWindow {
  double width = 0;
  double height = 0;
};
struct DisplayReminder {};
struct LogFrontendMessage {
  std::string level;
  std::string message;
};
struct CheckIsDarkThemed {};
struct GetTrayIconPath {
  helpers::tray_icon::TrayIconType icon_type = helpers::tray_icon::TrayIconType::Light;
};
struct GetDemoMode {};
struct DismissNotification {
  std::string notification_id;
};
struct GetLatestHealth {};
struct GetLatestNotifications {};
}  // namespace commands

using PageCommand =
    std::variant<commands::ResizeWindow, commands::DisplayReminder, commands::LogFrontendMessage,
                 commands::CheckIsDarkThemed, commands::GetTrayIconPath, commands::GetDemoMode,
                 commands::DismissNotification, commands::GetLatestHealth, commands::GetLatestNotifications>;

// Main: run there and then, one at a time. Async: a task on the framework's runtime each.
enum class CommandThread { Main, Async };

// The thread of the command with exactly this name; nothing for a name that is none of the nine.
std::optional<CommandThread> command_thread(std::string_view name);

// The first argument that is missing or of the wrong type, with what was wrong with it.
struct ArgumentError {
  std::string key;
  std::string detail;
  bool operator==(const ArgumentError&) const = default;
};

// Decodes the arguments of the command `name` (one of the nine), in the order the command lists them.
tl::expected<PageCommand, ArgumentError> decode_command(std::string_view name, const Json& args);

// What the async commands need besides the command itself.
struct CommandDeps {
  connection::AcceptDeps accept;
};

// Runs a decoded command: its JSON result, or the error text the page gets (dismiss_notification only).
Result<Json> run_command(helpers::Desktop& desktop, const PageCommand& command, const CommandDeps& deps = {});

// The application's command handler: false for a name that is none of the nine.
bool command_dispatcher(const webapp::Invocation& invocation);

}  // namespace tolvane::lib
