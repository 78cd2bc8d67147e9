#pragma once
// The one wait of the tests: a bounded wait for a condition, which says what it saw last when it fails.
//   ASSERT_TRUE(eventually([&] { return log().contains("ready"); }));
//   EXPECT_TRUE(eventually([&] {
//     const auto now = window();
//     return now == expected ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << now;
//   }, 30s));

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <type_traits>
#include <utility>

namespace tolvane::test {

// The bound of a wait that names none: generous, since a loaded machine is slow to start a web view or
// to draw, and a passing wait ends as soon as its condition holds.
inline constexpr std::chrono::milliseconds kWaitLimit = std::chrono::seconds(60);

// Checks `condition` at once, then again and again (every millisecond at first, backing off to every
// 20 ms) until it holds or `limit` has passed; the last check comes at or after the limit. `condition`
// returns bool, or a ::testing::AssertionResult whose message says what it saw. On failure the result
// names the limit and the message of the last check.
template <class F>
::testing::AssertionResult eventually(F&& condition, std::chrono::milliseconds limit = kWaitLimit) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  for (int checks = 1;; ++checks) {
    ::testing::AssertionResult seen = ::testing::AssertionSuccess();
    if constexpr (std::is_same_v<std::decay_t<decltype(condition())>, ::testing::AssertionResult>) {
      seen = condition();
    } else {
      seen = static_cast<bool>(condition()) ? ::testing::AssertionSuccess() : ::testing::AssertionFailure();
    }
    if (seen) return seen;
    const auto now = Clock::now();
    if (now >= end) {
      auto failure = ::testing::AssertionFailure()
                     << "not met within " << limit.count() << " ms (" << checks << " checks)";
      if (*seen.message() != '\0') failure << "; last seen: " << seen.message();
      return failure;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

}  // namespace tolvane::test
