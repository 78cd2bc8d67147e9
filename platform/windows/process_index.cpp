#include "windows/process_index.h"

namespace tolvane::win {

std::unique_ptr<ProcessIndex> ProcessIndex::open() {
  auto changes = ProcessChanges::open();
  if (!changes) return std::make_unique<ProcessIndex>();
  return std::make_unique<ProcessIndex>(std::move(*changes));
}

Status ProcessIndex::rebuild() {
  complete_ = false;
  found_.clear();
  ++walks_;
  // The source was opened before this walk, so a change during it is taken and read again next time.
  TRY(for_each_exe_name([&](std::uint32_t pid, std::string_view name) {
    if (auto w = watched_.find(name); w != watched_.end()) found_.emplace(pid, *w);
  }));
  complete_ = true;
  return {};
}

Result<std::vector<ProcessEntry>> ProcessIndex::named(std::string_view name) {
  // As a walk does: our own ended children are gone before anything is read, not listed as zombies.
  reap_dropped_children();
  if (!changes_) {
    ++walks_;
    return processes_named(name);
  }
  if (complete_) {
    auto changed = changes_->take();
    if (!changed && changed.error().kind() != ErrorKind::Unavailable) {
      // The source is broken: walk from now on rather than trust it.
      changes_.reset();
      watched_.clear();
      found_.clear();
      complete_ = false;
      ++walks_;
      return processes_named(name);
    }
    if (!changed) {
      complete_ = false;
    } else {
      for (std::uint32_t pid : *changed) {
        found_.erase(pid);
        auto now = process_exe_name(pid);
        if (!now) continue;
        if (auto w = watched_.find(*now); w != watched_.end()) found_.emplace(pid, *w);
      }
    }
  }
  if (watched_.find(name) == watched_.end()) {
    // Nothing was kept for a name never searched for.
    watched_.emplace(name);
    complete_ = false;
  }
  if (!complete_) TRY(rebuild());

  std::vector<ProcessEntry> out;
  for (auto it = found_.begin(); it != found_.end();) {
    if (it->second != name) {
      ++it;
      continue;
    }
    // Read afresh: it may have ended (and been reaped, which sends no event) or its file may have been
    // renamed since it was read.
    auto entry = process_entry(it->first);
    if (entry && entry->exe_name == name) {
      out.push_back(std::move(*entry));
      ++it;
    } else {
      it = found_.erase(it);
    }
  }
  return out;
}

}  // namespace tolvane::win
