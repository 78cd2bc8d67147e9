/*
 * Takes the page's command calls from the framework, decodes them, runs them and sends back the
 * answer. command_dispatcher looks the name up in a table, which also decides whether the work
 * happens at once or in a spawned task. Either way decode_command turns the JSON arguments into a
 * typed variant, run_command executes it through a visitor, and answer resolves or rejects the
 * call. The health and notification commands read the latest values from the shared application
 * state under its locks.
 */
#include "src/commands.h"

#include <array>
#include <utility>

#include "src/connection/agent.h"
#include "src/connection/conn.h"
#include "src/frontend/handlers.h"
#include "src/helpers/app_desktop.h"
#include "src/helpers/focus.h"
#include "src/helpers/window_sizing.h"
#include "src/logging.h"
#include "src/state.h"
#include "tracing/tracing.h"
#include "webapp/app.h"

namespace tolvane::lib {
namespace {

using helpers::tray_icon::TrayIconType;

// Pairs a command's exact name with the place where it runs.
struct CommandName {
  std::string_view name;
  CommandThread thread;
};
// This table decides which names are accepted at all. A new command needs an entry here, a branch
// in decode_command, an alternative in PageCommand and an overload in the visitor of run_command.
constexpr std::array<CommandName, 9> kCommands = {{
    {"resize_window", CommandThread::Main},
    {"display_reminder", CommandThread::Main},
    {"log_frontend_message", CommandThread::Main},
    {"check_is_dark_themed", CommandThread::Main},
    {"get_tray_icon_path", CommandThread::Main},
    {"get_demo_mode", CommandThread::Async},
    {"dismiss_notification", CommandThread::Async},
    {"get_latest_health", CommandThread::Async},
    {"get_latest_notifications", CommandThread::Async},
}};

using Decoded = tl::expected<PageCommand, ArgumentError>;

tl::unexpected<ArgumentError> argument_error(std::string_view key, std::string detail) {
  return tl::unexpected(ArgumentError{std::string(key), std::move(detail)});
}

// The returned pointer refers into `args`, which has to outlive it. A key whose value is null
// counts as present and is left to the caller's type check.
tl::expected<const Json*, ArgumentError> find(const Json& args, std::string_view key) {
  auto it = args.find(std::string(key));
  if (it == args.end()) return argument_error(key, "missing required key " + std::string(key));
  return &*it;
}

// Numbers only: JSON booleans are not numbers here (nlohmann would turn them into 0 and 1).
tl::expected<double, ArgumentError> number(const Json& args, std::string_view key) {
  // On a missing key the macro returns find's error from this function, so the type check below
  // has a value to look at.
  ASSIGN_OR_RETURN(auto value, find(args, key));
  if (!value->is_number())
    return argument_error(key, std::string("type must be number, but is ") + value->type_name());
  // Integers are accepted as well: 300 becomes 300.0.
  return value->get<double>();
}

tl::expected<std::string, ArgumentError> text(const Json& args, std::string_view key) {
  ASSIGN_OR_RETURN(auto value, find(args, key));
  if (!value->is_string())
    return argument_error(key, std::string("type must be string, but is ") + value->type_name());
  return value->get<std::string>();
}

// The parser gets the JSON value itself, not a string, so it also judges a wrong type; its message
// becomes the detail of the argument error.
tl::expected<TrayIconType, ArgumentError> icon_type(const Json& args, std::string_view key) {
  ASSIGN_OR_RETURN(auto value, find(args, key));
  auto type = helpers::tray_icon::parse_tray_icon_type(*value);
  if (!type) return argument_error(key, type.error().message());
  return *type;
}

Json answer_health() {
  event::AgentHealth health;
  {
    // The lock is held just for the copy; the conversion to JSON runs after the block has released
    // it, so writers do not wait for it.
    auto latest = app_state().latest_health.lock();
    health = *latest;
  }
  return health;
}

Json answer_notifications() {
  std::vector<event::Notification> notifications;
  {
    // Copied under the lock, then logged and converted outside it, as in answer_health.
    auto latest = app_state().latest_notifications.lock();
    notifications = *latest;
  }
  TLOG_DEBUG(connection::kAgentTarget, "Got {} initial notifications", notifications.size());
  return notifications;
}

// Each path through here calls the responder once: with the argument error, the result or the
// command's error.
void answer(const webapp::Invocation& invocation, const Decoded& command) {
  if (!command) {
    invocation.responder.reject(
        webapp::arg_error(invocation.command, command.error().key, command.error().detail).message());
    // Arguments that do not decode end the call here, before a desktop is created or the command
    // has had an effect.
    return;
  }
  auto desktop = helpers::app_desktop(invocation.app);
  // `deps` is left at its default, so an acceptance uses the real session user and the
  // process-wide channel.
  auto result = run_command(*desktop, *command);
  if (result)
    invocation.responder.resolve(std::move(*result));
  else
    invocation.responder.reject(result.error().message());
}

}  // namespace

std::optional<CommandThread> command_thread(std::string_view name) {
  // The comparison is exact and case-sensitive; a scan is enough for a table this short.
  for (const auto& command : kCommands)
    if (command.name == name) return command.thread;
  return std::nullopt;
}

// Expects a name that command_thread has accepted, because there is no result for an unknown one.
tl::expected<PageCommand, ArgumentError> decode_command(std::string_view name, const Json& args) {
  if (name == "resize_window") {
    // Arguments are checked in this order and the first error returns at once: if both are
    // missing, the page hears about "width".
    ASSIGN_OR_RETURN(auto width, number(args, "width"));
    ASSIGN_OR_RETURN(auto height, number(args, "height"));
    return commands::ResizeWindow{width, height};
  }
  if (name == "log_frontend_message") {
    ASSIGN_OR_RETURN(auto level, text(args, "level"));
    ASSIGN_OR_RETURN(auto message, text(args, "message"));
    return commands::LogFrontendMessage{std::move(level), std::move(message)};
  }
  if (name == "get_tray_icon_path") {
    ASSIGN_OR_RETURN(auto type, icon_type(args, "iconType"));
    return commands::GetTrayIconPath{type};
  }
  if (name == "dismiss_notification") {
    ASSIGN_OR_RETURN(auto id, text(args, "notificationId"));
    return commands::DismissNotification{std::move(id)};
  }
  if (name == "display_reminder") return commands::DisplayReminder{};
  if (name == "check_is_dark_themed") return commands::CheckIsDarkThemed{};
  if (name == "get_demo_mode") return commands::GetDemoMode{};
  if (name == "get_latest_health") return commands::GetLatestHealth{};
  // Reached by elimination for get_latest_notifications. A name added to kCommands without a
  // branch above would also end up here.
  return commands::GetLatestNotifications{};
}

Result<Json> run_command(helpers::Desktop& desktop, const PageCommand& command, const CommandDeps& deps) {
  // std::visit requires an overload for each alternative of PageCommand, so a command without a
  // body does not compile. The references are valid because the visitor is used only within this
  // call.
  struct Visitor {
    helpers::Desktop& desktop;
    const CommandDeps& deps;
    Result<Json> operator()(const commands::ResizeWindow& c) const {
      helpers::resize_main_window(desktop, c.width, c.height, true);
      // A command with nothing to report answers with JSON null, which still resolves the page's
      // call.
      return Json(nullptr);
    }
    Result<Json> operator()(const commands::DisplayReminder&) const {
      frontend::display_reminder(desktop);
      return Json(nullptr);
    }
    Result<Json> operator()(const commands::LogFrontendMessage& c) const {
      log_frontend(c.level, c.message);
      return Json(nullptr);
    }
    Result<Json> operator()(const commands::CheckIsDarkThemed&) const {
      return Json(helpers::system_is_dark());
    }
    Result<Json> operator()(const commands::GetTrayIconPath& c) const {
      auto path = helpers::tray_icon::get_tray_icon_path(c.icon_type);
      // A path that is not available is a normal answer, null, rather than an error.
      return path ? Json(*path) : Json(nullptr);
    }
    Result<Json> operator()(const commands::GetDemoMode&) const {
      return Json(connection::demo_mode_enabled());
    }
    Result<Json> operator()(const commands::DismissNotification& c) const {
      // A failed acceptance leaves the function here with its error; on success the page gets the
      // same id back.
      TRY(connection::accept_notification(c.notification_id, deps.accept));
      return Json(c.notification_id);
    }
    Result<Json> operator()(const commands::GetLatestHealth&) const { return answer_health(); }
    Result<Json> operator()(const commands::GetLatestNotifications&) const { return answer_notifications(); }
  };
  return std::visit(Visitor{desktop, deps}, command);
}

bool command_dispatcher(const webapp::Invocation& invocation) {
  auto thread = command_thread(invocation.command);
  // False tells the caller that the name is not one of ours; the responder has not been touched.
  if (!thread) return false;
  if (*thread == CommandThread::Main) {
    // Runs to the end, answer included, before the dispatcher returns, so a slow body here holds
    // up the calling thread.
    answer(invocation, decode_command(invocation.command, invocation.args));
  } else {
    // The task may run after this function has returned, so the lambda captures a copy of the
    // invocation instead of the reference. Decoding happens in the task too.
    invocation.app.spawn(
        [invocation] { answer(invocation, decode_command(invocation.command, invocation.args)); });
  }
  // True means the command was taken on, not that it succeeded; failures go through the responder.
  return true;
}

}  // namespace tolvane::lib
