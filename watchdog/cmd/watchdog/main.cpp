// The watchdog's entry: start-up values, logging, the start record, then the command line.

#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/fd.h"
#include "internal/cmd/watchdog/watchdog.h"
#include "internal/logging/logging.h"
#include "service/service.h"
#include "slog/slog.h"
#include "windows/known_folders.h"

#ifndef WATCHDOG_VERSION
#define WATCHDOG_VERSION "1.6.0"
#endif
#ifndef WATCHDOG_COMMIT
#define WATCHDOG_COMMIT ""
#endif
#ifndef WATCHDOG_DATE
#define WATCHDOG_DATE ""
#endif
#ifndef WATCHDOG_BUILT_BY
#define WATCHDOG_BUILT_BY ""
#endif

int main(int argc, char** argv) {
  using namespace watchdog;
  namespace slog = tolvane::slog;
  // Before anything opens a file: a closed 0-2 would hand its number to a log file.
  tolvane::ensure_standard_descriptors();
  service::Initialize();
  // The folder separator of this platform joins the log folder to ALLUSERSPROFILE.
  const std::string loggingDirectory = tolvane::win::all_users_profile() + "/tolvane";

  if (auto st = logging::ConfigDefaultLog(loggingDirectory); !st) {
    slog::printf_line("failed to configure logging: " + st.error().chain());
  }
  slog::info(nullptr, "starting watchdog",
             {slog::str("version", WATCHDOG_VERSION), slog::str("commit", WATCHDOG_COMMIT),
              slog::str("date", WATCHDOG_DATE), slog::str("builtBy", WATCHDOG_BUILT_BY)});

  int code = cmd::Execute(std::vector<std::string>(argv + 1, argv + argc));
  // Give the loop's clean-up (terminating what it tracks) a bounded time to finish.
  if (auto* p = cmd::running_program()) p->WaitForWorker(std::chrono::seconds(5));
  std::fflush(stdout);
  ::_exit(code);
}
