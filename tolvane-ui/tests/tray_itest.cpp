// The tray program end to end: the real program (built with the tests' page, tests/page, which reports
// what it receives through the program's log) under Xvfb with trayer as the tray host, xdotool as the
// user's mouse, Xlib to look at its windows, and the fake agent as the agent.

#include <X11/Xlib.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
// Xlib defines these as macros.
#undef Status
#undef None
#undef Bool

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/desktop.h"
#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "testing/x_capture.h"
#include "testing/x_desktop.h"
#include "windows/registry.h"

namespace tolvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::eventually;
using test::Geometry;
using test::IsOk;

// SetUp gives the X server this size and expected_position does its sums with it, so the program's
// placement and the tests' expectation start from the same screen.
constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

// Resolves the link to the running test binary, so the program under test is found beside it
// whatever the working directory is.
fs::path build_dir() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

// Counts matches that do not overlap, since each search resumes behind the last match. The part
// must not be empty: an empty one matches where it stands and the search would never move on.
size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// Fixture that owns one screen, one platform root, one pipe name and the three processes. Tests
// choose the order in which tray host, program and agent start. The start helpers use ASSERT,
// which returns from the helper alone, so callers wrap them in ASSERT_NO_FATAL_FAILURE to stop the
// test as well.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set in the test's own process too: a test that opens the emulated registry then works on the
    // same root that env() hands to the program.
    env_.set("TOLVANE_PLATFORM_ROOT", root_.path().string());
    test::XServerOptions options;
    options.width = kScreenWidth;
    options.height = kScreenHeight;
    options.log = dir_ / "xvfb.out";
    ASSERT_THAT(x_.start(options), IsOk());
    ASSERT_NE(x_.display(), nullptr);

    // The platform root stays as a fresh machine has it: nothing is seeded in the emulated registry.
    set_work_area(kScreenHeight);
  }

  // Runs even when an ASSERT ended the test early. The program is stopped before its log is
  // printed, so the output shown on a failure includes what it wrote while ending.
  void TearDown() override {
    program_.stop();
    agent_.stop();
    tray_.stop();
    if (HasFailure()) std::cerr << "--- program output ---\n" << log() << "--- end ---\n";
  }

  // Environment shared by the program and the fake agent: the same platform root as the test
  // process, a home folder of its own, and the pipe name on which the two meet. Output is asked
  // for without colour because the tests search it for plain text.
  std::vector<std::string> env() const {
    return x_.env({"TOLVANE_PLATFORM_ROOT=" + root_.path().string(), "HOME=" + home_.path().string(),
                   "TOLVANE_UI_PIPE=" + pipe_, "NO_COLOR=1"});
  }

  test::SpawnOptions options(const std::string& output) const {
    test::SpawnOptions o;
    o.env = env();
    o.output = dir_ / output;
    return o;
  }

  void start_trayer() { ASSERT_THAT(tray_.start(x_, dir_ / "trayer.out"), IsOk()); }

  void start_program() {
    ASSERT_THAT(program_.start({(build_dir() / "tolvane-ui-testpage").string()}, options("program.out")),
                IsOk());
    // Waits for the page's own report, not just for the process, so tests may rely on a page that
    // already runs. The limit is three minutes instead of the usual one.
    ASSERT_TRUE(wait_log("[FRONTEND] page ready", 1, 180s)) << "the page never got ready";
  }

  void start_agent(const std::string& script) {
    fs::path file = dir_ / "script.json";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the agent starts. A later call overwrites it.
    std::ofstream(file) << script;
    ASSERT_THAT(
        agent_.start({FAKE_AGENT_EXE, "--pipe", pipe_, "--script", file.string()}, options("agent.out")),
        IsOk());
  }

  // What a window manager would publish: the work area above a taskbar of `kScreenHeight - height`.
  void set_work_area(int height) { x_.set_work_area(0, 0, kScreenWidth, height); }

  bool tray_host_present() { return x_.tray_host_present(); }

  fs::path log_path() const { return dir_ / "program.out"; }
  std::string log() const { return test::read_file(log_path()); }
  size_t log_count(const std::string& part) const { return occurrences(log(), part); }
  // The log is read again on each try and counted from the program's start, so the condition is
  // "at least this many so far". To wait for a new line, a caller takes log_count first and asks
  // for that number plus one or more.
  bool wait_log(const std::string& part, size_t times = 1, std::chrono::milliseconds limit = 60s) const {
    return eventually([&] { return log_count(part) >= times; }, limit);
  }

  // The window is looked up on each call instead of being remembered, because the icon's window is
  // replaced when the tray host restarts.
  std::optional<Window> find_window(bool tray_icon) {
    return tray_icon ? e2e::tray_icon_window(x_) : e2e::main_window(x_);
  }

  std::optional<Geometry> main_window() {
    auto w = find_window(false);
    return w ? x_.geometry(*w) : std::nullopt;
  }

  // The tray icon once it is embedded and shown.
  std::optional<Geometry> tray_icon(std::chrono::milliseconds limit = 60s) {
    std::optional<Geometry> icon;
    (void)eventually(
        [&] {
          auto w = find_window(true);
          // Writes to the outer variable, so the geometry seen by the last try is what remains
          // after the wait, whether or not it succeeded.
          icon = w ? x_.geometry(*w) : std::nullopt;
          // An icon that is mapped but still one pixel wide has not been laid out yet, and its
          // position would be of no use to a click or a comparison.
          return icon && icon->viewable && icon->width > 1;
        },
        limit);
    // After a timeout the last geometry may belong to a window that is not shown; that counts as
    // no icon.
    if (icon && !icon->viewable) icon.reset();
    return icon;
  }

  // Share of the icon's pixels that are pure red.
  double red_share(const Geometry& icon) {
    // Reads the screen and not the icon's window, so it measures what a user would see there.
    const auto shot = test::capture_screen(x_.display(), icon.x, icon.y, icon.width, icon.height);
    if (!shot) return -1;
    int red = 0;
    for (int y = 0; y < shot->height; ++y) {
      for (int x = 0; x < shot->width; ++x) {
        const auto p = shot->at(x, y);
        // Needs an exact match, so pixels blended by scaling or by the background do not count.
        // Callers therefore compare with a share such as 0.5 and not with 1.
        if (p.r == 0xff && p.g == 0 && p.b == 0) ++red;
      }
    }
    return double(red) / (shot->width * shot->height);
  }

  // Clicks the middle of the tray icon where it is now: a host may still move an icon it has just docked, so
  // the click goes once the pointer has reached the icon's middle and the icon is still around it.
  void click(const Geometry&, const std::string& button, int repeat = 1) {
    // The rectangle is fetched again on each look, which is why the geometry passed in is not
    // used: it may be out of date by now.
    const bool on_icon = x_.rest_pointer_on([&] { return tray_icon(0ms); });
    ASSERT_TRUE(on_icon) << "the pointer never rested on the tray icon: " << test::describe(tray_icon(0ms));
    // Repeated clicks are 150 ms apart, close enough for two of them to count as a double click.
    ASSERT_THAT(x_.xdotool({"click", "--repeat", std::to_string(repeat), "--delay", "150", button}), IsOk());
  }

  // Where the program puts a window of `width` x `height` next to `icon` with the taskbar `taskbar` high.
  static std::pair<int, int> expected_position(const Geometry& icon, int width, int height, int taskbar) {
    // The window's right edge lies 20 pixels beyond the screen's: a width of 400 gives 1280 - 400
    // - 10 + 30 = 900.
    int x = kScreenWidth - width - 10 + 30;
    // The icon lies in the taskbar's strip, so the height is taken from the screen's bottom: with
    // a taskbar of 32 and a window 450 high, 800 - 450 - 32 - 10 + 30 = 338. With a taskbar of 0
    // an icon on the screen is always above the limit of 800 and the line below applies.
    if (icon.y >= kScreenHeight - taskbar) return {x, kScreenHeight - height - taskbar - 10 + 30};
    return {x, icon.y - height - 15 + 30};
  }

  // A window that does not exist satisfies neither value, so waiting for false demands a window
  // that is there but hidden.
  bool main_viewable(bool viewable) {
    return eventually([&] {
      auto w = main_window();
      return w && w->viewable == viewable;
    });
  }

  // Members are destroyed in reverse order: the process objects go first, then the X server, then
  // the root and the folders they were using.
  test::TempDir dir_, home_;
  test::PlatformRoot root_;
  test::ScopedEnv env_;
  std::string pipe_ = "\\\\.\\pipe\\Velmora\\tray-itest";
  test::XServer x_;
  test::TrayHost tray_;
  test::Child program_, agent_;
};

void write_red_png(const fs::path& path) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 32, 32);
  // The fill value is red, green, blue, alpha: opaque pure red, the colour red_share looks for.
  gdk_pixbuf_fill(pixbuf, 0xff0000ff);
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pixbuf);
}

TEST_F(TrayTest, LeftClickTogglesTheWindowNextToTheIconOtherClicksDoNothing) {
  ASSERT_NO_FATAL_FAILURE(start_trayer());
  ASSERT_NO_FATAL_FAILURE(start_program());
  auto icon = tray_icon();
  ASSERT_TRUE(icon);
  EXPECT_LT(red_share(*icon), 0.01) << "the built-in image";
  // The fallback is logged exactly once: the custom file was tried at startup, was not there, and
  // the built-in image stayed.
  EXPECT_EQ(
      log_count("WARN tolvane_ui_lib::helpers::tray_icon::lifecycle::setup_helpers: Could not apply custom "
                "tray icon at startup: No such file or directory"),
      1u);
  ASSERT_TRUE(main_viewable(false));

  click(*icon, "1");
  ASSERT_TRUE(main_viewable(true));
  auto shown = main_window();
  ASSERT_TRUE(shown);
  EXPECT_EQ(std::make_pair(shown->width, shown->height), std::make_pair(400, 300)) << "the page's resize";
  // The work area covers the whole screen here, so the taskbar is 0 high and the window goes above
  // the icon.
  EXPECT_EQ(std::make_pair(shown->x, shown->y), expected_position(*icon, 400, 300, 0));

  click(*icon, "1");
  ASSERT_TRUE(main_viewable(false));

  // From here on count the window's maps and unmaps.
  auto window = find_window(false);
  ASSERT_TRUE(window);
  // Polling main_viewable could miss a window that appears and vanishes between two looks. The
  // server's map and unmap events record each change.
  XSelectInput(x_.display(), *window, StructureNotifyMask);
  // The round trip makes sure that the server has the event selection before the first click that
  // is to be counted.
  XSync(x_.display(), False);
  click(*icon, "3");
  // A double click (press, press and the double click) leaves the window as it was: no flash. The click
  // after it shows the window and the next one hides it, the only changes there are.
  click(*icon, "1", 2);
  click(*icon, "1");
  ASSERT_TRUE(main_viewable(true));
  click(*icon, "1");
  ASSERT_TRUE(main_viewable(false));
  // Another round trip, so that events the server has already sent are in the queue before it is
  // emptied. XPending guards the loop because XNextEvent blocks on an empty queue.
  XSync(x_.display(), False);
  int maps = 0, unmaps = 0;
  while (XPending(x_.display())) {
    XEvent event;
    XNextEvent(x_.display(), &event);
    if (event.type == MapNotify) ++maps;
    if (event.type == UnmapNotify) ++unmaps;
  }
  // One map and one unmap belong to the last two single clicks. A right click or a double click
  // that toggled anything would raise these counts.
  EXPECT_EQ(maps, 1);
  EXPECT_EQ(unmaps, 1);
  EXPECT_TRUE(program_.running());
}

TEST_F(TrayTest, TheCustomImageWhenTheFileExists) {
  // Written before the program starts, because the custom image is applied at startup. The red
  // fill tells it apart from the built-in image, which has next to no pure red.
  write_red_png(root_.program_data() / "tolvane" / "icons" / "notification_light.png");
  ASSERT_NO_FATAL_FAILURE(start_trayer());
  ASSERT_NO_FATAL_FAILURE(start_program());
  auto icon = tray_icon();
  ASSERT_TRUE(icon);
  // The icon's window can be up before its image is painted, so the colour is polled.
  EXPECT_TRUE(eventually([&] { return red_share(*icon) > 0.5; })) << red_share(*icon);
  EXPECT_EQ(log_count("Could not apply custom tray icon"), 0u);
}

TEST_F(TrayTest, ATrayHostRestartRebuildsTheIconAndTellsThePage) {
  ASSERT_NO_FATAL_FAILURE(start_trayer());
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(tray_icon());
  tray_.stop();
  // The old host has to be gone before the next one starts, so that the program meets a real gap
  // and then a new host.
  ASSERT_TRUE(eventually([&] { return !tray_host_present(); }));
  ASSERT_NO_FATAL_FAILURE(start_trayer());
  EXPECT_TRUE(
      wait_log("INFO tolvane_ui_lib::helpers::tray_icon::windows: WM_TASKBARCREATED received \u2014 "
               "unloading and rebuilding tray icon"));
  EXPECT_TRUE(
      wait_log("INFO tolvane_ui_lib::helpers::tray_icon::windows: Tray icon rebuilt after taskbar restart"));
  EXPECT_TRUE(wait_log("[FRONTEND] page event tray-icon-ready null"));
  auto icon = tray_icon();
  ASSERT_TRUE(icon);
  // A rebuilt icon must also react: the click shows that its handler was connected again and not
  // just its image drawn.
  click(*icon, "1");
  EXPECT_TRUE(main_viewable(true));
}

TEST_F(TrayTest, WithoutATrayHostTheIconComesWithTheFirstOne) {
  ASSERT_NO_FATAL_FAILURE(start_program());
  // The page is ready by now, so the program is past its start, and one second without an icon is
  // enough.
  EXPECT_FALSE(tray_icon(1s));
  EXPECT_EQ(log_count("Tray icon rebuilt"), 0u);
  ASSERT_NO_FATAL_FAILURE(start_trayer());
  // The rebuild first removes the old icon. There has never been one here, so this line is the
  // expected course and not an error.
  EXPECT_TRUE(
      wait_log("DEBUG tolvane_ui_lib::helpers::tray_icon::lifecycle: remove_tray_by_id: no tray found \u2014 "
               "may have already been unloaded"));
  EXPECT_TRUE(wait_log("Tray icon rebuilt after taskbar restart"));
  EXPECT_TRUE(wait_log("[FRONTEND] page event tray-icon-ready null"));
  EXPECT_TRUE(tray_icon());
}

TEST_F(TrayTest, TheTextScaleResizesTheWindow) {
  set_work_area(kScreenHeight - 32);
  ASSERT_NO_FATAL_FAILURE(start_trayer());
  ASSERT_NO_FATAL_FAILURE(start_program());
  auto icon = tray_icon();
  ASSERT_TRUE(icon);
  click(*icon, "1");
  ASSERT_TRUE(main_viewable(true));

  // The watcher has not given up on the fresh machine: the key is there, as on every installation.
  EXPECT_EQ(log_count("Failed to open registry key for TextScaleFactor."), 0u);
  // Opens the key without creating it, so this also proves that a fresh root has it. The write
  // lands in the registry the running program is watching.
  auto key =
      win::RegKey::open(win::Hive::CurrentUser, R"(SOFTWARE\Microsoft\Accessibility)", win::KEY_ALL_ACCESS);
  ASSERT_THAT(key, IsOk());
  ASSERT_THAT(key->set_value("TextScaleFactor", win::RegValue::dword(150)), IsOk());
  EXPECT_TRUE(wait_log("[FRONTEND] page event text_scale_factor_change null"));
  // The first resize belongs to the page's start, the second is its answer to the event. Waiting
  // for one would be satisfied before anything had changed.
  EXPECT_TRUE(wait_log("[FRONTEND] page resize_window ok null", 2));
  EXPECT_TRUE(eventually([&] {
    auto w = main_window();
    // 150 percent of 400 x 300.
    return w && w->width == 600 && w->height == 450;
  }));
  auto resized = main_window();
  ASSERT_TRUE(resized);
  // Nobody clicked again, so the resize itself must have moved the window. Its left edge goes from
  // 1280 - 400 + 20 = 900 to 1280 - 600 + 20 = 700.
  EXPECT_EQ(std::make_pair(resized->x, resized->y), expected_position(*icon, 600, 450, 32));
}

// The packages are listed as b, A on purpose: the page must receive them sorted, as A, b. The
// three commands each have an event of their own that the test waits for.
constexpr char kBatch[] = R"({
  "health": {"version": "9.9.9", "healthy": true},
  "notifications": [{"delay_ms": 0, "notifications": [
    {"id": "n-1", "type": 2, "status": 1, "deadline_in": 3600, "do_not_disturb": false,
     "packages": [{"name": "b", "version": "2"}, {"name": "A", "version": "1"}]}]}],
  "commands": [{"set_tray_tooltip": "Updates available"}, {"set_branding_message": "Managed by IT"},
               {"set_titlebar_title": "Software updates"}]
})";

TEST_F(TrayTest, AnAgentBatchReachesThePageAndTheReminderShowsTheWindow) {
  set_work_area(kScreenHeight - 32);
  // The agent is up before the program, so the batch is waiting when the program first connects.
  ASSERT_NO_FATAL_FAILURE(start_agent(kBatch));
  ASSERT_NO_FATAL_FAILURE(start_trayer());
  ASSERT_NO_FATAL_FAILURE(start_program());
  auto icon = tray_icon();
  ASSERT_TRUE(icon);
  EXPECT_TRUE(
      wait_log("[FRONTEND] page event notification {\"notifications\":[{\"id\":\"n-1\",\"title\":"
               "\"InstallUpdates\",\"status\":\"Pending\""));
  // Checked apart from the beginning of the same event, which leaves the text between status and
  // packages open.
  EXPECT_TRUE(
      wait_log("\"packages\":[{\"name\":\"A\",\"version\":\"1\"},{\"name\":\"b\",\"version\":\"2\"}]}],"
               "\"should_display_reminder\":true}"));
  EXPECT_TRUE(wait_log("[FRONTEND] page event set-tray-tooltip \"Updates available\""));
  EXPECT_TRUE(wait_log("[FRONTEND] page event set-branding-message \"Managed by IT\""));
  EXPECT_TRUE(wait_log("[FRONTEND] page event set-titlebar-title \"Software updates\""));
  EXPECT_TRUE(
      wait_log("[FRONTEND] page event health {\"healthy\":true,\"version\":\"9.9.9\",\"error\":null}"));
  EXPECT_TRUE(wait_log("[FRONTEND] page display_reminder ok null"));
  EXPECT_TRUE(wait_log("[FRONTEND] page dismiss_notification ok \"n-1\""));
  // No click is made in this test: the reminder alone has to bring the window up.
  ASSERT_TRUE(main_viewable(true));
  auto shown = main_window();
  ASSERT_TRUE(shown);
  EXPECT_EQ(std::make_pair(shown->x, shown->y), expected_position(*icon, 400, 300, 32));
  EXPECT_EQ(log_count("Frontend ready event received, starting all forwarding"), 1u)
      << "the second starts nothing";
}

// The process's threads, its own only.
size_t threads_of(pid_t pid) {
  size_t n = 0;
  // The kernel keeps one folder per thread here. The iterator throws if the process is already
  // gone, so the program must be running.
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    (void)entry;
    ++n;
  }
  return n;
}

TEST_F(TrayTest, AnAgentThatComesAndGoesCrashesNothingAndLeaksNoThread) {
  ASSERT_NO_FATAL_FAILURE(start_trayer());
  ASSERT_NO_FATAL_FAILURE(start_program());
  ASSERT_TRUE(tray_icon()) << "the icon shows without an agent";
  const std::string attempt = "DEBUG tolvane_ui_lib::connection::conn: Attempting to establish connection";
  const size_t attempts = log_count(attempt);
  EXPECT_TRUE(wait_log(attempt, attempts + 2)) << "the agent is checked again and again";

  const std::string up =
      "INFO tolvane_ui_lib::connection::grpc::bridge::run_handlers: Health check success. "
      "Restarting streams.";
  const std::string connecting = "Connecting to tolvane-ui named pipe";
  // Taken after the first successful round and not at the start, so that the threads a live
  // connection needs are part of the measure.
  std::optional<size_t> baseline;
  for (int round = 1; round <= 20; ++round) {
    SCOPED_TRACE(round);
    ASSERT_NO_FATAL_FAILURE(start_agent(R"({"commands": [{"set_tray_tooltip": "round"}]})"));
    // Counts run from the program's start, so round 7 needs the seventh such line: every reconnect
    // must have restarted the streams.
    ASSERT_TRUE(wait_log(up, round));
    ASSERT_TRUE(wait_log("[FRONTEND] page event set-tray-tooltip \"round\"", round));
    if (!baseline) baseline = threads_of(program_.pid());
    const size_t before = log_count(connecting);
    agent_.stop();
    // Two new attempts and not one: a single one could have been under way as the agent stopped,
    // the second shows that the program keeps trying.
    ASSERT_TRUE(wait_log(connecting, before + 2)) << "the agent is checked again while it is away";
  }
  // A last connection without a stop puts the program into the state in which the baseline was
  // taken, so the two thread counts can be compared.
  ASSERT_NO_FATAL_FAILURE(start_agent(R"({"commands": [{"set_tray_tooltip": "round"}]})"));
  ASSERT_TRUE(wait_log(up, 21));
  ASSERT_TRUE(wait_log("[FRONTEND] page event set-tray-tooltip \"round\"", 21));
  EXPECT_TRUE(program_.running());
  // Threads that were ending as the streams restarted may still be on their way out.
  EXPECT_TRUE(eventually([&] { return threads_of(program_.pid()) <= *baseline; }, 30s))
      << threads_of(program_.pid()) << " threads, " << *baseline << " after the first round";
}

}  // namespace
}  // namespace tolvane
