#pragma once
// The image resources that pages make (image:from_bytes), by id. Each belongs to the window whose page
// made it: only that page reaches it, it goes when the page closes it (resources:close), and all of a
// window's go when its document is replaced or the window is gone. A picture decoded from the same bytes
// as one still held is not decoded again but shared, so a page that makes the same picture over and
// over (the tray icon of each view) holds it once. Thread-safe; no GTK.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "webapp/config.h"

namespace tolvane::webapp {

class ImageTable {
 public:
  using Decoder = std::function<Result<RgbaImage>(std::span<const uint8_t>)>;
  struct Added {
    uint64_t rid = 0;
    uint32_t width = 0;
    uint32_t height = 0;
  };

  explicit ImageTable(Decoder decode) : decode_(std::move(decode)) {}

  // A new resource of `window` with the picture of the encoded `bytes` (decoded outside the lock, unless
  // a held resource has the same bytes); the decoder's error when they are not a picture.
  Result<Added> add(const std::string& window, std::span<const uint8_t> bytes);
  // The picture of a resource of `window`; null when it has none with this id.
  std::shared_ptr<const RgbaImage> get(const std::string& window, uint64_t rid) const;
  // Releases a resource of `window`; false when it has none with this id.
  bool close(const std::string& window, uint64_t rid);
  // Releases every resource of `window`.
  void drop_window(const std::string& window);

  // What is held: resources, and distinct pictures behind them.
  size_t resources() const;
  size_t pictures() const;

 private:
  struct Picture {
    std::vector<uint8_t> encoded;
    RgbaImage image;
  };
  struct Resource {
    std::string window;
    std::shared_ptr<const Picture> picture;
  };
  // Forgets the pictures no resource holds any more; the caller holds the lock.
  void sweep();

  Decoder decode_;
  mutable std::mutex mu_;
  uint64_t next_ = 1;
  std::map<uint64_t, Resource> resources_;
  // By a hash of the encoded bytes.
  std::unordered_multimap<size_t, std::shared_ptr<const Picture>> pictures_;
};

}  // namespace tolvane::webapp
