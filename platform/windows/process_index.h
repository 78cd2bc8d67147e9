#pragma once
// Searches by executable name that stay cheap on a machine with thousands of processes: the first search
// for a name walks the process list and keeps the processes running under the names searched for so far;
// afterwards only the processes that a change source names are read again. Without a source (or once it
// fails) every search walks the whole process list, as processes_named does.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "windows/process.h"
#include "windows/process_changes.h"

namespace tolvane::win {

class ProcessIndex {
 public:
  // Every search walks.
  ProcessIndex() = default;
  explicit ProcessIndex(std::unique_ptr<ProcessChangeSource> changes) : changes_(std::move(changes)) {}
  // Follows the kernel's process events where they can be had; walks otherwise.
  static std::unique_ptr<ProcessIndex> open();

  // As processes_named(name): the processes running now whose executable file name is `name`, in
  // ascending id order, each read afresh (so an ended or renamed one is not listed).
  Result<std::vector<ProcessEntry>> named(std::string_view name);

  bool follows_changes() const { return changes_ != nullptr; }
  // How many times every process was read (tests).
  std::uint64_t walks() const { return walks_; }

 private:
  Status rebuild();

  std::unique_ptr<ProcessChangeSource> changes_;
  std::set<std::string, std::less<>> watched_;  // the names searched for
  // The processes running under a watched name as of the last walk and the changes taken since.
  bool complete_ = false;
  std::map<std::uint32_t, std::string> found_;
  std::uint64_t walks_ = 0;
};

}  // namespace tolvane::win
