#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "runtime/runtime.h"

namespace tolvane::rt::testing {

using namespace std::chrono_literals;

// A runtime on manual time. A test learns that a task is blocked in a wait by wrapping the wait in
// `long_timeout`: its deadline timer is armed only once the wait has found nothing ready, so it shows up
// in `time->pending()`.
struct ManualRuntime {
  explicit ManualRuntime(std::shared_ptr<RandomSource> random = nullptr)
      : time(std::make_shared<ManualTime>()), runtime(Runtime::create({"manual", time, std::move(random)})) {}
  std::shared_ptr<ManualTime> time;
  std::shared_ptr<Runtime> runtime;
};

constexpr Duration kLong = std::chrono::hours(1);

template <class F>
auto long_timeout(F&& fn) {
  return timeout(kLong, std::forward<F>(fn));
}

// Returns the scripted values in turn (each taken modulo n), round and round.
class ScriptedRandom final : public RandomSource {
 public:
  explicit ScriptedRandom(std::vector<uint32_t> values) : values_(std::move(values)) {}
  uint32_t below(uint32_t n) override {
    std::lock_guard lock(m_);
    return values_[next_++ % values_.size()] % n;
  }

 private:
  std::mutex m_;
  std::vector<uint32_t> values_;
  size_t next_ = 0;
};

}  // namespace tolvane::rt::testing
