#pragma once
// The download of the WebView2 bootstrapper over HTTPS (libcurl): the response of the link, after its
// redirects, is streamed into an open file; a status other than 200, a failed transfer, a bound of
// WebviewOptions or the context's cancellation ends it with an error.

#include "base/error.h"
#include "base/fd.h"
#include "internal/agent_resources/tolvane_ui/webview_options.h"
#include "internal/ctx/context.h"

namespace watchdog::tolvane_ui {

// Streams the bootstrapper into `out` (open and empty) and closes it.
tolvane::Status downloadWebView2Installer(const ContextPtr& ctx, tolvane::UniqueFd& out,
                                          const WebviewOptions& options);

}  // namespace watchdog::tolvane_ui
