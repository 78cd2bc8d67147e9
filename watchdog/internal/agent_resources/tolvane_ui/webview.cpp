/*
 * Makes sure the WebView2 runtime is there, installing it when the registry shows no client key.
 * The steps run in a fixed order: check the registry, create a new file in the staging folder,
 * download into it, verify its signature, run it. Each failure returns at once with context added,
 * and from the file's creation on, a guard object removes the file on return.
 */
#include "internal/agent_resources/tolvane_ui/webview.h"

#include <cerrno>
#include <random>

#include <fcntl.h>
#include <unistd.h>

#include "base/env.h"
#include "base/fd.h"
#include "internal/agent_resources/tolvane_ui/authenticode.h"
#include "internal/agent_resources/tolvane_ui/download.h"
#include "internal/agent_resources/tolvane_ui/installer.h"
#include "internal/agent_resources/tolvane_ui/staging.h"
#include "slog/slog.h"
#include "windows/registry.h"

namespace watchdog::tolvane_ui {

namespace slog = tolvane::slog;

namespace win = tolvane::win;
using tolvane::Error;

namespace {

// A root key itself, which always exists on Windows: an emulated registry that has never been written
// has no folder for it yet, so one is made.
tolvane::Result<win::RegKey> open_root(win::Hive hive) {
  auto key = win::RegKey::open(hive, "", win::KEY_READ);
  // Only "not found" leads to creating the root; another error, such as denied access, goes back
  // to the caller.
  if (key || key.error().os_code() != win::ERROR_FILE_NOT_FOUND) return key;
  return win::RegKey::create(hive, "", win::KEY_READ);
}

}  // namespace

WebviewOptions WebviewOptions::from_environment() {
  WebviewOptions o;
  // An empty link is ignored and keeps the default, whereas an empty runner is taken as it is and
  // means no runner.
  if (auto url = tolvane::env_var("TOLVANE_WEBVIEW2_URL"); url.is_set() && !url.value.empty())
    o.download_url = url.value;
  if (auto runner = tolvane::env_var("TOLVANE_PE_RUNNER"); runner.is_set()) o.pe_runner = runner.value;
  return o;
}

tolvane::Result<bool> checkWebViewInstalled(const ContextPtr& ctx) {
  ASSIGN_OR_RETURN(win::RegKey machine, open_root(win::Hive::LocalMachine));
  ASSIGN_OR_RETURN(win::RegKey user, open_root(win::Hive::CurrentUser));
  // Closing a key cannot fail here (the handles are descriptors of folders, closed by their owners).
  const std::pair<const win::RegKey*, const char*> places[] = {
      {&machine, kWebView2ClientKey}, {&machine, kWebView2ClientKeyWow64}, {&user, kWebView2ClientKey}};
  for (const auto& [root, path] : places) {
    // A subkey that fails to open for whatever reason counts as absent and the next place is
    // tried; only a root that cannot be opened makes the check an error.
    if (root->open_subkey(path, win::KEY_READ)) {
      slog::info(ctx, "WebView2 is already installed");
      return true;
    }
  }
  return false;
}

tolvane::Status setUpWebview(const ContextPtr& ctx) {
  return setUpWebviewWith(ctx, WebviewOptions::from_environment());
}

tolvane::Status setUpWebviewWith(const ContextPtr& ctx, const WebviewOptions& options) {
  const bool installed =
      TRY_CONTEXT("failed to check if WebView2 is installed: ", checkWebViewInstalled(ctx));
  if (installed) return {};

  // A new file, never an existing one: another number on a clash.
  std::string prefix = TRY_CONTEXT("failed to resolve secure staging directory: ", secureTempDir());
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';
  std::random_device random;
  std::string path;
  tolvane::UniqueFd file;
  // Ends at the first file created, at an error other than a name clash, or after 10000 clashes.
  for (int attempt = 0; attempt < 10000 && !file; ++attempt) {
    path = prefix + "MicrosoftEdgeWebview2Setup-" + std::to_string(random()) + ".exe";
    // O_EXCL makes the open fail if the name exists, even as a symbolic link. Mode 0700 limits
    // access to the owner and includes the execute bit, needed when the file is started without a
    // runner.
    file.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!file && errno != EEXIST) break;
  }
  if (!file)
    return tolvane::fail(
        Error::wrap("failed to create temporary WebView2 installer: ",
                    Error::from_errno(errno, "open " + prefix + "MicrosoftEdgeWebview2Setup-*.exe")));

  // Closed (unless the download closed it) and removed on every way out.
  struct Cleanup {
    // References, so the guard sees the file's current state; it is declared after them and is
    // therefore destroyed first.
    const ContextPtr& ctx;
    tolvane::UniqueFd& file;
    const std::string& path;
    ~Cleanup() {
      file.reset();
      if (::unlink(path.c_str()) != 0)
        slog::warn(ctx, "failed to remove temporary installer file",
                   {slog::str("name", path), slog::err("error", Error::from_errno(errno, "remove " + path))});
    }
  } cleanup{ctx, file, path};

  slog::info(ctx, "WebView2 is not installed. Downloading and installing...");
  // The download closes the file when done. This matters for the run below, as Linux refuses to
  // execute a file still open for writing (ETXTBSY).
  TRY_CONTEXT("failed to download WebView2 installer: ", downloadWebView2Installer(ctx, file, options));
  slog::info(ctx, "WebView2 installer downloaded", {slog::str("filename", path)});

  // Has to stand between download and run: it checks the complete file, and a failure returns
  // before anything is started.
  TRY_CONTEXT("refusing to run unverified WebView2 installer: ", verifyAuthenticode(path));
  slog::info(ctx, "WebView2 installer signature verified", {slog::str("filename", path)});

  InstallerRun run = runInstaller(ctx, path, {"/silent", "/install"}, options);
  // The captured output goes into the message because the status holds only the cause: output "x"
  // and exit code 3 end in "Output: x, reason: exit status 3".
  TRY_CONTEXT("WebView2 installer failed to run. Output: " + run.output + ", reason: ",
              std::move(run.status));
  slog::info(ctx, "WebView2 installer executed successfully", {slog::bytes("output", run.output)});
  return {};
}

}  // namespace watchdog::tolvane_ui
