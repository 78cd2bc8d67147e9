/*
 * Brings the tray program up in stages. run starts logging, checks the disable marker, spawns the
 * manager task and hands the main thread to the event loop. The framework calls back into
 * setup_app for the tray and watchers, and into handle_run_event, which at Ready waits for the
 * page's own signal. Only then does on_frontend_ready start the forwarders, so their events are
 * not sent before the page has reported in. Background work holds its own Desktop handle, because
 * it outlives the callback that started it.
 */
#include "src/lib.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include <unistd.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "runtime/runtime.h"
#include "src/bundle/app_context.h"
#include "src/commands.h"
#include "src/connection/agent.h"
#include "src/grpc_manager.h"
#include "src/helpers/app_desktop.h"
#include "src/helpers/tray_icon/windows.h"
#include "src/helpers/window_sizing.h"
#include "src/logging.h"
#include "src/state.h"
#include "src/utils/known_paths.h"
#include "tracing/tracing.h"
#include "webapp/app.h"
#include "windows/console.h"

namespace tolvane::lib {
namespace {

// The forwarders' events go to every listener of the application.
class DesktopEvents final : public connection::EventSink {
 public:
  explicit DesktopEvents(std::shared_ptr<helpers::Desktop> desktop) : desktop_(std::move(desktop)) {}
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    return desktop_->emit(event, payload);
  }

 private:
  std::shared_ptr<helpers::Desktop> desktop_;
};

}  // namespace

bool is_version_switch(int argc, const char* const* argv) {
  // A null argv[1] is rejected first, since building a string_view from a null pointer is
  // undefined.
  if (argc < 2 || argv[1] == nullptr) return false;
  std::string_view arg = argv[1];
  return arg == "-v" || arg == "version" || arg == "--version";
}

void print_version() {
  // Without a console there is nowhere to print, and the process still ends with code 0.
  if (!win::attach_parent_console()) _exit(0);
  std::fputs(fmt::format("Agent tray version: {}\n", kVersion).c_str(), stdout);
  (void)std::fflush(stdout);
  // _exit does not flush stdio buffers, so the text would be lost without the flush before it.
  _exit(0);
}

void fatal(std::string_view message) {
  // Standard output is flushed first because _exit would discard what is still buffered there.
  std::fflush(stdout);
  std::fputs(fmt::format("{}\n", message).c_str(), stderr);
  std::fflush(stderr);
  _exit(101);
}

bool is_disabled() {
  auto folder = utils::program_files_x86_dir();
  if (!folder) {
    TLOG_ERROR(kLibTarget, "Failed to get Program Files (x86) path: {}", folder.error());
    return false;
  }
  TLOG_INFO(kLibTarget, "program files dir: {}", quoted_debug(folder->string()));
  std::error_code ec;
  // The overload with an error code does not throw on a file system error; such an error counts as
  // not disabled.
  return std::filesystem::exists(*folder / "Velmora" / "tolvane-ui-disable", ec) && !ec;
}

// The holder is registered before start_tray runs, because create_tray keeps the icon in it only
// when one is registered. A failed folder grant is logged and does not stop the steps after it.
void setup_app(helpers::Desktop& desktop) {
  (void)desktop.manage_tray_holder(std::make_shared<helpers::TrayHolder>());
  if (auto granted = helpers::tray_icon::grant_icons_dir_access(desktop); !granted)
    TLOG_ERROR(kLibTarget, "Failed to grant icon directory permissions: {}", granted.error());
  helpers::tray_icon::start_tray(desktop, *app_state().taskbar_watcher);
  if (desktop.window(helpers::kMainWindow))
    std::thread([app = desktop.clone()] { helpers::watch_text_scale_factor(*app); }).detach();
}

void handle_run_event(helpers::Desktop& desktop, webapp::RunEvent event) {
  if (event != webapp::RunEvent::Ready) return;
  TLOG_INFO(kLibTarget, "App is ready. Waiting for frontend...");
  auto app = desktop.clone();
  TLOG_INFO(kLibTarget, "Registering frontend-ready listener");
  desktop.once(kFrontendReady, [app] { on_frontend_ready(*app); });
}

void on_frontend_ready(helpers::Desktop& desktop) {
  TLOG_INFO(kLibTarget, "Frontend ready event received, starting all forwarding");
  // One sink is shared by the three tasks; each closure holds a reference, which keeps the sink
  // and its Desktop handle alive until the last of them is gone.
  auto events = std::make_shared<DesktopEvents>(desktop.clone());
  (void)desktop.spawn([events] { (void)connection::forward_notifications(events); });
  (void)desktop.spawn([events] { (void)connection::forward_commands(events); });
  (void)desktop.spawn([events] { (void)connection::forward_health(events); });
}

int run(const std::shared_ptr<rt::Runtime>& runtime) {
  // Logging comes first because the marker check below already writes to the log.
  if (auto logging = init_logging(); !logging)
    fatal(fmt::format("Failed to initialize logging: {}", logging.error()));
  TLOG_INFO(kLibTarget, "Logging initialized");
  // Checked before the manager task and the application exist, so a disabled start has nothing to
  // tear down.
  if (is_disabled()) {
    TLOG_INFO(kLibTarget, "Not starting tolvane-ui as it is disabled.");
    return 0;
  }
  TLOG_INFO(kLibTarget, "Starting tolvane-ui, version: {}", kVersion);

  // On the entry runtime and never joined: the manager waits for its bridge loop for the life of the
  // process, and the main thread belongs to the event loop.
  (void)runtime->spawn([] { grpc_manager(); });

  webapp::AppBuilder builder;
  builder.shell_plugin()
      .fs_plugin()
      .command_dispatcher(&command_dispatcher)
      .setup([](const webapp::AppHandle& app) -> Status {
        setup_app(*helpers::app_desktop(app));
        return {};
      });
  webapp::AppConfig config = ui::app_context_or_exit();
  auto app = builder.build(std::move(config));
  if (!app) {
    // Also in the log file: started in a session, standard error leads nowhere.
    TLOG_ERROR(kLibTarget, "Error while running the app: {}", app.error());
    fatal(fmt::format("Error while running the app: {}", app.error()));
  }
  // Blocks the calling thread until the event loop ends and passes its exit code on.
  return app->run([](const webapp::AppHandle& handle, webapp::RunEvent event) {
    handle_run_event(*helpers::app_desktop(handle), event);
  });
}

}  // namespace tolvane::lib
