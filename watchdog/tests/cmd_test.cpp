/*
 * Runs the service entry with a service whose start fails, then drives the program object by
 * direct calls through stop, start and stop again. The first test reads the logged line from a
 * redirected standard error; the second follows a cancellation from Stop to the worker loop.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include <fcntl.h>
#include <unistd.h>

#include "base/fd.h"
#include "internal/cmd/watchdog/watchdog.h"
#include "testing/test_env.h"

namespace watchdog::cmd {
namespace {

// Runs `f` with standard error going to a file; returns what was written there.
template <class F>
std::string capture_stderr(F f) {
  tolvane::test::TempDir dir;
  const auto file = dir / "stderr";
  tolvane::UniqueFd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  // Keeps the original standard error open under another number: the first dup2 closes descriptor
  // 2, and the second needs something to restore it from.
  tolvane::UniqueFd saved(dup(2));
  dup2(fd.get(), 2);
  f();
  dup2(saved.get(), 2);
  return tolvane::test::read_file(file);
}

struct FailingStart : service::Interface {
  tolvane::Status Start(service::Service&) override { return tolvane::fail("the loop cannot start"); }
  tolvane::Status Stop(service::Service&) override { return {}; }
};

TEST(ServiceEntry, AFailedRunIsLoggedAndEndsWithZero) {
  service::Initialize();
  ASSERT_TRUE(service::Interactive());
  static FailingStart failing;
  int code = -1;
  auto err = capture_stderr([&] { code = serviceEntryWith(failing); });
  EXPECT_EQ(code, 0);
  // "E: hh:mm:ss <text>"
  ASSERT_EQ(err.size(), 12 + std::string("failed to run service error the loop cannot start\n").size())
      << err;
  EXPECT_EQ(err.substr(0, 3), "E: ");
  for (size_t i : {3, 4, 6, 7, 9, 10})
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(err[i]))) << err;
  EXPECT_EQ(err[5], ':');
  EXPECT_EQ(err[8], ':');
  EXPECT_EQ(err.substr(11), " failed to run service error the loop cannot start\n");
}

TEST(Program, StopBeforeTheContextCancelsNothingAndStopAfterEndsTheLoop) {
  service::Initialize();
  tolvane::rt::Notify entered;
  bool cancelled = false;
  program p([&](const ContextPtr& ctx) {
    entered.notify_one();
    cancelled = tolvane::rt::timeout(std::chrono::seconds(10), [&] { ctx->token().cancelled(); }).has_value();
  });
  service::Config config;
  config.Name = "watchdog";
  auto s = service::New(p, &config);
  ASSERT_TRUE(p.Stop(**s));  // nothing to cancel yet
  ASSERT_TRUE(p.Start(**s));
  entered.notified();
  ASSERT_TRUE(p.Stop(**s));
  // The loop writes `cancelled`, so it is read only after this wait. Five seconds is less than the
  // loop's own ten, so a loop that merely timed out does not pass.
  ASSERT_TRUE(p.WaitForWorker(std::chrono::seconds(5)));
  EXPECT_TRUE(cancelled);
}

}  // namespace
}  // namespace watchdog::cmd
