/*
 * Hands out ids for pictures made by pages and lets equal encoded bytes share one decoded picture.
 * One table leads from id to window and picture, the other from a hash of the bytes to the
 * picture, and a single mutex guards both. Pictures live by reference count: once the last
 * resource and the last outside user are gone, the next sweep drops them.
 */
#include "webapp/image_table.h"

#include <algorithm>
#include <string_view>

namespace tolvane::webapp {
namespace {

size_t hash_of(std::span<const uint8_t> bytes) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace

Result<ImageTable::Added> ImageTable::add(const std::string& window, std::span<const uint8_t> bytes) {
  const size_t hash = hash_of(bytes);
  // This lambda and enter both touch the tables, so they are called only with the lock held.
  auto held = [&]() -> std::shared_ptr<const Picture> {
    auto [first, last] = pictures_.equal_range(hash);
    // Equal hashes only narrow the search; the bytes are compared so that a collision cannot
    // return another picture.
    for (auto it = first; it != last; ++it)
      if (std::ranges::equal(it->second->encoded, bytes)) return it->second;
    return nullptr;
  };
  auto enter = [&](std::shared_ptr<const Picture> picture) {
    // Ids are not reused, so a stale one cannot reach a later picture.
    const uint64_t rid = next_++;
    Added added{rid, picture->image.width, picture->image.height};
    resources_.emplace(rid, Resource{window, std::move(picture)});
    return added;
  };
  {
    std::lock_guard lock(mu_);
    if (auto picture = held()) return enter(std::move(picture));
  }
  ASSIGN_OR_RETURN(RgbaImage image, decode_(bytes));
  auto decoded = std::make_shared<const Picture>(Picture{{bytes.begin(), bytes.end()}, std::move(image)});
  std::lock_guard lock(mu_);
  // Another add of the same bytes may have come first.
  if (auto picture = held()) return enter(std::move(picture));
  // The table takes a copy of the pointer and the resource the original, giving a count of two.
  pictures_.emplace(hash, decoded);
  return enter(std::move(decoded));
}

std::shared_ptr<const RgbaImage> ImageTable::get(const std::string& window, uint64_t rid) const {
  std::lock_guard lock(mu_);
  auto it = resources_.find(rid);
  if (it == resources_.end() || it->second.window != window) return nullptr;
  // Points at the image but shares ownership of the whole Picture, so the caller's pointer stays
  // valid after a close.
  return std::shared_ptr<const RgbaImage>(it->second.picture, &it->second.picture->image);
}

bool ImageTable::close(const std::string& window, uint64_t rid) {
  std::lock_guard lock(mu_);
  auto it = resources_.find(rid);
  // Another window's id gets the same answer as an unknown one.
  if (it == resources_.end() || it->second.window != window) return false;
  resources_.erase(it);
  // Must follow the erase, as until then the resource's own reference keeps the count above one.
  sweep();
  return true;
}

void ImageTable::drop_window(const std::string& window) {
  std::lock_guard lock(mu_);
  std::erase_if(resources_, [&](const auto& entry) { return entry.second.window == window; });
  sweep();
}

void ImageTable::sweep() {
  // Only the table holds a picture whose count is one (a caller of get() still using one keeps it
  // until a later sweep).
  std::erase_if(pictures_, [](const auto& entry) { return entry.second.use_count() == 1; });
}

size_t ImageTable::resources() const {
  std::lock_guard lock(mu_);
  return resources_.size();
}

size_t ImageTable::pictures() const {
  std::lock_guard lock(mu_);
  return pictures_.size();
}

}  // namespace tolvane::webapp
