#pragma once
// The run of the WebView2 bootstrapper: in a process group of its own (a kill reaches whatever it
// started), its standard output and standard error captured together, bounded in time and in the output
// kept, and killed when the context is cancelled.

#include <string>
#include <vector>

#include "base/error.h"
#include "internal/agent_resources/tolvane_ui/webview_options.h"
#include "internal/ctx/context.h"

namespace watchdog::tolvane_ui {

// Runs `path` (through the PE runner when one is set) with `args`, standard output and standard error
// captured together in the order written. The error is the cause only; the output comes with it.
struct InstallerRun {
  std::string output;
  tolvane::Status status;
};
InstallerRun runInstaller(const ContextPtr& ctx, const std::string& path,
                          const std::vector<std::string>& args, const WebviewOptions& options);

}  // namespace watchdog::tolvane_ui
