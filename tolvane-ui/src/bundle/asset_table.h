#pragma once
// The page's files as compiled into the program: each a key ("/index.html", "/assets/...") and the
// file's bytes compressed with Brotli. The table is generated when the program is built and sorted by
// key.

#include <span>
#include <string_view>

namespace tolvane::ui {

struct AssetEntry {
  std::string_view key;
  std::span<const unsigned char> compressed;
};

// The generated table, sorted by key (byte order).
std::span<const AssetEntry> embedded_asset_entries();

// The window icon: 256 x 256 pixels of 8-bit RGBA, stored uncompressed.
std::span<const unsigned char> embedded_window_icon_rgba();

}  // namespace tolvane::ui
