#pragma once
// The tray program's compiled-in application configuration: its identity, its one window "main", the
// grant of the page, the embedded page files and the default window icon. Nothing in it depends on the
// machine, the user or the environment.

#include <cstddef>
#include <functional>
#include <string_view>

#include "base/error.h"
#include "webapp/config.h"

namespace tolvane::ui {

inline constexpr std::string_view kAppIdentifier = "com.velmora.tolvane-ui";
inline constexpr std::string_view kAppName = "tolvane-ui";
inline constexpr std::string_view kAppVersion = "2.6.13";
inline constexpr std::string_view kMainWindowLabel = "main";

// The configuration is built on a thread of its own with this stack (the main thread has less).
inline constexpr size_t kConfigThreadStackSize = size_t{8} << 20;
inline constexpr std::string_view kConfigThreadName = "app-context";
inline constexpr std::string_view kConfigThreadError = "unable to create thread with 8MiB stack";

// The complete configuration. A compiled-in constant that does not parse throws std::logic_error.
webapp::AppConfig build_app_context();

// Runs `build` on a new thread named kConfigThreadName with a stack of `stack_size` bytes, waits for it
// and returns its value after the framework's own checks. Fails with kConfigThreadError when the thread
// cannot be created, and with "building the application context failed: " and the reason when `build`
// throws or its value does not pass the checks.
Result<webapp::AppConfig> build_on_config_thread(
    const std::function<webapp::AppConfig()>& build = build_app_context,
    size_t stack_size = kConfigThreadStackSize);

// As build_on_config_thread, for the start of the program: on failure it writes the error as one line to
// standard error and ends the process with exit code 101.
webapp::AppConfig app_context_or_exit(const std::function<webapp::AppConfig()>& build = build_app_context,
                                      size_t stack_size = kConfigThreadStackSize);

}  // namespace tolvane::ui
