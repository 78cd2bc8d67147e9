/*
 * Checks that UniqueHandle calls the free function given as its template argument once for each
 * pointer it still owns. The free functions record ids in freed, which the test clears before it
 * starts.
 */
#include "base/handle.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace tolvane {
namespace {

struct Widget {
  int id;
};
std::vector<int> freed;
void free_widget(Widget* w) {
  freed.push_back(w->id);
  delete w;
}
// A library free function taking an untyped pointer, as g_object_unref does.
void free_untyped(void* p) {
  free_widget(static_cast<Widget*>(p));
}

TEST(UniqueHandleTest, FreesOnceWithTheLibraryFunctionAndNeverANullPointer) {
  freed.clear();
  {
    UniqueHandle<Widget, free_widget> a(new Widget{1});
    UniqueHandle<Widget, free_untyped> b(new Widget{2});
    UniqueHandle<Widget, free_widget> none;
    UniqueHandle<Widget, free_widget> moved = std::move(a);
    EXPECT_EQ(a, nullptr);
    moved.reset(new Widget{3});
    EXPECT_EQ(freed, (std::vector<int>{1}));
    // release() gives up ownership, so 4 does not reach freed and is deleted directly below.
    Widget* kept = UniqueHandle<Widget, free_widget>(new Widget{4}).release();
    EXPECT_EQ(kept->id, 4);
    delete kept;
  }
  // reset() freed 1 at once; a and none are empty by the end and add nothing.
  EXPECT_EQ(freed, (std::vector<int>{1, 3, 2}));  // in reverse order of declaration
  static_assert(sizeof(UniqueHandle<Widget, free_widget>) == sizeof(Widget*));
}

}  // namespace
}  // namespace tolvane
