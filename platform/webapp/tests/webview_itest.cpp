// The window-and-view building block on its own, as a program with a single dialog uses it: no App, its
// own main loop, a page from a file with a script-defined window.external.
#include <gtest/gtest.h>

#include <fstream>

#include "testing/child.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "testing/x_desktop.h"
#include "webapp/webview.h"
#include "webapp/x11.h"

namespace tolvane::webapp {
namespace {

TEST(WebViewWindow, DialogWithExternalObjectSizedFromItsPage) {
  test::ScopedEnv env;
  env.set("DBUS_SESSION_BUS_ADDRESS", "disabled:").set("NO_AT_BRIDGE", "1");
  test::XServer x;
  ASSERT_THAT(x.start(), test::IsOk());
  env.set("DISPLAY", x.name());
  ASSERT_THAT(init_gtk(), test::IsOk());

  test::TempDir dir;
  // A "#" and a "%" in the path: the address must be a proper file URI.
  const auto page = dir / "a #1 100%.html";
  std::ofstream(page) << R"(<!doctype html><html><body width="400" height="300">
<script>
  // The median gap between twelve ticks of a 50 ms interval: a throttled page's timers tick once a
  // second, so even a loaded machine stays far below that.
  let last = performance.now();
  const gaps = [];
  const timer = setInterval(() => {
    const now = performance.now();
    gaps.push(now - last);
    last = now;
    if (gaps.length === 12) {
      clearInterval(timer);
      gaps.sort((a, b) => a - b);
      window.external.Complete(Math.round(gaps[6]));
    }
  }, 50);
</script></body></html>)";

  WindowConfig config{.label = "dialog",
                      .width = 333,
                      .height = 143,
                      .visible = false,
                      .decorations = false,
                      .resizable = false,
                      .always_on_top = true,
                      .skip_taskbar = true};
  WebViewOptions options;
  options.document_start_scripts.push_back(
      "window.external = { Complete: (v) => window.webkit.messageHandlers.complete.postMessage(String(v)) "
      "};");
  std::vector<std::string> completed;
  Result<std::string> attributes = fail("not read");
  WebViewWindow* self = nullptr;
  options.message_handlers["complete"] = [&](const std::string& json) {
    completed.push_back(json);
    quit_main_loop();
  };
  options.on_load_finished = [&](std::string_view) {
    self->evaluate("[document.body.getAttribute('width'), document.body.getAttribute('height')]",
                   [&](Result<std::string> r) { attributes = std::move(r); });
  };
  auto created = WebViewWindow::create(config, std::move(options));
  ASSERT_THAT(created, test::IsOk());
  auto& dialog = **created;
  self = &dialog;
  EXPECT_FALSE(dialog.is_visible());

  ASSERT_THAT(file_uri(page),
              test::IsOkAndHolds(std::string("file://") + dir.path().string() + "/a%20%231%20100%25.html"));
  dialog.load_uri(*file_uri(page));
  ASSERT_THAT(dialog.resize(LogicalSize{400, 300}), test::IsOk());
  dialog.move(100, 200);
  dialog.show();
  bool timed_out = false;
  TimerId guard = add_timer(std::chrono::seconds(20), [&] {
    timed_out = true;
    quit_main_loop();
  });
  run_main_loop();
  if (!timed_out) cancel_timer(guard);

  ASSERT_FALSE(timed_out);
  ASSERT_EQ(completed.size(), 1u);
  // Timers ran at full speed: a median gap near 50 ms, not the second of a throttled page.
  EXPECT_LT(std::stoi(completed[0].substr(1)), 500) << completed[0];
  EXPECT_THAT(attributes, test::IsOkAndHolds(std::string(R"(["400","300"])")));
  EXPECT_TRUE(dialog.is_visible());
  EXPECT_EQ(dialog.size(), (PhysicalSize{400, 300}));
  EXPECT_NE(dialog.xid(), 0u);
  EXPECT_THAT(dialog.resize(LogicalSize{0, 300}), test::IsErrorWith("invalid window size"));

  // Above others and without a taskbar entry, as a window manager reads it.
  const std::string id = std::to_string(dialog.xid());
  const auto state = test::output_of({"xprop", "-id", id, "_NET_WM_STATE"});
  ASSERT_THAT(state, test::IsOk());
  EXPECT_NE(state->find("_NET_WM_STATE_ABOVE"), std::string::npos) << *state;
  EXPECT_NE(state->find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << *state;
}

}  // namespace
}  // namespace tolvane::webapp
