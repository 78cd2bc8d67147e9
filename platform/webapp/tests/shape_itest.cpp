// The transparent margin of a window on X11, as the X server sees it: its bounding and input shapes
// without a compositing manager, with one, and as the window's size changes. A process of its own: GTK
// keeps the display it opened first.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
#undef Status
#undef None
#undef Bool

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <climits>
#include <functional>

#include "testing/matchers.h"
#include "testing/test_env.h"
#include "testing/x_desktop.h"
#include "webapp/webview.h"

namespace tolvane::webapp {
namespace {

// Runs the main loop until `done` holds (checked every 20 ms) or `limit` passes; whether it holds.
bool loop_until(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  std::function<void()> check = [&] {
    if (done() || std::chrono::steady_clock::now() > end) return quit_main_loop();
    add_timer(std::chrono::milliseconds(20), check);
  };
  add_timer(std::chrono::milliseconds(0), check);
  run_main_loop();
  return done();
}

// A window's shape of one kind, as the X server has it: the extents of its rectangles and whether a
// point is inside them.
struct Shape {
  std::vector<XRectangle> rects;
  bool contains(int x, int y) const {
    return std::any_of(rects.begin(), rects.end(), [&](const XRectangle& r) {
      return x >= r.x && y >= r.y && x < r.x + r.width && y < r.y + r.height;
    });
  }
  std::array<int, 4> extents() const {
    std::array<int, 4> e{INT_MAX, INT_MAX, INT_MIN, INT_MIN};
    for (const auto& r : rects)
      e = {std::min(e[0], int(r.x)), std::min(e[1], int(r.y)), std::max(e[2], r.x + r.width),
           std::max(e[3], r.y + r.height)};
    return e;
  }
};
Shape shape_of(Display* display, unsigned long xid, int kind) {
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(display, xid, kind, &count, &ordering);
  Shape shape;
  if (rects) shape.rects.assign(rects, rects + count);
  if (rects) XFree(rects);
  return shape;
}

// The panel's transparent margin on X11: cut away (drawing and clicks) where no compositing manager runs,
// drawn but click-through where one does; the shape follows the window's size and the compositor.
TEST(WebViewWindow, ATransparentMarginIsLeftOutWhereNoCompositorRuns) {
  test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "disabled:").set("NO_AT_BRIDGE", "1");
  test::XServer x;
  ASSERT_THAT(x.start(), test::IsOk());
  env.set("DISPLAY", x.name());
  ASSERT_THAT(init_gtk(), test::IsOk());
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);

  WindowConfig config{.label = "panel",
                      .width = 400,
                      .height = 300,
                      .visible = false,
                      .decorations = false,
                      .transparent = true,
                      .transparent_margin = 30,
                      .corner_radius = 5,
                      .resizable = false};
  auto created = WebViewWindow::create(config, {});
  ASSERT_THAT(created, test::IsOk());
  auto& panel = **created;
  panel.load_uri("about:blank");
  panel.show();
  const unsigned long xid = panel.xid();
  ASSERT_NE(xid, 0u);
  const std::array<int, 4> content{30, 30, 370, 270};
  auto shaped = [&](int kind, std::array<int, 4> extents) {
    XSync(display, False);
    return shape_of(display, xid, kind).extents() == extents;
  };
  EXPECT_TRUE(loop_until([&] { return shaped(ShapeBounding, content) && shaped(ShapeInput, content); }))
      << "bounding " << ::testing::PrintToString(shape_of(display, xid, ShapeBounding).extents());
  for (int kind : {ShapeBounding, ShapeInput}) {
    const Shape s = shape_of(display, xid, kind);
    EXPECT_TRUE(s.contains(200, 30) && s.contains(30, 150) && s.contains(369, 150)) << kind;
    EXPECT_FALSE(s.contains(29, 150) || s.contains(200, 29) || s.contains(370, 150)) << kind;
    EXPECT_FALSE(s.contains(30, 30) || s.contains(369, 269)) << kind << ": the rounded corners";
  }

  // A compositing manager comes (it owns the screen's _NET_WM_CM selection): the margin is drawn, for
  // the shadow, and still takes no click.
  const Atom cm = XInternAtom(display, "_NET_WM_CM_S0", False);
  const Window owner = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(display, cm, owner, CurrentTime);
  XSync(display, False);
  EXPECT_TRUE(loop_until([&] { return shaped(ShapeBounding, {0, 0, 400, 300}); }));
  EXPECT_TRUE(shaped(ShapeInput, content));

  // The shape follows the size.
  ASSERT_THAT(panel.resize(LogicalSize{400, 500}), test::IsOk());
  EXPECT_TRUE(loop_until([&] { return shaped(ShapeInput, {30, 30, 370, 470}); }));
  EXPECT_TRUE(shaped(ShapeBounding, {0, 0, 400, 500}));

  // It goes again: the margin is cut away again.
  XDestroyWindow(display, owner);
  XSync(display, False);
  EXPECT_TRUE(loop_until([&] { return shaped(ShapeBounding, {30, 30, 370, 470}); }));
  XCloseDisplay(display);
}

}  // namespace
}  // namespace tolvane::webapp
