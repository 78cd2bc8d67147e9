// Waits on branches that watch a descriptor: readiness of the descriptor brings the wait back to its
// branches, and every other wake (a token, an abort, a deadline) still ends a wait blocked in poll(2).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/fd.h"
#include "runtime/tests/helpers.h"
#include "testing/matchers.h"

namespace tolvane::rt::testing {
namespace {

// Ready once a byte can be read from the pipe; the wait watches the pipe while it blocks.
class PipeBranch final : public detail::Branch {
 public:
  explicit PipeBranch(int fd) : fd_(fd) {}
  bool poll(detail::Waiter&) override {
    polls.fetch_add(1);
    char c;
    if (::read(fd_, &c, 1) != 1) return false;
    got = c;
    return true;
  }
  void unregister(detail::Waiter&) override {}
  bool watch(detail::WatchedFd& fd) override {
    fd.fd = fd_;
    fd.events = POLLIN;
    return true;
  }
  std::atomic<int> polls = 0;
  char got = 0;

 private:
  int fd_;
};

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    read_end.reset(ends[0]);
    write_end.reset(ends[1]);
  }
  void put(char c) { ASSERT_EQ(::write(write_end.get(), &c, 1), 1); }
  UniqueFd read_end, write_end;
};

TEST(Watch, AWaitReturnsWhenTheWatchedDescriptorBecomesReady) {
  Pipe pipe;
  PipeBranch branch(pipe.read_end.get());
  // The byte comes only after the wait has found the pipe empty once, however slowly the wait starts.
  std::thread writer([&] {
    while (branch.polls.load() == 0)
      std::this_thread::yield();
    std::this_thread::sleep_for(20ms);
    pipe.put('x');
  });
  detail::wait_one(branch);
  writer.join();
  EXPECT_EQ(branch.got, 'x');
  EXPECT_GE(branch.polls, 2) << "blocked once before the byte came";
}

TEST(Watch, OtherWakesEndAWaitBlockedOnADescriptor) {
  enum class Wake { Token, Abort, Deadline };
  for (Wake wake : {Wake::Token, Wake::Abort, Wake::Deadline}) {
    SCOPED_TRACE(static_cast<int>(wake));
    Pipe pipe;  // never written
    auto runtime = Runtime::create();
    CancellationToken token;
    std::atomic<bool> blocked = false;
    auto task = runtime->spawn([&]() -> std::string {
      PipeBranch branch(pipe.read_end.get());
      blocked = true;
      if (wake == Wake::Deadline) {
        auto waited = timeout(30ms, [&] { detail::wait_one(branch); });
        return waited ? "returned" : waited.error().message();
      }
      return select(on_cancel(token), branch) == 0 ? "cancelled" : "read";
    });
    while (!blocked)
      std::this_thread::yield();
    std::this_thread::sleep_for(10ms);
    if (wake == Wake::Token) token.cancel();
    if (wake == Wake::Abort) task.abort();
    auto outcome = task.join();
    switch (wake) {
      case Wake::Token:
        EXPECT_EQ(outcome.value(), "cancelled");
        break;
      case Wake::Abort:
        EXPECT_THAT(outcome, tolvane::test::IsErrorOfKind(ErrorKind::Cancelled));
        break;
      case Wake::Deadline:
        EXPECT_EQ(outcome.value(), "deadline has elapsed");
        break;
    }
  }
}

// on_fd and wait_fd: the descriptor's readiness ends the wait, and a token still can; a negative
// descriptor is never ready.
TEST(Watch, WaitsForADescriptorWithOtherBranches) {
  Pipe pipe;
  auto runtime = Runtime::create();
  CancellationToken token;
  std::atomic<int> stage = 0;
  auto task = runtime->spawn([&]() -> std::string {
    std::string seen;
    stage = 1;
    const short revents = wait_fd(pipe.read_end.get(), POLLIN);
    seen += (revents & POLLIN) ? "readable" : "other";
    stage = 2;
    seen += select(on_cancel(token), on_fd(-1, POLLIN)) == 0 ? " cancelled" : " negative ready";
    return seen;
  });
  while (stage.load() != 1)
    std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.is_finished());
  pipe.put('x');
  while (stage.load() != 2)
    std::this_thread::yield();
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(task.is_finished()) << "a negative descriptor is never ready";
  token.cancel();
  EXPECT_EQ(task.join().value(), "readable cancelled");
}

}  // namespace
}  // namespace tolvane::rt::testing
