/*
 * Drives real X servers from end to end. One test takes a server through a tray host coming and
 * going and a window that is found, clicked and captured; the other checks who may connect to a
 * server with a cookie. What depends on another process or on the server's progress is awaited
 * with eventually().
 */
#include "testing/x_desktop.h"

#include <X11/Xlib.h>
#undef Status
#undef None
#undef Bool

#include <unistd.h>

#include <array>
#include <filesystem>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "testing/x_capture.h"

namespace tolvane::test {
namespace {

TEST(XDesktop, TwoServersATrayHostAWindowAClickAndACapture) {
  TempDir dir;
  XServer x, other;
  XServerOptions options;
  options.width = 640;
  options.height = 480;
  ASSERT_THAT(x.start(options), IsOk());
  ASSERT_THAT(other.start(), IsOk());
  EXPECT_NE(x.name(), other.name()) << "each server on a display of its own";
  Display* d = x.display();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(DisplayWidth(d, DefaultScreen(d)), 640);

  EXPECT_FALSE(x.tray_host_present());
  TrayHost tray;
  ASSERT_THAT(tray.start(x, dir / "trayer.out"), IsOk());
  EXPECT_TRUE(x.tray_host_present());
  tray.stop();
  // The selection loses its owner when the server notices that trayer's connection has closed,
  // which may be a moment after stop().
  EXPECT_TRUE(eventually([&] { return !x.tray_host_present(); }));

  // A red window of the test's own, found by its name, clicked and captured.
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 100, 50, 40, 30, 0, 0, 0xff0000);
  XStoreName(d, w, "kit-window");
  XSelectInput(d, w, ButtonPressMask);
  XMapWindow(d, w);
  // Xlib buffers requests; this sends them and waits until the server has handled them.
  XSync(d, False);
  std::optional<Geometry> at;
  ASSERT_TRUE(eventually([&] {
    const auto named = x.windows_named("kit-window");
    // Depth 1 means directly below the root: no window manager runs here to put a frame around the
    // window.
    at = named.size() == 1 && named[0] == std::make_pair(w, 1) ? x.geometry(w) : std::nullopt;
    return at && at->viewable;
  }));
  EXPECT_EQ(describe(*at), "40x30+100+50");

  ASSERT_THAT(x.click(110, 60), IsOk());
  XEvent event{};
  // The event's position is relative to the window: 110 - 100 = 10 and 60 - 50 = 10.
  // XCheckWindowEvent does not block, hence the polling.
  EXPECT_TRUE(eventually([&] {
    return XCheckWindowEvent(d, w, ButtonPressMask, &event) && event.xbutton.x == 10 && event.xbutton.y == 10;
  }));

  const auto shot = capture_window(d, w);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->width, 40);
  const auto pixel = shot->at(20, 15);
  EXPECT_EQ((std::array<int, 3>{pixel.r, pixel.g, pixel.b}), (std::array<int, 3>{255, 0, 0}));
}

TEST(XDesktop, AServerWithACookieAdmitsOnlyClientsThatPresentIt) {
  TempDir dir;
  XServer x;
  XServerOptions options;
  options.auth = true;
  ASSERT_THAT(x.start(options), IsOk());
  EXPECT_NE(x.display(), nullptr) << "the test's own connection presents the cookie";
  // The child gets an environment of its own, so an XAUTHORITY of the test run cannot let it in.
  // Without an authority it is pointed at a file that does not exist.
  auto xwininfo = [&](std::optional<std::filesystem::path> authority) {
    SpawnOptions run;
    run.env = std::vector<std::string>{"PATH=/usr/bin:/bin",
                                       "XAUTHORITY=" + authority.value_or(dir / "none").string()};
    return output_of({"xwininfo", "-display", x.name(), "-root"}, run);
  };
  EXPECT_THAT(xwininfo(std::nullopt), IsErrorWith(::testing::HasSubstr("unable to open display")));
  ASSERT_THAT(x.write_authority(dir / "user-authority", ::getuid(), ::getgid()), IsOk());
  EXPECT_THAT(xwininfo(dir / "user-authority"), IsOk());
  EXPECT_THAT(x.xdotool({"getmouselocation"}), IsOk()) << "a child on env() presents it";
}

}  // namespace
}  // namespace tolvane::test
