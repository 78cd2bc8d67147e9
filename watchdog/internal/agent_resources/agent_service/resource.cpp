/*
 * Describes the agent service to the watchdog: how to recognise its process, whether it can run
 * here, and how to start it. The path built from PROGRAMFILES feeds both the process name and the
 * presence check, while Start goes by service name through the session it is given.
 */
#include "internal/agent_resources/agent_service/resource.h"

#include <filesystem>

#include "base/env.h"
#include "internal/agent_resources/paths.h"
#include "slog/slog.h"

namespace watchdog::agent_service {

namespace slog = tolvane::slog;

using agent_resources::join_path;

ResourcePaths NewResourcePaths() {
  std::string folder = join_path({tolvane::env_var("PROGRAMFILES").value, "Velmora"});
  return {join_path({folder, "tolvane.exe"})};
}

Resource::Resource(ResourcePaths paths)
    : sessionEnumerator_(system::CurrentSystemSession), serviceName_("tolvane"), paths_(std::move(paths)) {
  config_.Name = "AgentService";
  // Only the file name, "tolvane.exe" for the default path, without its folder.
  config_.Process = std::filesystem::path(paths_.agent).filename().string();
  config_.StartCmd = paths_.agent;
}

std::shared_ptr<Resource> NewResource(ResourcePaths paths) {
  return std::make_shared<Resource>(std::move(paths));
}

bool Resource::isBinaryPresent() const {
  auto st = agent_resources::file_status(paths_.agent);
  if (st) return true;
  if (st.error().kind() == tolvane::ErrorKind::NotFound) return false;
  slog::warn(nullptr, "failed to check agent service binary", {slog::err("err", st.error())});
  // Only a definite NotFound disables the resource; a status that cannot be read, such as access
  // denied, is logged and counts as present.
  return true;
}

bool Resource::IsEnabled() {
  if (isBinaryPresent()) return true;
  slog::info(nullptr, "Disabling agent service resource as its binary may not be present.");
  return false;
}

tolvane::Status Resource::Setup(const ContextPtr&) {
  return {};
}

tolvane::Result<system::ProcessPtr> Resource::Start(const ContextPtr& ctx,
                                                    const system::SessionPtr& session) {
  return session->StartServiceProcess(ctx, serviceName_, config_.StartArgs);
}

}  // namespace watchdog::agent_service
