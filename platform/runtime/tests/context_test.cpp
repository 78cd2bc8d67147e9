/*
 * Checks how contexts pass on cancellation and values. The first test builds one chain of four
 * contexts, cancels a different link in each case, and compares the state of every link while a
 * task blocked on the lowest one must wake. The second looks values up from several depths of a
 * chain. Both rely on a context being linked to its parent when it is made, so the order of
 * construction is the shape of the tree.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/context.h"
#include "runtime/tests/helpers.h"

namespace tolvane::rt::testing {
namespace {

// A cancellation reaches down from where it happens, never up: a child follows a cancel of its parent
// that comes after the child was made, and a child's own cancel leaves its parent running.
TEST(Context, CancellationReachesDownNeverUp) {
  // Also the index into contexts below, so the two must keep the same order.
  enum Who { Root, Cancellable, Valued };
  struct Case {
    const char* name;
    Who cancelled;
    bool root, cancellable, valued, below;  // cancelled afterwards
  };
  const Case cases[] = {
      {"the root", Root, true, true, true, true},
      {"a with_cancel child", Cancellable, false, true, true, true},
      {"a with_value child", Valued, false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManualRuntime m;
    auto root = Context::with_cancel(Context::background());
    auto cancellable = Context::with_cancel(root);
    auto valued = Context::with_value(cancellable, "k", 1);
    auto below = Context::with_cancel(valued);
    const ContextPtr contexts[] = {root, cancellable, valued};
    // The lowest context is under all three candidates, so this wait must end in each case. It is
    // known to be blocked before the cancel, which therefore has to wake it.
    auto waiter = m.runtime->spawn([&] { return long_timeout([&] { below->token().cancelled(); }); });
    ASSERT_TRUE(m.time->wait_for_pending(1));
    contexts[c.cancelled]->cancel();
    EXPECT_EQ(root->is_cancelled(), c.root);
    EXPECT_EQ(cancellable->is_cancelled(), c.cancellable);
    EXPECT_EQ(valued->is_cancelled(), c.valued);
    EXPECT_EQ(below->is_cancelled(), c.below);
    EXPECT_TRUE(waiter.join().value()) << "a wait on a context below wakes";
    contexts[c.cancelled]->cancel();  // a second cancel does nothing
  }
  // A context made under a cancelled parent is cancelled from the start, whichever function makes
  // it. A null parent is accepted and gives a context that isn't cancelled.
  auto cancelled = Context::with_cancel(Context::background());
  cancelled->cancel();
  EXPECT_TRUE(Context::with_cancel(cancelled)->is_cancelled());
  EXPECT_TRUE(Context::with_value(cancelled, "k", 1)->is_cancelled());
  EXPECT_FALSE(Context::with_cancel(nullptr)->is_cancelled());
}

TEST(Context, ValuesComeFromTheNearestContextThatHasOne) {
  // Stored as std::string explicitly: any_cast needs the exact type, and a bare literal would be
  // held as a const char*.
  auto root = Context::with_value(Context::background(), "a", std::string("root"));
  // The with_cancel in between has no value of its own. The new "a" hides the root's for
  // everything below it, while the root still answers "root".
  auto over = Context::with_value(Context::with_cancel(root), "a", std::string("child"));
  auto other = Context::with_value(over, "b", 2);
  EXPECT_EQ(std::any_cast<std::string>(root->value("a")), "root");
  EXPECT_EQ(std::any_cast<std::string>(other->value("a")), "child");
  EXPECT_EQ(std::any_cast<int>(other->value("b")), 2);
  EXPECT_FALSE(other->value("c").has_value());
  EXPECT_FALSE(root->value("b").has_value()) << "values are seen below, not above";
  EXPECT_FALSE(Context::background()->value("a").has_value());
}

}  // namespace
}  // namespace tolvane::rt::testing
