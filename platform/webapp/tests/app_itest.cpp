// Drives a small page through the real framework under Xvfb, with trayer as the tray host and xdotool
// as the user's mouse.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "default_handler.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "testing/x_desktop.h"
#include "tiny_png.h"
#include "tracing/tracing.h"
#include "webapp/app.h"

namespace tolvane::webapp {
namespace {

using json = Json;
using namespace std::chrono_literals;

// What the page and the tray report, collected across threads.
struct Observed {
  // Guards the fields below while the app runs: the resolver, the command handlers and the
  // listeners write them under this lock, and the driver thread reads them under it or through
  // wait().
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, json> reports;
  std::vector<std::string> paths;
  std::vector<TrayEvent> tray_events;
  int once_calls = 0;
  json once_payload;
  int listen_calls = 0;
  std::vector<uint32_t> messages;  // what window "main" received

  // The predicate runs with `mu` held, so it may read the fields directly but must not lock `mu`
  // itself. On timeout the result is the predicate's last value, so false means that the condition
  // still does not hold after `limit`.
  template <class Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return pred(); });
  }
  // The recorders call this with `mu` still held, after their change. A waiter has then either
  // seen the change already or is asleep and gets woken; no update falls between its check and its
  // sleep.
  void notify() { cv.notify_all(); }
};

// The two links differ in `target`, which is what the shell's click script decides on for a plain
// click: "external" goes to "shell:open", "same-window" is left to the web view.
const char* kPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>t</title>
<script type="module" crossorigin src="/assets/test.js"></script></head>
<body><div id="app" data-app-drag-region></div>
<a id="external" href="https://example.test/help?x=1" target="_blank">help</a>
<a id="same-window" href="https://example.test/same">same</a></body></html>)";

// The steps run strictly one after another, each result sent under its own key through the
// "report" command. A call that is expected to fail has its own try, so the rejection becomes data
// ('resolved' marks an unexpected success). Anything else that throws ends in "crash". "loaded"
// comes last, so once it has arrived the earlier steps have reported too.
const char* kScript = R"JS(
const app = window.__app;
const report = (what, data) => app.invoke('report', { what, data: data === undefined ? null : data });
(async () => {
  try {
    await app.listen('native-ping', (e) => { report('native-event', e.payload); });
    await app.listen('notification', (e) => {
      report('notification-keys', { top: Object.keys(e.payload), item: Object.keys(e.payload.notifications[0]) });
    });
    await report('ordered-result', Object.keys(await app.invoke('ordered', {})));
    await report('ordered-args', await app.invoke('arg_keys', { zeta: 1, alpha: 2, mid: 3 }));
    document.getElementById('external').click();
    document.getElementById('same-window').click();
    try { await app.invoke('shell:open', { path: 'file:///etc/passwd' }); await report('open-file', 'resolved'); }
    catch (e) { await report('open-file', e); }
    await report('echo', await app.invoke('echo', { a: [1, 'x', null], b: { c: true }, s: 'é"\\' }));
    try { await app.invoke('fails', {}); await report('fails', 'resolved'); }
    catch (e) { await report('fails', { type: typeof e, text: e }); }
    try { await app.invoke('window:set_size', { width: 1, height: 1 }); await report('refused', 'resolved'); }
    catch (e) { await report('refused', e); }
    try { await app.invoke('no_such_command'); await report('unknown', 'resolved'); }
    catch (e) { await report('unknown', e); }
    const data = await (await fetch('/assets/data.json')).json();
    await report('fetched', data);
    await report('read', await app.invoke('fs:read_file', { path: data.granted }));
    try { await app.invoke('fs:read_file', { path: data.outside }); await report('read-outside', 'resolved'); }
    catch (e) { await report('read-outside', e); }
    await report('tray', await app.invoke('tray:get_by_id', { id: 'tray' }));
    await report('no-tray', await app.invoke('tray:get_by_id', { id: 'other' }));
    const png = new Uint8Array(await (await fetch('/assets/dot.png')).arrayBuffer());
    const image = await app.invoke('image:from_bytes', { bytes: Array.from(png) });
    await report('image', image);
    await report('set-icon', await app.invoke('tray:set_icon', { id: 'tray', rid: image.rid }));
    await report('set-tooltip', await app.invoke('tray:set_tooltip', { id: 'tray', tooltip: 'Tip' }));
    try { await app.invoke('tray:set_icon', { id: 'tray', rid: 9999 }); await report('bad-rid', 'resolved'); }
    catch (e) { await report('bad-rid', e); }
    try { await report('close', await app.invoke('resources:close', { rid: image.rid })); }
    catch (e) { await report('close', e); }
    try { await app.invoke('tray:set_icon', { id: 'tray', rid: image.rid }); await report('closed-rid', 'resolved'); }
    catch (e) { await report('closed-rid', e); }
    try { await app.invoke('resources:close', { rid: image.rid }); await report('closed-twice', 'resolved'); }
    catch (e) { await report('closed-twice', e); }
    const missing = await fetch('/assets/with%20space.txt');
    await report('missing', missing.status);
    let ticks = 0;
    const timer = setInterval(() => { ticks += 1; }, 100);
    await new Promise((resolve) => setTimeout(resolve, 2000));
    clearInterval(timer);
    await report('ticks', ticks);
    location.href = 'about:blank';
    await new Promise((resolve) => setTimeout(resolve, 500));
    await report('still-here', location.href);
    await report('new-window', window.open('app://localhost/index.html') === null);
    await app.emit('page-event', { n: 1 });
    await app.emit('page-event', { n: 2 });
    await report('doubled', await app.invoke('double_it', { x: 2.5 }));
    try { await app.invoke('double_it', { x: 'two' }); await report('bad-arg', 'resolved'); }
    catch (e) { await report('bad-arg', e); }
    try { await app.invoke('silent'); await report('silent', 'resolved'); }
    catch (e) { await report('silent', e); }
    await report('loaded', true);
  } catch (e) {
    await report('crash', String(e));
  }
})();
)JS";

// Copies the text into the asset, so the answer does not depend on how long `text` lives.
std::optional<Asset> text_asset(const std::string& text, const char* mime) {
  return Asset{std::vector<uint8_t>(text.begin(), text.end()), mime, {}};
}

TEST(WebAppIntegration, PageTrayAndEventsThroughTheRealFramework) {
  test::XServer x;
  ASSERT_THAT(x.start(), test::IsOk());
  test::ScopedEnv env;
  // Set before the app is built, because the toolkit reads DISPLAY when it opens its display;
  // later it would try the desktop of whoever runs the test instead of the private server.
  env.set("DBUS_SESSION_BUS_ADDRESS", "disabled:").set("NO_AT_BRIDGE", "1").set("DISPLAY", x.name());
  test::TrayHost tray_host;
  ASSERT_THAT(tray_host.start(x), test::IsOk());

  test::TempDir tmp_dir;
  const std::filesystem::path& tmp = tmp_dir.path();
  RecordingDefaultHandler handler(true);
  const auto granted_dir = tmp / "granted";  // created only after the grant
  const auto outside = tmp / "outside.txt";
  // The temporary stream closes at the end of the statement, so the content is on disk before the
  // page asks for it.
  std::ofstream(outside) << "secret";

  // Declared ahead of the app and so destroyed after it: the resolver, the commands and the
  // listeners hold references to it.
  Observed seen;
  AppConfig config;
  config.identity = {"com.example.webapp-test", "webapp-test", "1.0.0", "", ""};
  // `visible` is off, so the page loads and its timers run in a window that has not been shown
  // until the driver calls show(). `resizable` is off too, yet set_size() from the program is
  // expected to work further down.
  config.windows.push_back(WindowConfig{.label = "main",
                                        .visible = false,
                                        .decorations = false,
                                        .transparent = true,
                                        .shadow = false,
                                        .resizable = false});
  // "window:set_size" is absent from this list, and the page's call to it must be refused. The
  // app's own commands, such as "echo" and "report", answer without an entry here.
  config.capabilities.push_back(
      Capability{.identifier = "main",
                 .windows = {"main"},
                 .allow = {"event:listen", "event:unlisten", "event:emit", "tray:get_by_id", "tray:set_icon",
                           "tray:set_tooltip", "image:from_bytes", "resources:close", "fs:read_file",
                           "window:hide", "shell:open"}});
  // The temporary folder's name is known just at run time, so the page fetches both paths as JSON
  // instead of having them in its script.
  const std::string data_json =
      json{{"granted", (granted_dir / "x.txt").string()}, {"outside", outside.string()}}.dump();
  config.assets = [&](std::string_view path) -> std::optional<Asset> {
    {
      // The lock covers the bookkeeping alone and is released before an asset is built. The path
      // is noted before the lookup, so requests that find nothing are recorded as well.
      std::lock_guard lock(seen.mu);
      seen.paths.emplace_back(path);
    }
    if (path == "/" || path == "/index.html") return text_asset(kPage, "text/html");
    if (path == "/assets/test.js") return text_asset(kScript, "text/javascript");
    if (path == "/assets/data.json") return text_asset(data_json, "application/json");
    if (path == "/assets/dot.png")
      return Asset{std::vector<uint8_t>(std::begin(kPng), std::end(kPng)), "image/png", {}};
    return std::nullopt;
  };

  auto record = [&](const Invocation& inv) -> Result<json> {
    std::lock_guard lock(seen.mu);
    // A second report under the same key replaces the first, and a report without `data` is stored
    // as null. The command itself answers null, which is what lets the page's `await report(...)`
    // go on.
    seen.reports[inv.args.value("what", "")] = inv.args.value("data", json());
    seen.notify();
    return nullptr;
  };
  auto built = AppBuilder()
                   .shell_plugin()
                   .fs_plugin()
                   .command("report", record)
                   .command_dispatcher([](const Invocation& inv) {
                     // Returning true claims the command. No copy of the invocation is kept here,
                     // so its responder goes away unused and the page must get "command did not
                     // answer" instead of waiting for ever.
                     if (inv.command == "silent") return true;  // drops its responder unanswered
                     // False leaves the command unclaimed; "no_such_command" also comes out here
                     // and ends as "not found".
                     if (inv.command != "double_it") return false;
                     // The invocation is captured by value because the dispatcher returns before
                     // the task runs, and the task still needs the arguments and the responder.
                     // For x = 2.5 the page gets 5.0; for x = 'two' it gets the conversion error
                     // as a rejection.
                     inv.app.spawn([inv] {
                       auto x = arg<double>(inv, "x");
                       if (!x) return inv.responder.reject(x.error().message());
                       inv.responder.resolve(*x * 2);
                       inv.responder.resolve("a second answer is ignored");
                     });
                     return true;
                   })
                   .command("echo", [](const Invocation& inv) -> Result<json> { return inv.args; })
                   .command("ordered",
                            [](const Invocation&) -> Result<json> {
                              // Neither inserted in alphabetical order nor expected so: a map that
                              // sorts its keys would give alpha, mid, zeta.
                              json out;
                              out["zeta"] = 1;
                              out["alpha"] = 2;
                              out["mid"] = 3;
                              return out;
                            })
                   .command("arg_keys",
                            [](const Invocation& inv) -> Result<json> {
                              json keys = json::array();
                              for (const auto& [key, value] : inv.args.items())
                                keys.push_back(key);
                              return keys;
                            })
                   .command(
                       "fails", [](const Invocation&) -> Result<json> { return fail("it broke: \"badly\""); },
                       CommandThread::Worker)
                   .setup([&](const AppHandle& app) -> Status {
                     // The grant comes before the folder exists, and the folder is made right
                     // after it, so the read of x.txt goes through a folder younger than its
                     // grant. outside.txt lies one level up, in the parent, and stays refused.
                     TRY(app.file_scope()->allow_directory(granted_dir, true));
                     std::filesystem::create_directories(granted_dir);
                     std::ofstream(granted_dir / "x.txt") << "AB";
                     RgbaImage red{16, 16, std::vector<uint8_t>(16 * 16 * 4)};
                     // The vector starts as zeros, 16 * 16 * 4 = 1024 bytes. Setting the first and
                     // fourth byte of each pixel to 255 gives opaque red; a zero alpha would leave
                     // the icon invisible.
                     for (size_t i = 0; i < red.rgba.size(); i += 4)
                       red.rgba[i] = red.rgba[i + 3] = 255;
                     TRY(TrayIconBuilder("tray")
                             .icon(red)
                             .tooltip("<b>plain</b>")
                             .on_event([&](const AppHandle&, const TrayEvent& ev) {
                               std::lock_guard lock(seen.mu);
                               seen.tray_events.push_back(ev);
                               seen.notify();
                             })
                             .build(app));
                     // The window is used without a check, so this relies on the configured
                     // windows existing by the time setup runs.
                     TRY(app.get_window("main")->add_message_handler([&](uint32_t message) {
                       std::lock_guard lock(seen.mu);
                       seen.messages.push_back(message);
                       seen.notify();
                     }));
                     // The page emits "page-event" twice, with n = 1 and n = 2. This listener must
                     // hear the first alone, the one below both, so the expected counts are 1 and
                     // 2.
                     app.once("page-event", [&](const Event& ev) {
                       std::lock_guard lock(seen.mu);
                       ++seen.once_calls;
                       seen.once_payload = ev.payload;
                       seen.notify();
                     });
                     app.listen("page-event", [&](const Event&) {
                       std::lock_guard lock(seen.mu);
                       ++seen.listen_calls;
                       seen.notify();
                     });
                     return {};
                   })
                   .build(std::move(config));
  ASSERT_TRUE(built) << built.error().message();
  App app = std::move(*built);

  // Text that would break if it were pasted unescaped into a script: a closing script tag, both
  // quotes, a backslash, the line separator U+2028 and template syntax. The page sends it back,
  // and it must compare equal at the end.
  const json ping = {{"text", "</script>\"'\\ \u2028 ${x} `y`"}, {"n", 3}};
  std::optional<Rect> tray_rect;
  std::vector<TrayEvent> single_click, double_click;
  bool hidden_at_start = false;
  // Three states matter here: an unset value equals neither true nor false, so a query that failed
  // cannot pass for an answer.
  std::optional<bool> host_before, host_while_gone, host_after;
  // Starts as a failure of a kind of its own making, so a step the driver did not reach is not
  // taken for a result.
  Result<Rect> area_unset = fail("not asked"), area_set = fail("not asked");
  std::optional<Monitor> cursor_monitor;
  std::optional<PhysicalSize> initial_size;
  // True is the failing value: the lookup of "other" has to run and find nothing to turn it false.
  bool other_window_found = true;
  struct WindowFacts {
    bool shown = false, hidden_again = false;
    std::optional<PhysicalSize> resized;
    std::optional<PhysicalPosition> moved;
    std::optional<Monitor> primary, at_point;
    bool nothing_far_away = false;
    std::optional<PhysicalPosition> cursor;
  } facts;
  // Written in the run callback and read after run() has returned, so it needs no lock.
  // `loop_ended` is atomic because the driver polls it while the loop is still running.
  std::vector<RunEvent> run_events;
  std::atomic<bool> loop_ended{false};
  std::string failure;

  // In place before the loop starts, so that the log line of the failing task further down is
  // caught.
  test::LogCapture log;
  Result<int> task_value = fail("not run"), failed_task = fail("not run");
  std::thread driver;
  int code = app.run([&](const AppHandle& handle, RunEvent event) {
    run_events.push_back(event);
    if (event == RunEvent::Exit) loop_ended = true;
    if (event != RunEvent::Ready) return;
    // The steps wait and sleep, which would stall the event loop if they ran in this callback, so
    // they get a thread of their own. `handle` is copied because the parameter is gone once the
    // callback returns; the locals taken by reference outlive the thread, which is joined below.
    driver = std::thread([&, handle] {
      // Notes the reason and ends the loop with code 1, so that run() returns and the test can
      // report it. It does not stop the driver: a caller must return as well. The successful path
      // does not come through here but ends by closing the window.
      auto finish = [&](std::string why) {
        failure = std::move(why);
        handle.exit(failure.empty() ? 0 : 1);
      };
      auto main = handle.get_window("main");
      if (!main) return finish("no window main");
      {
        // A failed query leaves the flag false, so an error does not count as hidden.
        auto v = main->is_visible();
        hidden_at_start = v && !*v;
      }
      // Read before set_size() changes it. The window config above names no size, so the 800 by
      // 600 expected below is the default.
      if (auto s = main->outer_size()) initial_size = *s;
      other_window_found = handle.get_window("other").has_value();

      // "crash" ends the wait as well, so a script that failed does not use up the full 20 seconds
      // here.
      if (!seen.wait([&] { return seen.reports.count("loaded") || seen.reports.count("crash"); }))
        return finish("the page did not finish");
      // The page awaits its listen() calls before anything else, so after "loaded" its listener is
      // in place; sent earlier, the event could be missed.
      if (!handle.emit("native-ping", ping)) return finish("emit failed");
      if (!seen.wait([&] { return seen.reports.count("native-event") && seen.listen_calls >= 2; }))
        return finish("events did not arrive");
      // A notification-like payload whose keys are not in sorted order.
      json item;
      for (const char* key : {"id", "title", "status", "created_at", "deadline_at", "last_reminded_at",
                              "custom_message", "honor_focus_mode", "packages"})
        item[key] = nullptr;
      json batch;
      // These two outer keys happen to be in alphabetical order already, so it is the keys of the
      // item that show whether the order survives: sorted, they would begin with "created_at".
      batch["notifications"] = json::array({item});
      batch["should_display_reminder"] = true;
      if (!handle.emit("notification", batch)) return finish("emit notification failed");
      if (!seen.wait([&] { return seen.reports.count("notification-keys") > 0; }))
        return finish("the notification did not arrive");

      auto tray = handle.tray_by_id("tray");
      if (!tray) return finish("no tray");
      // A tray host may still move the icon it has just docked: the clicks go once the pointer rests on it.
      const bool on_icon = x.rest_pointer_on([&]() -> std::optional<test::Geometry> {
        // Two levels: the call may fail, or succeed without a place for the icon yet. Either way
        // there is nothing to point at for now. `tray_rect` is rewritten on each successful call,
        // so it ends up with the latest place.
        auto r = tray->rect();
        if (!r || !*r) return std::nullopt;
        tray_rect = **r;
        return test::Geometry{tray_rect->x, tray_rect->y, int(tray_rect->width), int(tray_rect->height),
                              true};
      });
      if (!on_icon) return finish("the pointer never rested on the tray icon");
      std::this_thread::sleep_for(300ms);
      if (auto clicked = x.xdotool({"click", "1"}); !clicked)
        return finish("xdotool click: " + clicked.error().message());
      // One click makes two events, pressed and released.
      if (!seen.wait([&] { return seen.tray_events.size() >= 2; }, 5s)) return finish("no tray click");
      std::this_thread::sleep_for(500ms);  // a double-click window passes before the next click
      {
        // Copying and clearing under one lock makes the next wait count from zero, and an event
        // arriving meanwhile is not lost between the two.
        std::lock_guard lock(seen.mu);
        single_click = seen.tray_events;
        seen.tray_events.clear();
      }
      if (auto clicked = x.xdotool({"click", "--repeat", "2", "--delay", "60", "1"}); !clicked)
        return finish("xdotool double click: " + clicked.error().message());
      // Two clicks bring four press and release events, as seen above, and the DoubleClick is the
      // fifth. The 60 ms between the clicks keeps them one double click.
      if (!seen.wait([&] { return seen.tray_events.size() >= 5; }, 5s)) return finish("no double click");
      {
        std::lock_guard lock(seen.mu);
        double_click = seen.tray_events;
      }

      // Window operations from a worker thread, carried to the main thread.
      using test::eventually;
      if (!main->show()) return finish("show");
      // A failed query reads as "not visible" here and as "visible" after hide() below, so in both
      // places an error keeps the polling going instead of passing.
      facts.shown = eventually([&] { return main->is_visible().value_or(false); });
      if (!main->set_size(LogicalSize{400, 300})) return finish("set_size");
      // The X server applies the new size some time after the call, hence the polling. If it does
      // not happen in time, `resized` stays empty, the driver goes on, and the expectation at the
      // end fails; the move below works the same way.
      eventually([&] {
        auto s = main->inner_size();
        if (s && s->width == 400 && s->height == 300) facts.resized = *s;
        return facts.resized.has_value();
      });
      if (!main->set_position(100, 50)) return finish("set_position");
      eventually([&] {
        auto p = main->outer_position();
        if (p && p->x == 100 && p->y == 50) facts.moved = *p;
        return facts.moved.has_value();
      });
      if (!main->hide()) return finish("hide");
      facts.hidden_again = eventually([&] { return !main->is_visible().value_or(true); });
      if (auto m = handle.primary_monitor(); m && *m) facts.primary = **m;
      if (auto m = handle.monitor_from_point(1000, 700); m && *m) facts.at_point = **m;
      // Counts just a call that succeeded and found no monitor, not an error. The point lies far
      // outside the 1280 by 800 screen, while (1000, 700) above is inside it.
      if (auto m = handle.monitor_from_point(5000, 5000); m && !*m) facts.nothing_far_away = true;
      if (auto moved = x.xdotool({"mousemove", "--sync", "321", "123"}); !moved)
        return finish("xdotool: " + moved.error().message());
      eventually([&] {
        auto c = handle.cursor_position();
        if (c && c->x == 321 && c->y == 123) facts.cursor = *c;
        return facts.cursor.has_value();
      });

      // Depends on the pointer having just been put at (321, 123), which is on the one screen.
      if (auto m = handle.monitor_at_cursor(); m && *m) cursor_monitor = **m;

      // Tasks on the framework's runtime: a value through the join handle, a failure to the log as well.
      task_value = handle.spawn([] { return 42; }).join();
      // The exception must not leave the task: join() gives it back as an Internal error, and the
      // log gets the "kaput" line.
      failed_task = handle.spawn([]() -> int { throw std::runtime_error("kaput"); }).join();

      // No window manager publishes a work area here until we do.
      area_unset = handle.work_area();
      // 768 is 32 less than the screen's height of 800, so the answer cannot be mistaken for the
      // whole monitor.
      x.set_work_area(0, 0, 1280, 768);
      area_set = handle.work_area();

      // A restarted tray host announces itself: window "main" hears "TaskbarCreated".
      if (auto p = handle.tray_host_present()) host_before = *p;
      tray_host.stop();
      // Just a definite "no host" is stored. Starting the new host before that was seen could hide
      // the restart from the app.
      eventually([&] {
        auto p = handle.tray_host_present();
        if (p && !*p) host_while_gone = false;
        return host_while_gone.has_value();
      });
      if (auto started = tray_host.start(x); !started)
        return finish("trayer did not start again: " + started.error().message());
      if (!seen.wait([&] { return !seen.messages.empty(); })) return finish("no TaskbarCreated");
      if (auto p = handle.tray_host_present()) host_after = *p;

      // Closing the last window ends the event loop with code 0.
      if (!main->close()) return finish("close");
      // `loop_ended` is set at RunEvent::Exit. If closing the window does not get that far,
      // finish() forces the loop to end, or run() would not return.
      if (!eventually([&] { return loop_ended.load(); }))
        finish("closing the last window did not end the event loop");
    });
  });
  // Not joinable when Ready did not come. The join has to precede the assertions: it makes the
  // driver's results readable here, and an ASSERT that returned with the thread unjoined would
  // terminate the process.
  if (driver.joinable()) driver.join();

  ASSERT_EQ(code, 0) << failure;
  ASSERT_EQ(failure, "");
  // Held to the end of the test. Looking up a missing key in `reports` yields null, so the checks
  // against nullptr below lean on "loaded" having arrived, which the driver waited for, and on the
  // absence of "crash".
  std::lock_guard lock(seen.mu);
  ASSERT_FALSE(seen.reports.count("crash")) << seen.reports["crash"];

  // The window exists hidden, at its configured size, and is the only one.
  EXPECT_TRUE(hidden_at_start);
  ASSERT_TRUE(initial_size);
  EXPECT_EQ(initial_size->width, 800u);
  EXPECT_EQ(initial_size->height, 600u);
  EXPECT_FALSE(other_window_found);
  EXPECT_TRUE(facts.shown);
  EXPECT_TRUE(facts.resized);
  EXPECT_TRUE(facts.moved);
  EXPECT_TRUE(facts.hidden_again);
  ASSERT_TRUE(facts.primary);
  EXPECT_EQ(facts.primary->width, 1280u);
  EXPECT_EQ(facts.primary->height, 800u);
  EXPECT_EQ(facts.primary->scale_factor, 1.0);
  EXPECT_TRUE(facts.at_point);
  EXPECT_TRUE(facts.nothing_far_away);
  EXPECT_TRUE(facts.cursor);
  EXPECT_THAT(task_value, test::IsOkAndHolds(42));
  EXPECT_THAT(failed_task, tolvane::test::IsErrorOfKind(ErrorKind::Internal));
  EXPECT_TRUE(log.contains(tracing::Level::Error, "a framework task failed: kaput"));
  ASSERT_TRUE(cursor_monitor);
  EXPECT_EQ(cursor_monitor->width, 1280u);

  EXPECT_THAT(area_unset, tolvane::test::IsErrorOfKind(ErrorKind::NotFound));
  EXPECT_THAT(area_set, test::IsOkAndHolds(Rect{0, 0, 1280, 768}));

  EXPECT_EQ(host_before, true);
  EXPECT_EQ(host_while_gone, false);
  EXPECT_EQ(host_after, true);
  ASSERT_FALSE(seen.messages.empty());
  // The handler receives a registered number, not a name, so the expected value is obtained by
  // registering the same name.
  EXPECT_EQ(seen.messages[0], register_window_message(kTaskbarCreated));

  // Keys keep their order both ways: native events, command results and the page's arguments.
  EXPECT_EQ(
      seen.reports["notification-keys"].dump(),
      R"({"top":["notifications","should_display_reminder"],"item":["id","title","status",)"
      R"("created_at","deadline_at","last_reminded_at","custom_message","honor_focus_mode","packages"]})");
  EXPECT_EQ(seen.reports["ordered-result"], (json{"zeta", "alpha", "mid"}));
  EXPECT_EQ(seen.reports["ordered-args"], (json{"zeta", "alpha", "mid"}));

  // An external link meant for a new window went to the default handler, the other link nowhere.
  EXPECT_EQ(handler.wait_for_url(), "https://example.test/help?x=1");
  ASSERT_TRUE(seen.reports["open-file"].is_string());
  // A file URL starts with none of the shell's prefixes, so open_url refuses it before any handler
  // is started.
  EXPECT_NE(seen.reports["open-file"].get<std::string>().find("may not open"), std::string::npos);
  EXPECT_EQ(run_events, (std::vector<RunEvent>{RunEvent::Ready, RunEvent::ExitRequested, RunEvent::Exit}));

  // The document and its module script came from the resolver.
  EXPECT_NE(std::find(seen.paths.begin(), seen.paths.end(), "/index.html"), seen.paths.end());
  EXPECT_NE(std::find(seen.paths.begin(), seen.paths.end(), "/assets/test.js"), seen.paths.end());

  // The resolver gets the path still percent-encoded; nothing found is a 404.
  EXPECT_NE(std::find(seen.paths.begin(), seen.paths.end(), "/assets/with%20space.txt"), seen.paths.end());
  EXPECT_EQ(seen.reports["missing"], 404);
  // Timers of the hidden page run at full speed (the tray animation needs them).
  ASSERT_TRUE(seen.reports["ticks"].is_number());
  // (about 19 of 20 ticks of 100 ms in two seconds here; throttled, about 7)
  EXPECT_GE(seen.reports["ticks"].get<int>(), 13) << seen.reports["ticks"];
  // Navigation away from the app's origin and new windows are refused.
  EXPECT_EQ(seen.reports["still-here"], "app://localhost/index.html");
  // The page sends the outcome of `window.open(...) === null`, so true means that no window was
  // made.
  EXPECT_EQ(seen.reports["new-window"], true);

  EXPECT_EQ(seen.reports["echo"], (json{{"a", {1, "x", nullptr}}, {"b", {{"c", true}}}, {"s", "é\"\\"}}));
  EXPECT_EQ(seen.reports["fails"], (json{{"type", "string"}, {"text", "it broke: \"badly\""}}));
  // The command exists but the capability lacks it; the next line is the other case, a name that
  // nothing handles. The messages must differ.
  EXPECT_EQ(seen.reports["refused"], "command window:set_size not allowed on window \"main\"");
  EXPECT_EQ(seen.reports["unknown"], "command no_such_command not found");
  EXPECT_EQ(seen.reports["doubled"], 5.0);
  EXPECT_EQ(seen.reports["bad-arg"],
            "invalid args `x` for command `double_it`: type must be number, but is string");
  EXPECT_EQ(seen.reports["silent"], "command did not answer");
  // The bytes of "AB", as numbers in a JSON array.
  EXPECT_EQ(seen.reports["read"], (json{65, 66}));
  ASSERT_TRUE(seen.reports["read-outside"].is_string());
  EXPECT_NE(seen.reports["read-outside"].get<std::string>().find("forbidden path"), std::string::npos);
  EXPECT_EQ(seen.reports["tray"], "tray");
  EXPECT_EQ(seen.reports["no-tray"], nullptr);
  ASSERT_TRUE(seen.reports["image"].is_object());
  EXPECT_EQ(seen.reports["image"]["width"], 2);
  EXPECT_EQ(seen.reports["image"]["height"], 1);
  EXPECT_EQ(seen.reports["set-icon"], nullptr);
  EXPECT_EQ(seen.reports["set-tooltip"], nullptr);
  EXPECT_EQ(seen.reports["bad-rid"], "image resource not found");
  // The icon keeps its picture; the page's resource goes when the page closes it.
  EXPECT_EQ(seen.reports["close"], nullptr);
  // After the close the id is as unknown to the tray as 9999 was, while closing it again is
  // answered by the resource table with its own wording.
  EXPECT_EQ(seen.reports["closed-rid"], "image resource not found");
  EXPECT_EQ(seen.reports["closed-twice"], "resource not found");

  EXPECT_EQ(seen.reports["native-event"], ping);
  EXPECT_EQ(seen.once_calls, 1);
  EXPECT_EQ(seen.once_payload, (json{{"n", 1}}));
  EXPECT_EQ(seen.listen_calls, 2);

  ASSERT_TRUE(tray_rect);
  EXPECT_GT(tray_rect->width, 1u);
  EXPECT_GT(tray_rect->height, 1u);
  ASSERT_EQ(single_click.size(), 2u);
  EXPECT_EQ(single_click[0].kind, TrayEvent::Kind::Click);
  EXPECT_EQ(single_click[0].button, MouseButton::Left);
  EXPECT_EQ(single_click[0].state, ButtonState::Pressed);
  EXPECT_EQ(single_click[1].kind, TrayEvent::Kind::Click);
  EXPECT_EQ(single_click[1].button, MouseButton::Left);
  EXPECT_EQ(single_click[1].state, ButtonState::Released);
  EXPECT_EQ(single_click[0].id, "tray");
  // Counts one kind and leaves the order of presses and releases open; a second DoubleClick for
  // the same two clicks would fail here.
  int doubles = 0;
  for (const auto& ev : double_click)
    doubles += ev.kind == TrayEvent::Kind::DoubleClick;
  EXPECT_EQ(doubles, 1);
}

}  // namespace
}  // namespace tolvane::webapp
