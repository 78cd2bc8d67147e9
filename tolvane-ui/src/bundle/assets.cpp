/*
 * Answers requests for the page's files out of a sorted table of compressed entries. A request
 * path is first normalized to a key, then a short list of candidate keys is looked up in turn, and
 * the first one that is found and decompresses is returned with a MIME type. The table is a
 * read-only view and decompressed bytes are not cached, so a lookup leaves no state behind for the
 * next one.
 */
#include "src/bundle/assets.h"

#include <brotli/decode.h>

#include "base/handle.h"
#include "base/strings.h"

#include <algorithm>

namespace tolvane::ui {

namespace {

// Upper limit, in bytes, of both the input offered and the output taken in one decoder call.
constexpr size_t kWindow = 4096;

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::optional<std::vector<uint8_t>> brotli_decompress(std::span<const unsigned char> compressed) {
  const UniqueHandle<BrotliDecoderState, BrotliDecoderDestroyInstance> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  // The decoder instance could not be created.
  if (!state) return std::nullopt;
  std::vector<uint8_t> out;
  // Only a starting capacity; the vector grows when the output is larger than the input.
  out.reserve(compressed.size());
  uint8_t window[kWindow];
  size_t offset = 0;
  for (;;) {
    // An entry of 10000 bytes is offered as 4096, 4096 and 1808 bytes if the decoder consumes each
    // piece whole.
    size_t available_in = std::min(kWindow, compressed.size() - offset);
    const uint8_t* next_in = compressed.data() + offset;
    size_t available_out = kWindow;
    uint8_t* next_out = window;
    BrotliDecoderResult result = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                               &available_out, &next_out, nullptr);
    // The decoder moves next_in past what it consumed; bytes it left are offered again in the next
    // round.
    offset = static_cast<size_t>(next_in - compressed.data());
    // next_out stands behind the last byte written, so a partly filled window adds just its valid
    // part. This comes before the switch because the final call can also produce output.
    out.insert(out.end(), window, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream mean the entry is not what was stored.
        if (offset != compressed.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        // The window has been emptied above, so the next round goes on even if no input is left.
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        if (offset == compressed.size()) return std::nullopt;  // truncated
        break;
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

AssetTable AssetTable::embedded() {
  return AssetTable(embedded_asset_entries());
}

std::optional<std::vector<uint8_t>> AssetTable::lookup_asset(std::string_view key) const {
  // The binary search relies on the entries being sorted by key in byte order.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  // lower_bound gives the first key not less than the wanted one, which may be a different key.
  if (it == entries_.end() || it->key != key) return std::nullopt;
  return brotli_decompress(it->compressed);
}

std::string asset_key_for_request(std::string_view path) {
  if (ends_with(path, "/")) path.remove_suffix(1);
  // Decoding comes before splitting, so an encoded "%2F" or "%5C" separates components too:
  // "/a%2Fb//c/" becomes "/a/b/c".
  std::string decoded = tolvane::percent_decode(path);
  std::string_view rest = decoded;
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  if (rest.empty()) rest = "index.html";

  std::string key;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    // Skips the empty components that repeated or trailing separators leave.
    if (end > start) {
      key += '/';
      key.append(rest.substr(start, end - start));
    }
    // Steps over the separator; after the last component this is size + 1, which ends the loop.
    start = end + 1;
  }
  return key;
}

std::string_view asset_mime_type(std::string_view key) {
  if (ends_with(key, ".html")) return "text/html";
  if (ends_with(key, ".js")) return "text/javascript";
  if (ends_with(key, ".css")) return "text/css";
  if (ends_with(key, ".png")) return "image/png";
  if (ends_with(key, ".ico")) return "image/vnd.microsoft.icon";
  return "application/octet-stream";
}

std::optional<webapp::Asset> AssetTable::resolve_asset_request(std::string_view path) const {
  const std::string key = asset_key_for_request(path);
  // For "/settings" the order is "/settings", "/settings.html", "/settings/index.html",
  // "/index.html". An entry that fails to decompress counts as missing, and the next candidate is
  // tried.
  for (const std::string& candidate : {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if (auto bytes = lookup_asset(candidate)) {
      webapp::Asset asset;
      asset.bytes = std::move(*bytes);
      // The type follows the candidate that was found, not the requested key: "/settings" answered
      // by "/index.html" is sent as text/html.
      asset.mime_type = std::string(asset_mime_type(candidate));
      return asset;
    }
  }
  return std::nullopt;
}

}  // namespace tolvane::ui
