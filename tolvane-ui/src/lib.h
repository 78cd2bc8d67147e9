#pragma once
// The tray program's start-up: the version switch, `run` (logging, the disable marker, then the
// application start) and the disable marker check.

#include <memory>
#include <string>
#include <string_view>

namespace tolvane::rt {
class Runtime;
}

namespace tolvane::lib {

inline constexpr std::string_view kVersion = "2.6.13";

// True when the first argument after the program path is exactly "-v", "version" or "--version".
bool is_version_switch(int argc, const char* const* argv);

// Prints "Agent tray version: 2.6.13" when there is a console to print to, then ends the process with
// exit code 0.
[[noreturn]] void print_version();

// Sets up logging (a failure ends the process with exit code 101), honours the disable marker and starts
// the application, whose tasks go to `runtime`. Returns the process exit code: 0 when the marker stops the
// start, otherwise the event loop's exit code.
int run(const std::shared_ptr<rt::Runtime>& runtime);

// True when "Velmora/tolvane-ui-disable" exists (file or folder) under Program Files (x86). A failed
// folder lookup is logged and counts as not disabled.
bool is_disabled();

// The application start that follows the disable marker (the agent link's manager task, the web-view
// application and its event loop); returns the event loop's exit code.
int start_application(const std::shared_ptr<rt::Runtime>& runtime);

// Writes "<message>\n" to standard error and ends the process with exit code 101.
[[noreturn]] void fatal(std::string_view message);

}  // namespace tolvane::lib
