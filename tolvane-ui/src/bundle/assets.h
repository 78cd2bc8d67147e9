#pragma once
// Serving the page's own files from the asset table: exact lookup by key with Brotli decompression, and
// the answer to a request of the web view for a path of the page's origin.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/bundle/asset_table.h"
#include "webapp/config.h"

namespace tolvane::ui {

// A read-only view of a table of compressed entries sorted by key.
class AssetTable {
 public:
  explicit AssetTable(std::span<const AssetEntry> sorted_entries) : entries_(sorted_entries) {}

  // The table compiled into the program.
  static AssetTable embedded();

  // The decompressed bytes of the entry whose key equals `key` byte for byte; nothing when there is
  // none or its bytes fail to decompress. Every call decompresses anew.
  std::optional<std::vector<uint8_t>> lookup_asset(std::string_view key) const;

  // The answer to a request for `path` (as the web view sends it: percent-encoded), falling back to the
  // document "/index.html" for any path that names no file; nothing only when that is missing too.
  std::optional<webapp::Asset> resolve_asset_request(std::string_view path) const;

  std::span<const AssetEntry> entries() const { return entries_; }

 private:
  std::span<const AssetEntry> entries_;
};

// The MIME type under which a key is served, by its extension.
std::string_view asset_mime_type(std::string_view key);

// The key that a request path names: the trailing "/" dropped, percent-decoded, components split on "/"
// and "\" (repeated separators count once), joined behind a leading "/"; "/index.html" when empty.
std::string asset_key_for_request(std::string_view path);

// Brotli-decompresses a whole stream; nothing when the data is not exactly one valid stream.
std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const unsigned char> compressed);

}  // namespace tolvane::ui
