#include "internal/cmd/watchdog/watchdog.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include <unistd.h>

#include "base/env.h"
#include "internal/agent_resources/agent_service/resource.h"
#include "internal/agent_resources/tolvane_ui/resource.h"
#include "internal/agent_resources/tolvane_ui/webview.h"
#include "internal/system/registry.h"
#include "internal/watchdog/watchdog.h"
#include "slog/slog.h"
#include "windows/desktop_shell.h"
#include "windows/numbers.h"

#ifndef WATCHDOG_CMD_VERSION
#define WATCHDOG_CMD_VERSION "dev"
#endif

namespace watchdog::cmd {

namespace slog = tolvane::slog;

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

bool is_flag(const std::string& a) {
  return a.size() > 1 && a[0] == '-';
}

// Parses one flag word of a command whose only flag is -h/--help. Returns the error text for an unknown
// flag, or "" (setting `help` when the word asks for it).
std::string parse_flag(const std::string& word, bool& help) {
  if (word.rfind("--", 0) == 0) {
    if (word == "--help") {
      help = true;
      return "";
    }
    return "unknown flag: " + word;
  }
  // A cluster of shorthand flags: every letter must be one.
  for (size_t i = 1; i < word.size(); ++i) {
    if (word[i] != 'h') return "unknown shorthand flag: '" + std::string(1, word[i]) + "' in " + word;
    help = true;
  }
  return "";
}

program* g_program = nullptr;

// TOLVANE_WATCHDOG_POLL_INTERVAL_MS, when set to a whole number of milliseconds above 0, replaces the
// 30-second period (for tests and diagnosis).
void pollIntervalSetting(watchdog::ProcessWatchdog& w) {
  auto text = tolvane::env_var("TOLVANE_WATCHDOG_POLL_INTERVAL_MS").value;
  auto ms = tolvane::win::parse_decimal(text, 24ull * 3600 * 1000);
  if (ms && *ms > 0) w.pollInterval = std::chrono::milliseconds(*ms);
}

void report_exception(const ContextPtr& ctx, const char* what) noexcept {
  try {
    slog::error(ctx, "the reconcile loop ended with an exception", {slog::str("reason", what)});
  } catch (...) {
    // Logging failed as well: nothing is left to tell.
  }
}

}  // namespace

program* running_program() {
  return g_program;
}

int Execute(const std::vector<std::string>& args) {
  // Started from the desktop shell (a double-click): a console program has nothing to show there.
  if (auto shell = tolvane::win::parent_is_desktop_shell(); shell && *shell) {
    write_out(2, "This is a command line tool.\n\nYou need to open cmd.exe and run it from there.\n");
    std::this_thread::sleep_for(std::chrono::seconds(5));
    return 1;
  }
  // "--" ends the flags: every word after it is an argument, whatever it looks like.
  auto dashes = std::find(args.begin(), args.end(), std::string("--"));
  std::vector<std::string> flags, words;
  for (auto it = args.begin(); it != dashes; ++it)
    (is_flag(*it) ? flags : words).push_back(*it);
  // The command is the first word before "--"; the root command takes the others as command names.
  std::string command;
  if (!words.empty() && (words[0] == "version" || words[0] == "help" || words[0] == "completion")) {
    command = words[0];
    words.erase(words.begin());
  }
  if (dashes != args.end()) words.insert(words.end(), dashes + 1, args.end());

  const char* usage = command == "version"      ? kVersionUsage
                      : command == "completion" ? kCompletionUsage
                                                : kRootUsage;
  bool help = false;
  for (const auto& f : flags) {
    if (auto error = parse_flag(f, help); !error.empty()) {
      write_out(2, "Error: " + error + "\n" + usage + "\n");
      return 1;
    }
  }
  const std::string root_help =
      std::string("Watchdog service for monitoring various Velmora processes\n\n") + kRootUsage;
  const std::string version_help = std::string("Print the version of watchdog\n\n") + kVersionUsage;
  const std::string completion_help =
      std::string("Generate the autocompletion script for watchdog for the specified shell.\n\n") +
      kCompletionUsage;
  if (command == "help") {
    std::string topic = words.empty() ? "" : words[0];
    write_out(1, topic == "version" ? version_help : topic == "completion" ? completion_help : root_help);
    return 0;
  }
  if (help) {
    write_out(1, command == "version" ? version_help : command == "completion" ? completion_help : root_help);
    return 0;
  }
  if (command == "version") {
    write_out(1, std::string(Version) + "\n");
    return 0;
  }
  if (command == "completion") {
    if (!words.empty() && words[0] == "bash") {
      write_out(1,
                "# bash completion for watchdog\n"
                "complete -W \"completion help version\" watchdog\n");
      return 0;
    }
    write_out(1, completion_help);
    return 0;
  }
  if (!words.empty()) {
    write_out(2, "Error: unknown command \"" + words[0] +
                     "\" for \"watchdog\"\nRun 'watchdog --help' for usage.\n");
    return 1;
  }
  return serviceEntry();
}

void runWatchdog(const ContextPtr& ctx) {
  auto tray = tolvane_ui::NewResource(tolvane_ui::NewResourcePaths(), tolvane_ui::setUpWebview);
  auto agent = agent_service::NewResource(agent_service::NewResourcePaths());
  auto w = watchdog::NewProcessWatchdog(
      {tray, agent}, {pollIntervalSetting, [](watchdog::ProcessWatchdog& pw) {
                        pw.getStringValue = [](const ContextPtr& c, const std::string& path,
                                               const std::string& key) {
                          return system::WindowsRegistry().GetStringValue(c, path, key);
                        };
                      }});
  w.Run(ctx);
}

program::~program() {
  // A worker left running would outlive what it refers to.
  if (worker_.valid()) (void)worker_.join();
}

tolvane::Status program::Start(service::Service&) {
  auto& runtime = runtime_ ? *runtime_ : tolvane::rt::Runtime::current();
  worker_ = runtime.spawn([this] { run(); });
  return {};
}

void program::run() {
  auto ctx = Context::with_cancel(Context::background());
  {
    std::lock_guard lock(mutex_);
    cancelFunc_ = [ctx] { ctx->cancel(); };
  }
  // Nothing thrown may end the process or skip the loop's clean-up: catching here unwinds the loop,
  // whose clean-up runs on the way out.
  try {
    loop_(ctx);
  } catch (const std::exception& e) {
    report_exception(ctx, e.what());
  } catch (const tolvane::rt::Aborted&) {
    throw;
  } catch (...) {
    report_exception(ctx, "an unknown exception");
  }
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
  if (!worker_.valid()) return true;
  (void)worker_.join_for(limit);
  return worker_.is_finished();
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
    slog::printf_line("failed creating service: " + s.error().chain());
    return 1;
  }
  auto logger = (*s)->Logger({});
  if (!logger) {
    slog::printf_line("failed creating logger error " + logger.error().chain());
    return 1;
  }
  if (auto st = (*s)->Run(); !st) {
    if (auto logged = (*logger)->Error({std::string("failed to run service error " + st.error().chain())});
        !logged) {
      slog::printf_line("failed to log error while trying to run service error " + logged.error().chain());
      return 1;
    }
  }
  return 0;
}

}  // namespace watchdog::cmd
