#pragma once
// The tray program's start-up: the version switch, `run` (logging, the disable marker, the agent link's
// manager task, the web-view application and its event loop), the disable marker check, and the
// application's set-up step and Ready handling.

#include <memory>
#include <string>
#include <string_view>

#include "src/log_target.h"

namespace tolvane::rt {
class Runtime;
}
namespace tolvane::webapp {
class AppHandle;
enum class RunEvent;
}  // namespace tolvane::webapp
namespace tolvane::helpers {
class Desktop;
}

namespace tolvane::lib {

inline constexpr std::string_view kVersion = "2.6.13";
inline constexpr char kFrontendReady[] = "frontend-ready";

// True when the first argument after the program path is exactly "-v", "version" or "--version".
bool is_version_switch(int argc, const char* const* argv);

// Prints "Agent tray version: 2.6.13" when there is a console to print to, then ends the process with
// exit code 0.
[[noreturn]] void print_version();

// Sets up logging (a failure ends the process with exit code 101) and honours the disable marker (0).
// Otherwise starts the agent link's manager task as a detached task on `runtime`, builds the application
// (exit code 101 when that fails) and runs its event loop on the calling thread; returns the event loop's
// exit code once the loop has ended.
int run(const std::shared_ptr<rt::Runtime>& runtime);

// True when "Velmora/tolvane-ui-disable" exists (file or folder) under Program Files (x86). A failed
// folder lookup is logged and counts as not disabled.
bool is_disabled();

// The set-up step, on the main thread at Ready, after window "main" was created: the tray-icon holder,
// the page's read access to the custom icon folder, the tray icon with its taskbar watcher and, when
// window "main" exists, the text-scale watcher thread. Always succeeds.
void setup_app(helpers::Desktop& desktop);

// The event loop's callback: at Ready it registers the one-time "frontend-ready" listener that starts
// the three forwarders.
void handle_run_event(helpers::Desktop& desktop, webapp::RunEvent event);

// The body of that listener: starts the notification, command and health forwarders, in that order, on
// the framework's runtime.
void on_frontend_ready(helpers::Desktop& desktop);

// Writes "<message>\n" to standard error and ends the process with exit code 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tolvane::lib
