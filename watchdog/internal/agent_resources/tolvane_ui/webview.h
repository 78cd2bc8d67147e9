#pragma once
// The WebView2 runtime installation that the tray resource runs before it first starts the tray program:
// when the runtime's client key is in none of its three registry places, download the bootstrapper over
// HTTPS into a new file in the staging folder, refuse it unless its Authenticode signature is valid and
// names the expected publisher, run it with "/silent" "/install", and remove the file on every way out.
//
// Settings (environment of the watchdog):
//   TOLVANE_WEBVIEW2_URL   the download link (default: the published link of the Evergreen bootstrapper)
//   TOLVANE_PE_RUNNER      the program that runs a PE file: it is started with the file's path and the
//                          installer's arguments; unset or empty, the file is started itself
//   SSL_CERT_FILE, SSL_CERT_DIR, https_proxy, no_proxy ...  as the TLS library and libcurl read them
//
// Bounds the installation adds: a connection (TCP and TLS) gives up after 30 s; a download slower than
// 1 KiB/s for 60 s, longer than 30 minutes or larger than 256 MiB fails; only HTTPS is requested or
// followed, through at most 9 redirects (10 requests); the bootstrapper is killed, with every process of
// its group, after 30 minutes; its output is kept up to 1 MiB.
//
// This is the step that ties the parts together: the download is download.h's (curl), the run of the
// bootstrapper installer.h's (process group, output), the signature check authenticode.h's.

#include "base/error.h"
#include "internal/agent_resources/tolvane_ui/webview_options.h"
#include "internal/ctx/context.h"

namespace watchdog::tolvane_ui {

// Microsoft's published identifier of the WebView2 runtime, and the client key's three places.
inline constexpr const char* kWebView2ClientKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const char* kWebView2ClientKeyWow64 =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

// The whole installation with the settings of the environment (the tray resource's hook: pass
// `setUpWebview` as its WebviewSetup). No error: the runtime was installed already, or the bootstrapper ran
// and ended with exit code 0. ctx's cancellation ends a download or kills a running bootstrapper.
tolvane::Status setUpWebview(const ContextPtr& ctx);
// The same with explicit settings.
tolvane::Status setUpWebviewWith(const ContextPtr& ctx, const WebviewOptions& options);

// Whether the client key exists in one of its places (HKEY_CURRENT_USER is the watchdog's own account).
tolvane::Result<bool> checkWebViewInstalled(const ContextPtr& ctx);

}  // namespace watchdog::tolvane_ui
