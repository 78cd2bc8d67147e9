#include "src/lib.h"

#include <cstdio>
#include <filesystem>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "src/logging.h"
#include "src/utils/known_paths.h"
#include "tracing/tracing.h"
#include "windows/console.h"

namespace tolvane::lib {

bool is_version_switch(int argc, const char* const* argv) {
  if (argc < 2 || argv[1] == nullptr) return false;
  std::string_view arg = argv[1];
  return arg == "-v" || arg == "version" || arg == "--version";
}

void print_version() {
  if (!win::attach_parent_console()) _exit(0);
  std::fputs(fmt::format("Agent tray version: {}\n", kVersion).c_str(), stdout);
  (void)std::fflush(stdout);
  _exit(0);
}

void fatal(std::string_view message) {
  std::fflush(stdout);
  std::fputs(fmt::format("{}\n", message).c_str(), stderr);
  std::fflush(stderr);
  _exit(101);
}

bool is_disabled() {
  auto folder = utils::program_files_x86_dir();
  if (!folder) {
    TLOG_ERROR(kLibTarget, "Failed to get Program Files (x86) path: {}", folder.error().message());
    return false;
  }
  TLOG_INFO(kLibTarget, "program files dir: {}", quoted_debug(folder->string()));
  std::error_code ec;
  return std::filesystem::exists(*folder / "Velmora" / "tolvane-ui-disable", ec) && !ec;
}

// The application is not assembled yet: no manager task, no window, no event loop. The start ends at
// once with the exit code an event loop that ended normally would give.
int start_application(const std::shared_ptr<rt::Runtime>& /*runtime*/) {
  return 0;
}

int run(const std::shared_ptr<rt::Runtime>& runtime) {
  if (auto logging = init_logging(); !logging)
    fatal(fmt::format("Failed to initialize logging: {}", logging.error().message()));
  TLOG_INFO(kLibTarget, "Logging initialized");
  if (is_disabled()) {
    TLOG_INFO(kLibTarget, "Not starting tolvane-ui as it is disabled.");
    return 0;
  }
  TLOG_INFO(kLibTarget, "Starting tolvane-ui, version: {}", kVersion);
  return start_application(runtime);
}

}  // namespace tolvane::lib
