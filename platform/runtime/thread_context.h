#pragma once
// The per-thread state of the runtime: the task running on this thread (if any) and the thread's waiter.

#include <atomic>
#include <memory>

#include "runtime/runtime.h"

namespace tolvane::rt::detail {

struct ThreadContext {
  Runtime* runtime = nullptr;                     // the task's runtime; null outside tasks
  const std::atomic<bool>* abort_flag = nullptr;  // the task's abort request; null outside tasks
  std::shared_ptr<Waiter> waiter;                 // made on first use outside tasks
};

ThreadContext& context();

}  // namespace tolvane::rt::detail
