#pragma once
// The settings of the WebView2 runtime installation, shared by its download, its installer run and the
// step that ties them (webview.h describes them and the bounds they set).

#include <chrono>
#include <cstdint>
#include <string>

namespace watchdog::tolvane_ui {

inline constexpr const char* kDefaultWebView2Url = "https://go.microsoft.com/fwlink/p/?LinkId=2124703";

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

}  // namespace watchdog::tolvane_ui
