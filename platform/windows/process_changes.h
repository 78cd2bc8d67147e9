#pragma once
// Which processes may have changed their executable since the last look, from the kernel's process
// events (the netlink process connector): every process that was started, ran a new program, changed its
// command name or ended. A search by executable name then re-reads only those instead of every process.

#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::win {

class ProcessChangeSource {
 public:
  virtual ~ProcessChangeSource() = default;
  // The ids of the processes that changed since the last call, each once, in no order. Fails with
  // ErrorKind::Unavailable when changes were lost: every process must be looked at again. Never blocks.
  virtual Result<std::vector<std::uint32_t>> take() = 0;
};

class ProcessChanges final : public ProcessChangeSource {
 public:
  // Subscribes; events that happen from the return on are kept, up to `receive_buffer` bytes, until
  // take(). Fails where the kernel would send none: without CAP_NET_ADMIN, outside the initial pid and
  // user namespaces (where the kernel ignores the subscription without a word), or without the connector.
  static Result<std::unique_ptr<ProcessChanges>> open(int receive_buffer = 8 << 20);
  // Unsubscribes.
  ~ProcessChanges() override;

  Result<std::vector<std::uint32_t>> take() override;

 private:
  explicit ProcessChanges(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

}  // namespace tolvane::win
