/*
 * Touches tasks, channels, locks, cancellation, notifications, intervals and timeouts in one short
 * run, as a quick sign that they link and work together.
 */
#include <gtest/gtest.h>

#include "runtime/runtime.h"

namespace rt = tolvane::rt;

TEST(Smoke, Builds) {
  auto r = rt::Runtime::create();
  auto h = r->spawn([] { return 1; });
  EXPECT_EQ(h.join().value(), 1);
  auto [tx, rx] = rt::channel<int>(1);
  rt::Mutex<int> m(1);
  *m.lock() = 2;
  std::optional<tolvane::Result<int>> out;
  rt::CancellationToken t;
  rt::Notify n;
  rt::Interval iv(std::chrono::seconds(1));
  n.notify_one();
  size_t i = rt::select(rt::on_cancel(t), rt::on_notify(n), rt::on_recv(rx, out), rt::on_tick(iv));
  // The stored notification and the interval's immediate first tick are both ready; the token and
  // the empty channel are not.
  EXPECT_TRUE(i == 1 || i == 3);
  auto r2 = rt::timeout(std::chrono::milliseconds(10), [&] { return rx.recv(); });
  EXPECT_EQ(r2.error().kind(), tolvane::ErrorKind::TimedOut);
  auto [os, orx] = rt::oneshot<std::string>();
  os.send("x");
  EXPECT_EQ(orx.recv().value(), "x");
}
