/*
 * Describes the tray program to the watchdog and decides whether it may run. The constructor
 * derives the process name and the start command from the tray path, Setup fills in the
 * environment and then runs the WebView2 hook, and Start launches the program in a given session
 * from that stored configuration. Setup therefore has to come before Start, which reads the
 * variables it wrote.
 */
#include "internal/agent_resources/tolvane_ui/resource.h"

#include <filesystem>

#include "base/env.h"
#include "internal/agent_resources/paths.h"
#include "slog/slog.h"

namespace watchdog::tolvane_ui {

namespace slog = tolvane::slog;

using agent_resources::join_path;

ResourcePaths NewResourcePaths() {
  std::string program_files = tolvane::env_var("PROGRAMFILES").value;
  std::string folder = join_path({program_files, "Velmora"});
  return {join_path({folder, "tolvane-ui-disable"}), join_path({folder, "tolvane-ui.exe"})};
}

Resource::Resource(ResourcePaths paths, WebviewSetup setUpWebview)
    : sessionEnumerator_(system::FindActiveSessions),
      paths_(std::move(paths)),
      setUpWebview_(std::move(setUpWebview)) {
  config_.Name = "TolvaneUI";
  // Only the last path component is kept, such as "tolvane-ui.exe".
  config_.Process = std::filesystem::path(paths_.tray).filename().string();
  config_.StartCmd = paths_.tray;
}

std::shared_ptr<Resource> NewResource(ResourcePaths paths, WebviewSetup setUpWebview) {
  return std::make_shared<Resource>(std::move(paths), std::move(setUpWebview));
}

bool Resource::IsUIEnabled() const {
  // Any failure to read the marker's status counts as no marker.
  return !agent_resources::file_status(paths_.disableUIFile);
}

// Only a NotFound error counts as absent; a file whose status cannot be read for another reason,
// such as denied access, leaves the tray enabled.
bool Resource::isBinaryPresent() const {
  auto st = agent_resources::file_status(paths_.tray);
  return st || st.error().kind() != tolvane::ErrorKind::NotFound;
}

bool Resource::IsEnabled() {
  // The marker is tested first, so a tray switched off on purpose does not log a missing binary.
  if (!IsUIEnabled()) return false;
  if (isBinaryPresent()) return true;
  slog::info(nullptr, "Disabling tray resource as its binary may not be present.");
  return false;
}

tolvane::Status Resource::buildSystemEnvironment() {
  for (const char* name : {"SystemRoot", "SystemDrive"}) {
    auto var = tolvane::env_var(name);
    // Both variables are required: the first one missing fails the set-up.
    if (!var.is_set()) return tolvane::fail(std::string("environment variable ") + name + " not found");
    (*config_.EnvVars)[name] = var.value;
  }
  return {};
}

tolvane::Status Resource::setupThirdPartyDependencies(const ContextPtr& ctx) {
  // An empty hook means there is nothing to install, which is a success.
  if (!setUpWebview_) return {};
  if (auto st = setUpWebview_(ctx); !st) {
    slog::error(ctx, "failed to install webview dependencies",
                {slog::str("resource", "TolvaneUI"), slog::err("reason", st.error())});
    return st;
  }
  return {};
}

tolvane::Status Resource::Setup(const ContextPtr& ctx) {
  // Comes first because it is cheap: a missing variable fails before any download starts.
  TRY(buildSystemEnvironment());
  return setupThirdPartyDependencies(ctx);
}

tolvane::Result<system::ProcessPtr> Resource::Start(const ContextPtr& ctx,
                                                    const system::SessionPtr& session) {
  return session->CreateUserProcess(ctx, config_.StartCmd, config_.StartArgs, *config_.EnvVars);
}

}  // namespace watchdog::tolvane_ui
