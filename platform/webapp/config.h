#pragma once
// The compiled-in configuration of a web-view application: who it is, the windows it opens, what the
// pages of those windows may ask of the framework, and where the page's own files come from.
// The application builds one AppConfig value and hands it to AppBuilder (app.h); the framework keeps it
// for the life of the process.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolvane::webapp {

// The pages' own origin. Every configured window loads "<kAppOrigin>/<WindowConfig::url>"; navigation to
// any other origin is refused.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";

// Who the application is. product_name and version are what the framework reports as package information.
struct AppIdentity {
  std::string identifier{};    // reverse-domain identity, e.g. "com.example.tool"
  std::string product_name{};  // also the default window title
  std::string version{};       // semantic version text "major.minor.patch"
  std::string authors{};       // stored, shown nowhere
  std::string description{};   // stored, shown nowhere
};

// An image as 8-bit RGBA rows, top to bottom, width * height * 4 bytes.
struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba{};
};

// One window the framework creates when the application starts. Defaults are the framework's defaults;
// set only what differs. Sizes are logical pixels.
struct WindowConfig {
  std::string label{};             // how code finds the window; unique within the app
  std::string url = "index.html";  // app-relative page served by the asset resolver
  std::string title{};             // empty: the identity's product_name
  double width = 800;
  double height = 600;
  std::optional<double> x{};  // position; unset: the system places the window
  std::optional<double> y{};
  bool center = false;
  std::optional<double> min_width{};
  std::optional<double> min_height{};
  std::optional<double> max_width{};
  std::optional<double> max_height{};
  bool create_at_start = true;
  bool visible = true;       // false: created hidden, shown later by code
  bool decorations = true;   // false: no system title bar, frame or buttons
  bool transparent = false;  // true: the page's transparent areas show what lies beneath
  // A transparent window whose page draws its content inset by this margin (its shadow in the margin),
  // with corners of this radius. The margin never takes a click, and where no compositing manager runs
  // (transparent pixels would show black) the window is cut to its content; where one runs the whole
  // window is drawn, shadow included. X Shape regions, kept up with the size and the compositor.
  double transparent_margin = 0;
  double corner_radius = 0;
  bool shadow = true;
  bool resizable = true;  // false: the user cannot resize it; code still can
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool focus = true;  // takes the focus when first shown
  bool focusable = true;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool skip_taskbar = false;  // true: no taskbar button
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool drag_drop = true;
  bool devtools = false;
  bool zoom_hotkeys = false;
  bool incognito = false;
  std::optional<std::string> user_agent{};
};

// The file-read service's scope for one grant. Patterns are absolute paths; "$RESOURCE" at the start is
// replaced by the application's resource folder; "**" matches any number of folder levels (also none),
// "*" and "?" match within one component. Deny wins over allow.
struct ReadScope {
  std::vector<std::string> allow{};
  std::vector<std::string> deny{};
};

// A grant of framework operations to the pages of some windows. Framework operations are named
// "<module>:<command>" ("window:hide", "tray:set_icon", "fs:read_file", "event:listen"). The
// application's own commands (names without ':') need no grant.
struct Capability {
  std::string identifier{};
  std::vector<std::string> windows{};  // window-label glob patterns ("main")
  bool local = true;                   // only pages of kAppOrigin; remote pages get nothing
  std::vector<std::string> allow{};    // granted operations, "<module>:<command>"
  std::vector<std::string> deny{};     // refused even when another grant allows them
  ReadScope read_scope{};              // scope of "fs:read_file" for these windows
};

// One answer of the asset resolver: the bytes as they are to be served (already decompressed), their
// MIME type and any extra response headers.
struct Asset {
  std::vector<uint8_t> bytes{};
  std::string mime_type{};
  std::vector<std::pair<std::string, std::string>> headers{};
};

// Answers a request of a page for its own origin. `path` is the request URI's path as the web view sends
// it: it starts with "/" and is still percent-encoded. Nothing means not found (served as 404).
// Called on the main thread; must not block for long.
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// The whole compiled-in configuration.
struct AppConfig {
  AppIdentity identity{};
  std::vector<WindowConfig> windows{};
  std::vector<Capability> capabilities{};
  AssetResolver assets{};
  std::optional<RgbaImage> default_window_icon{};  // used by every window that sets none of its own
  std::filesystem::path resource_dir{};            // empty: the folder of the running executable
};

// Whether the page of window `label` may call framework operation `op`: some grant whose window pattern
// matches the label allows it, and no matching grant denies it.
bool grants_allow(const std::vector<Capability>& grants, std::string_view label, std::string_view op);

// Checks what the framework relies on: non-empty identifier, unique non-empty window labels, an asset
// resolver, operation names of the form "<module>:<command>", icon data of the stated size.
Status validate(const AppConfig& config);

}  // namespace tolvane::webapp
