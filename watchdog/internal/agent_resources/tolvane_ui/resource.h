#pragma once
// The tray program as a monitored resource: "TolvaneUI", started in every active user session with no
// arguments and exactly SystemRoot and SystemDrive in its environment; switched off by the marker
// "tolvane-ui-disable" or by a missing executable.

#include <functional>

#include "internal/watchdog/watchdog.h"

namespace watchdog::tolvane_ui {

struct ResourcePaths {
  std::string disableUIFile;
  std::string tray;
};

// From PROGRAMFILES: "<PROGRAMFILES>/Velmora/tolvane-ui-disable" and "<PROGRAMFILES>/Velmora/tolvane-ui.exe".
ResourcePaths NewResourcePaths();

// The one-time WebView2 runtime step of the set-up.
using WebviewSetup = std::function<tolvane::Status(const ContextPtr&)>;

class Resource : public watchdog::Resource {
 public:
  Resource(ResourcePaths paths, WebviewSetup setUpWebview);
  watchdog::ResourceConfig Config() const override { return config_; }
  bool IsEnabled() override;
  bool IsUIEnabled() const;
  system::SessionEnumerator SessionEnumerator() override { return sessionEnumerator_; }
  tolvane::Status Setup(const ContextPtr& ctx) override;
  tolvane::Result<system::ProcessPtr> Start(const ContextPtr& ctx,
                                            const system::SessionPtr& session) override;

  // Lets tests list their own sessions.
  void set_session_enumerator(system::SessionEnumerator e) { sessionEnumerator_ = std::move(e); }

 private:
  bool isBinaryPresent() const;
  tolvane::Status buildSystemEnvironment();
  tolvane::Status setupThirdPartyDependencies(const ContextPtr& ctx);

  watchdog::ResourceConfig config_;
  system::SessionEnumerator sessionEnumerator_;
  ResourcePaths paths_;
  WebviewSetup setUpWebview_;
};

std::shared_ptr<Resource> NewResource(ResourcePaths paths, WebviewSetup setUpWebview);

}  // namespace watchdog::tolvane_ui
