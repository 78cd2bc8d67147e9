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

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "internal/ctx/context.h"

namespace watchdog::tolvane_ui {

inline constexpr const char* kDefaultWebView2Url = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

// Microsoft's published identifier of the WebView2 runtime, and the client key's three places.
inline constexpr const char* kWebView2ClientKey =
    "SOFTWARE\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
inline constexpr const char* kWebView2ClientKeyWow64 =
    "SOFTWARE\\WOW6432Node\\Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";

struct WebviewOptions {
  std::string download_url = kDefaultWebView2Url;
  std::string pe_runner;
  std::chrono::seconds connect_timeout{30};
  long low_speed_bytes_per_second = 1024;
  std::chrono::seconds low_speed_time{60};
  std::chrono::seconds download_timeout{30 * 60};
  uint64_t max_download_bytes = uint64_t{256} << 20;
  std::chrono::milliseconds installer_timeout{30 * 60 * 1000};
  size_t max_output_bytes = size_t{1} << 20;

  // The defaults with the settings above applied.
  static WebviewOptions from_environment();
};

// The whole installation with the settings of the environment (the tray resource's hook: pass
// `setUpWebview` as its WebviewSetup). No error: the runtime was installed already, or the bootstrapper ran
// and ended with exit code 0. ctx's cancellation ends a download or kills a running bootstrapper.
tolvane::Status setUpWebview(const ContextPtr& ctx);
// The same with explicit settings.
tolvane::Status setUpWebviewWith(const ContextPtr& ctx, const WebviewOptions& options);

// Whether the client key exists in one of its places (HKEY_CURRENT_USER is the watchdog's own account).
tolvane::Result<bool> checkWebViewInstalled(const ContextPtr& ctx);

// Streams the bootstrapper into `out` (open and empty) and closes it.
tolvane::Status downloadWebView2Installer(const ContextPtr& ctx, tolvane::UniqueFd& out,
                                          const WebviewOptions& options);

// Runs `path` (through the PE runner when one is set) with `args`, standard output and standard error
// captured together in the order written. The error is the cause only; the output comes with it.
struct InstallerRun {
  std::string output;
  tolvane::Status status;
};
InstallerRun runInstaller(const ContextPtr& ctx, const std::string& path,
                          const std::vector<std::string>& args, const WebviewOptions& options);

}  // namespace watchdog::tolvane_ui
