#pragma once
// The agent's own Windows service as a monitored resource: "AgentService", recognised by its executable
// "tolvane.exe", started by name ("tolvane") through the service control manager in the watchdog's own
// session and account; switched off while its executable is missing.

#include "internal/watchdog/watchdog.h"

namespace watchdog::agent_service {

struct ResourcePaths {
  std::string agent;
};

// From PROGRAMFILES: "<PROGRAMFILES>/Velmora/tolvane.exe".
ResourcePaths NewResourcePaths();

class Resource : public watchdog::Resource {
 public:
  explicit Resource(ResourcePaths paths);
  watchdog::ResourceConfig Config() const override { return config_; }
  bool IsEnabled() override;
  system::SessionEnumerator SessionEnumerator() override { return sessionEnumerator_; }
  tolvane::Status Setup(const ContextPtr& ctx) override;
  tolvane::Result<system::ProcessPtr> Start(const ContextPtr& ctx,
                                            const system::SessionPtr& session) override;

 private:
  bool isBinaryPresent() const;

  watchdog::ResourceConfig config_;
  system::SessionEnumerator sessionEnumerator_;
  std::string serviceName_;
  ResourcePaths paths_;
};

std::shared_ptr<Resource> NewResource(ResourcePaths paths);

}  // namespace watchdog::agent_service
