// The built program under Xvfb: the page's answer or "TIMEOUT" in the output file, the window's size,
// place and hints, and the output and log files it refuses.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/child.h"
#include "testing/eventually.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "testing/x_desktop.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using tolvane::Status;
using tolvane::test::Child;
using tolvane::test::eventually;
using tolvane::test::Geometry;
using tolvane::test::IsOk;
using tolvane::test::IsOkAndHolds;
using tolvane::test::read_file;
using tolvane::test::ScopedEnv;
using tolvane::test::SpawnOptions;
using tolvane::test::TempDir;

struct WindowInfo : Geometry {
  std::string id;
};

class DialogTest : public ::testing::Test {
 protected:
  static inline tolvane::test::XServer* x = nullptr;
  static inline Status started;
  static void SetUpTestSuite() {
    x = new tolvane::test::XServer();
    tolvane::test::XServerOptions options;
    options.keep_properties = true;
    started = x->start(options);
  }
  static void TearDownTestSuite() {
    delete x;
    x = nullptr;
  }

  // The dialog's top-level window: the viewable one named "Halvorn".
  static std::optional<WindowInfo> find_dialog() {
    for (const auto& [window, depth] : x->windows_named("Halvorn")) {
      const auto g = x->geometry(window);
      if (depth != 1 || !g || !g->viewable) continue;
      WindowInfo w;
      static_cast<Geometry&>(w) = *g;
      w.id = std::to_string(window);
      return w;
    }
    return std::nullopt;
  }

  void SetUp() override {
    ASSERT_THAT(started, IsOk()) << "Xvfb did not start";
    fs::create_directory(all_users_ / "tolvane");
    env_.set("ALLUSERSPROFILE", all_users_.path().string())
        .set("DBUS_SESSION_BUS_ADDRESS", "disabled:")
        .set("NO_AT_BRIDGE", "1")
        .set("DISPLAY", x->name())
        .set("TZ", "UTC");  // dates reach the answer in local time
    // A folder name that a file URL must escape.
    pages_ = dir_ / "pages #1 100%";
    fs::create_directory(pages_);
  }

  fs::path page(const std::string& name, const std::string& body_attributes, const std::string& script) {
    const fs::path p = pages_ / name;
    std::ofstream(p) << "<!doctype html><html><head><meta charset=\"utf-8\"></head><body " << body_attributes
                     << "><p>Notification</p><script>" << script << "</script></body></html>";
    return p;
  }

  // The program's standard error goes to `errors_`, for the failure messages.
  Child start(const fs::path& html, const fs::path& out, const std::string& timeout) {
    SpawnOptions options;
    options.error_output = errors_;
    Child program;
    EXPECT_THAT(program.start({HALVORN_BINARY, html.string(), out.string(), timeout}, options), IsOk());
    return program;
  }
  std::string errors() const { return read_file(errors_); }

  std::string log() const { return read_file(all_users_ / "tolvane" / "halvorn.log"); }

  TempDir dir_, all_users_;
  ScopedEnv env_;
  fs::path pages_;
  fs::path errors_ = dir_ / "stderr.txt";
};

TEST_F(DialogTest, ThePagesAnswerIsWritten) {
  struct Case {
    std::string script;
    std::string written;
    std::string file = "";  // the page's file name, when it matters
  };
  const Case cases[] = {
      {"window.external.Complete('x')", "x"},
      {"window.external.Complete('line\\n\\u00ff')", "line\r\n\xFF"},
      {"window.external.Complete(42)", "42"},
      {"window.external.Complete(0.1 + 0.2)", "0.3"},
      // Numbers, booleans and dates as the platform's conversion to a string gives them.
      {"window.external.Complete(1e21)", "1E+21"},
      {"window.external.Complete(123456789012345678)", "1.23456789012346E+17"},
      {"window.external.Complete(new Date(0))", "1/1/1970"},
      {"window.external.Complete(new Date(Date.UTC(2024, 1, 29, 13, 5, 9)))", "2/29/2024 1:05:09 PM"},
      {"window.external.Complete(true)", "-1"},
      {"window.external.Complete(false)", "0"},
      {"window.external.Complete(null)", "(null)"},
      {"window.external.Complete()", ""},
      // A file name that is not UTF-8.
      {"window.external.Complete('loaded')", "loaded", "caf\xE9.html"},
      // Several calls in one go: the last one wins.
      {"window.external.Complete('first'); window.external.Complete('last')", "last"},
      {"setTimeout(() => window.external.Complete('later'), 200)", "later"},
      // A frame of the page reaches the same object.
      {"document.body.appendChild(document.createElement('iframe')).src = 'frame.html'", "framed"},
  };
  page("frame.html", "", "window.external.Complete('framed')");
  std::vector<Child> programs;
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string n = std::to_string(i);
    const std::string file = cases[i].file.empty() ? "p" + n + ".html" : cases[i].file;
    programs.push_back(start(page(file, "", cases[i].script), dir_ / ("out" + n + ".txt"), "60"));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].script);
    EXPECT_THAT(programs[i].wait(180s), IsOkAndHolds(0)) << errors();
    EXPECT_EQ(read_file(dir_ / ("out" + std::to_string(i) + ".txt")), cases[i].written);
  }
  const std::string one_run =
      "INFO: Setting up notification dialog\r\n"
      "INFO: Setting notification dialog timeout\r\n"
      "INFO: Setting notification dialog HTML file\r\n"
      "INFO: Displaying notification dialog\r\n"
      "INFO: Writing dialog return value to output file\r\n";
  // The copies ran side by side, so their lines may interleave, but every line is whole.
  std::string sorted_log, sorted_expected;
  {
    std::vector<std::string> got, want;
    std::istringstream a(log());
    for (std::string l; std::getline(a, l);)
      got.push_back(l);
    for (size_t i = 0; i < std::size(cases); ++i) {
      std::istringstream b(one_run);
      for (std::string l; std::getline(b, l);)
        want.push_back(l);
    }
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
}

TEST_F(DialogTest, NoAnswerGivesTimeout) {
  struct Case {
    const char* name;
    fs::path html;
    std::string timeout = "1";
  };
  const Case cases[] = {
      {"silent page", page("silent.html", "", "")},
      {"missing page", pages_ / "missing.html"},
      // No dialog of the page holds the run past its timeout: printing is refused (its dialog would run
      // a loop of its own), the script dialogs show inside the page.
      {"a page that prints", page("print.html", "", "window.print()"), "5"},
      {"a page that alerts", page("alert.html", "", "alert('a')"), "5"},
      {"a page that asks", page("prompt.html", "", "prompt('p'); confirm('c')"), "5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path out = dir_ / "out.txt";
    fs::remove(out);
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_THAT(start(c.html, out, c.timeout).wait(180s), IsOkAndHolds(0)) << errors();
    const auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_GE(took, std::chrono::seconds(std::stoi(c.timeout)));
    EXPECT_EQ(read_file(out), "TIMEOUT");
    std::printf("%s: ended after %.1f s with timeout %s\n", c.name,
                std::chrono::duration<double>(took).count(), c.timeout.c_str());
  }
}

// The page's web process (a child of the program named by WebKit) and its parent, from /proc/<pid>/stat.
std::optional<pid_t> web_process_of(pid_t parent) {
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string stat = read_file(e.path() / "stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    int ppid = 0;
    if (stat.substr(open + 1, close - open - 1) != "WebKitWebProces" ||
        std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1 || ppid != parent)
      continue;
    return pid_t(std::stol(e.path().filename().string()));
  }
  return std::nullopt;
}

TEST_F(DialogTest, AWebProcessThatDiesIsLogged) {
  Child program = start(page("dying.html", "width=\"321\" height=\"123\"", ""), dir_ / "out.txt", "600");
  // The page has loaded once the window takes its size: its web process is up (one killed while it
  // starts takes the whole program down inside WebKit).
  std::optional<WindowInfo> w;
  ASSERT_TRUE(eventually(
      [&] {
        w = find_dialog();
        return w && w->width == 321 && w->height == 123;
      },
      180s))
      << errors();
  std::optional<pid_t> web;
  ASSERT_TRUE(eventually([&] { return (web = web_process_of(program.pid())).has_value(); }, 180s))
      << errors();
  ASSERT_EQ(::kill(*web, SIGKILL), 0);
  const std::string line = "ERROR: Web process of the notification page crashed\r\n";
  EXPECT_TRUE(eventually([&] { return log().find(line) != std::string::npos; }, 60s)) << log() << errors();
  program.stop(SIGKILL);
}

TEST_F(DialogTest, SizePlaceAndWindowHints) {
  struct Case {
    std::string attributes;
    std::optional<Geometry> work_area;  // _NET_WORKAREA on the root window
    int width, height;
    int x, y;
    std::string scale = "1";  // GDK_SCALE
  };
  const Case cases[] = {
      {"width=\"400\" height=\"300\"", std::nullopt, 400, 300, 879, 499},
      // Two physical pixels to each logical one: 401 x 301 becomes 402 x 302, kept a pixel from the edge.
      {"width=\"401\" height=\"301\"", std::nullopt, 402, 302, 876, 496, "2"},
      // A panel of 40 pixels along the bottom.
      {"width=\"400\" height=\"300\"", Geometry{0, 0, 1280, 760}, 400, 300, 879, 459},
      // No valid request: the dialog's own size.
      {"", std::nullopt, 500, 232, 779, 567},
      {"width=\"2000\" height=\"300\"", std::nullopt, 500, 232, 779, 567},
      {"width=\"400\"", std::nullopt, 500, 232, 779, 567},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes + " " + (c.work_area ? describe(*c.work_area) : "(no work area)") +
                 " at scale " + c.scale);
    env_.set("GDK_SCALE", c.scale);
    if (c.work_area) {
      x->set_work_area(c.work_area->x, c.work_area->y, c.work_area->width, c.work_area->height);
    } else {
      x->remove_work_area();
    }
    const fs::path out = dir_ / "out.txt";
    const std::string script =
        "document.addEventListener('click', () => window.external.Complete('clicked'));";
    Child program =
        start(page("placed.html", c.attributes + " style=\"margin:0;height:100vh\"", script), out, "60");
    std::optional<WindowInfo> w;
    EXPECT_TRUE(eventually(
        [&] {
          w = find_dialog();
          return w && w->width == c.width && w->height == c.height && w->x == c.x && w->y == c.y;
        },
        180s))
        << errors() << (w ? describe(*w) : "no window");
    ASSERT_TRUE(w);
    const auto xprop = tolvane::test::output_of({"xprop", "-id", w->id});
    ASSERT_THAT(xprop, IsOk());
    const std::string& props = *xprop;
    EXPECT_THAT(props, HasSubstr("_NET_WM_STATE_ABOVE"));
    EXPECT_THAT(props, HasSubstr("_NET_WM_STATE_SKIP_TASKBAR"));
    // Motif hints with the decorations flag and no decorations: no frame, no title bar.
    EXPECT_THAT(props, HasSubstr("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"));
    // Enter and Escape do not end the dialog; a click in the page does.
    const std::string cx = std::to_string(w->x + w->width / 2), cy = std::to_string(w->y + w->height / 2);
    // The window may show before the page's script has run: a click that came too early is given again.
    EXPECT_TRUE(eventually(
        [&] {
          (void)x->xdotool({"mousemove", cx, cy, "key", "Escape", "key", "Return", "click", "1"});
          return program.wait(2s).has_value() || !program.running();
        },
        180s));
    EXPECT_THAT(program.wait(0ms), IsOkAndHolds(0)) << errors();
    EXPECT_EQ(read_file(out), "clicked");
  }
  x->remove_work_area();
}

}  // namespace
}  // namespace halvorn
