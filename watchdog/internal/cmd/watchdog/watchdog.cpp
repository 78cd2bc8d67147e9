#include "internal/cmd/watchdog/watchdog.h"

#include <unistd.h>

#include "internal/agent_resources/tolvane_ui/resource.h"
#include "internal/slog/slog.h"
#include "internal/system/registry.h"
#include "internal/watchdog/watchdog.h"

#ifndef WATCHDOG_CMD_VERSION
#define WATCHDOG_CMD_VERSION "dev"
#endif

namespace watchdog::cmd {

const char* const Version = WATCHDOG_CMD_VERSION;

namespace {

void write_out(int fd, const std::string& text) {
  (void)!::write(fd, text.data(), text.size());
}

const char* kRootUsage =
    "Usage:\n"
    "  watchdog [flags]\n"
    "  watchdog [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  version     Print the version of watchdog\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for watchdog\n"
    "\n"
    "Use \"watchdog [command] --help\" for more information about a command.\n";

const char* kVersionUsage =
    "Usage:\n"
    "  watchdog version [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for version\n";

const char* kCompletionUsage =
    "Usage:\n"
    "  watchdog completion [command]\n"
    "\n"
    "Available Commands:\n"
    "  bash        Generate the autocompletion script for bash\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for completion\n";

bool is_help(const std::string& a) {
  return a == "-h" || a == "--help";
}
bool is_flag(const std::string& a) {
  return a.size() > 1 && a[0] == '-';
}

int flag_error(const std::string& flag, const char* usage) {
  std::string name = flag.rfind("--", 0) == 0 ? flag : flag.substr(0, 2);
  std::string text = flag.rfind("--", 0) == 0
                         ? "Error: unknown flag: " + name + "\n"
                         : "Error: unknown shorthand flag: '" + name.substr(1) + "' in " + flag + "\n";
  write_out(2, text + usage + "\n");
  return 1;
}

program* g_program = nullptr;

}  // namespace

program* running_program() {
  return g_program;
}

int Execute(const std::vector<std::string>& args) {
  if (args.empty()) return serviceEntry();
  const std::string& first = args[0];
  if (is_help(first) || first == "help") {
    std::string topic = first == "help" && args.size() > 1 ? args[1] : "";
    if (topic == "version") {
      write_out(1, std::string("Print the version of watchdog\n\n") + kVersionUsage);
    } else {
      write_out(1, std::string("Watchdog service for monitoring various Velmora processes\n\n") + kRootUsage);
    }
    return 0;
  }
  if (is_flag(first)) return flag_error(first, kRootUsage);
  if (first == "version") {
    for (size_t i = 1; i < args.size(); ++i) {
      if (is_help(args[i])) {
        write_out(1, std::string("Print the version of watchdog\n\n") + kVersionUsage);
        return 0;
      }
      if (is_flag(args[i])) return flag_error(args[i], kVersionUsage);
    }
    write_out(1, std::string(Version) + "\n");
    return 0;
  }
  if (first == "completion") {
    if (args.size() > 1 && args[1] == "bash") {
      write_out(1,
                "# bash completion for watchdog\n"
                "complete -W \"completion help version\" watchdog\n");
      return 0;
    }
    write_out(1, std::string("Generate the autocompletion script for watchdog for the specified shell.\n\n") +
                     kCompletionUsage);
    return 0;
  }
  write_out(2,
            "Error: unknown command \"" + first + "\" for \"watchdog\"\nRun 'watchdog --help' for usage.\n");
  return 1;
}

void runWatchdog(const ContextPtr& ctx) {
  // The WebView2 step of the tray program's set-up is supplied by its own module once it exists.
  auto tray = tolvane_ui::NewResource(tolvane_ui::NewResourcePaths(), nullptr);
  auto w = watchdog::NewProcessWatchdog({tray}, {[](watchdog::ProcessWatchdog& pw) {
                                          pw.getStringValue = [](const ContextPtr& c, const std::string& path,
                                                                 const std::string& key) {
                                            return system::WindowsRegistry().GetStringValue(c, path, key);
                                          };
                                        }});
  w.Run(ctx);
}

program::~program() {
  if (worker_.joinable()) worker_.join();
}

tolvane::Status program::Start(service::Service&) {
  {
    std::lock_guard lock(mutex_);
    started_ = true;
  }
  worker_ = std::thread([this] { run(); });
  return {};
}

void program::run() {
  auto ctx = Context::with_cancel(Context::background());
  {
    std::lock_guard lock(mutex_);
    cancelFunc_ = [ctx] { ctx->cancel(); };
  }
  loop_(ctx);
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  finished_cv_.notify_all();
}

tolvane::Status program::Stop(service::Service&) {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mutex_);
    cancel = cancelFunc_;
  }
  if (cancel) cancel();
  return {};
}

bool program::WaitForWorker(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  if (!started_) return true;
  return finished_cv_.wait_for(lock, limit, [&] { return finished_; });
}

int serviceEntry() {
  auto* prg = new program();  // lives until the process ends
  g_program = prg;
  return serviceEntryWith(*prg);
}

int serviceEntryWith(service::Interface& implementation) {
  // Read by the service for the rest of the process: kept where it stays reachable.
  static std::vector<std::unique_ptr<service::Config>>* configs =
      new std::vector<std::unique_ptr<service::Config>>();
  auto* config = configs->emplace_back(std::make_unique<service::Config>()).get();
  config->Name = "watchdog";
  config->DisplayName = "Tray Watchdog Service";
  config->Description = "A service that monitors and manages the tray application";

  auto s = service::New(implementation, config);
  if (!s) {
    slog::printf_line("failed creating service: " + s.error().display());
    return 1;
  }
  auto logger = (*s)->Logger(nullptr);
  if (!logger) {
    slog::printf_line("failed creating logger error " + logger.error().display());
    return 1;
  }
  if (auto st = (*s)->Run(); !st) {
    if (auto logged = (*logger)->Error({std::string("failed to run service error " + st.error().display())});
        !logged) {
      slog::printf_line("failed to log error while trying to run service error " + logged.error().display());
      return 1;
    }
  }
  return 0;
}

}  // namespace watchdog::cmd
