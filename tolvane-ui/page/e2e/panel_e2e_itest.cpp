// The whole road of a notification, end to end: the real tray program with the real page in WebKitGTK,
// under Xvfb with trayer as the tray host, and the fake agent (in this process) as the agent. The test
// looks at the screen the way a user does: where the panel opens, what it shows, what a click does.
// Screenshots are kept in E2E_ARTIFACTS (default: the test's working folder).

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agent_v1_pb/agent.pb.h"
#include "desktop.h"
#include "fake-agent/fake_agent.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/registry.h"
#include "windows/user_names.h"

namespace tolvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fake_agent::FakeAgent;
using fake_agent::Method;
using test::describe;
using test::IsOk;

constexpr int kMargin = 30;          // the panel frame's transparent margin inside the window
constexpr int kTitlebarHeight = 30;  // inside the frame
constexpr char kPipe[] = R"(\\.\pipe\Velmora\panel-e2e)";

fs::path artifacts() {
  const char* dir = std::getenv("E2E_ARTIFACTS");
  fs::path path = dir ? fs::path(dir) : fs::current_path();
  fs::create_directories(path);
  return path;
}

void save(const Capture& capture, const std::string& name) {
  const auto error = capture.save_png((artifacts() / name).string());
  EXPECT_FALSE(error) << name << ": " << error.value_or("");
}

bool near(Capture::Pixel p, uint8_t r, uint8_t g, uint8_t b, int tolerance = 6) {
  return std::abs(p.r - r) <= tolerance && std::abs(p.g - g) <= tolerance && std::abs(p.b - b) <= tolerance;
}

struct Box {
  int left = 0, top = 0, right = -1, bottom = -1;
  int pixels = 0;
  int center_x() const { return (left + right) / 2; }
  int center_y() const { return (top + bottom) / 2; }
};

// The bounding box of the pixels of one colour: the action button is the only large area of #0067C0.
Box area_of(const Capture& c, uint8_t r, uint8_t g, uint8_t b) {
  Box box{c.width, c.height, -1, -1, 0};
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      if (!near(c.at(x, y), r, g, b, 3)) continue;
      box.left = std::min(box.left, x);
      box.top = std::min(box.top, y);
      box.right = std::max(box.right, x);
      box.bottom = std::max(box.bottom, y);
      ++box.pixels;
    }
  }
  return box;
}

// Pixels of the middle of the progress bar's gradient (#0067C0 to #37F298): the bar is twice as wide as
// its box and slides, so whatever the animation's phase, the gradient's middle is on screen, while its
// ends may never be caught in a capture.
int progress_bar_pixels(const Capture& c) {
  constexpr double from[3] = {0x00, 0x67, 0xC0};
  constexpr double to[3] = {0x37, 0xF2, 0x98};
  int n = 0;
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const auto p = c.at(x, y);
      // The point of the gradient nearest to the pixel, by the green channel, which changes most.
      const double t = (p.g - from[1]) / (to[1] - from[1]);
      if (t < 0.35 || t > 0.65) continue;
      const double r = from[0] + t * (to[0] - from[0]);
      const double b = from[2] + t * (to[2] - from[2]);
      if (std::abs(p.r - r) <= 8 && std::abs(p.b - b) <= 8) ++n;
    }
  }
  return n;
}

// Share of bright pixels: the dark theme's logo is white, the light theme's near-black.
double bright_share(const Capture& c) {
  int n = 0;
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const auto p = c.at(x, y);
      const int luma = (p.r * 299 + p.g * 587 + p.b * 114) / 1000;
      if (luma > 240) ++n;
    }
  }
  return static_cast<double>(n) / (c.width * c.height);
}

// The pending pictures' red dot.
int red_pixels(const Capture& c) {
  int n = 0;
  for (int y = 0; y < c.height; ++y) {
    for (int x = 0; x < c.width; ++x) {
      const auto p = c.at(x, y);
      if (p.r > 200 && p.g < 90 && p.b < 90) ++n;
    }
  }
  return n;
}

// The first row below `below` (in column `x`) of the footer's background, or -1.
int footer_top(const Capture& c, int x, int below) {
  for (int y = below + 1; y < c.height; ++y)
    if (near(c.at(x, y), 0xEA, 0xEA, 0xEA, 3)) return y;
  return -1;
}

// The page has fitted the window to the whole panel: the frame's last row, 30 pixels above the window's
// bottom edge, is the footer's background.
bool fitted(const Capture& c) {
  return c.height > kMargin && near(c.at(kMargin + 10, c.height - kMargin - 1), 0xEA, 0xEA, 0xEA, 3);
}

agent::v1::WatchNotificationsResponse restart_batch(const std::string& id, int packages) {
  agent::v1::WatchNotificationsResponse response;
  auto* n = response.add_notifications();
  n->set_id(id);
  n->set_type(agent::v1::NOTIFICATION_TYPE_RESTART_REQUIRED);
  n->set_status(agent::v1::NOTIFICATION_STATUS_PENDING);
  const int64_t now = std::time(nullptr);
  n->mutable_created_at()->set_seconds(now - 3600);
  n->mutable_last_reminded_at()->set_seconds(now - 60);
  n->mutable_deadline_at()->set_seconds(now + 4 * 3600);
  for (int i = 0; i < packages; ++i) {
    auto* p = n->add_packages();
    p->set_name("Package " + std::to_string(i + 1));
    p->set_version("1." + std::to_string(i) + ".0");
  }
  return response;
}

class PanelE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TOLVANE_UI_PIPE", kPipe);
    ASSERT_THAT(run_.start(), IsOk());
  }

  void TearDown() override {
    desktop_.stop_program();
    agent_.stop();
    if (HasFailure()) std::cerr << "--- program output ---\n" << desktop_.program_log() << "--- end ---\n";
  }

  void start_program() { ASSERT_THAT(run_.start_program(TOLVANE_UI_EXE), IsOk()); }

  void set_dark_theme(bool dark) {
    auto key = win::RegKey::create(win::Hive::CurrentUser,
                                   R"(Software\Microsoft\Windows\CurrentVersion\Themes\Personalize)");
    ASSERT_THAT(key, IsOk());
    ASSERT_THAT(key->set_value("SystemUsesLightTheme", win::RegValue::dword(dark ? 0 : 1)), IsOk());
  }

  // Waits until the panel, shown at the page's width and captured where it is, satisfies `shows`. The
  // last capture is saved as `name` either way, so that a failure keeps what the screen showed.
  template <class F>
  bool panel_shows(const std::string& name, F shows) {
    const bool ok = eventually([&] {
      at_ = desktop_.panel();
      if (!at_ || !at_->viewable || at_->width != Desktop::kPanelWidth) return false;
      shot_ = desktop_.capture(*at_);
      return shot_ && shows(*at_, *shot_);
    });
    if (shot_) save(*shot_, name);
    return ok;
  }

  std::optional<agent::v1::AcceptNotificationRequest> accepted() {
    for (const auto& request : agent_.requests()) {
      if (request.path != fake_agent::path(Method::AcceptNotification) || !request.message) continue;
      agent::v1::AcceptNotificationRequest accept;
      if (accept.ParseFromString(*request.message)) return accept;
    }
    return std::nullopt;
  }

  test::ScopedEnv env_;
  ProgramRun run_{kPipe};
  Desktop& desktop_ = run_.desktop();
  FakeAgent& agent_ = run_.agent();
  // The panel's geometry and capture last seen by panel_shows().
  std::optional<Geometry> at_;
  std::optional<Capture> shot_;
};

TEST_F(PanelE2eTest, ABatchOpensThePanelAndRestartNowReachesTheAgent) {
  set_dark_theme(false);
  start_program();
  const auto icon = desktop_.tray_icon();
  ASSERT_TRUE(icon) << "no tray icon";

  agent_.push(Method::WatchNotifications, restart_batch("e2e-restart-1", 5));
  // The whole restart view drawn in a window fitted to it, placed next to the tray icon: the light title
  // bar, the Restart Now button across the view's column, and the footer's background 27 rows below the
  // button's blue (its bottom border, the view's 24-pixel bottom padding, the footer's top border), at the
  // frame's bottom. A window still growing, or one shorter than the view (whose view then scrolls), shows
  // none of this at once.
  Box button;
  int gap = -1;
  const bool drawn = panel_shows("e2e-restart-required.png", [&](const Geometry& g, const Capture& c) {
    button = area_of(c, 0x00, 0x67, 0xC0);
    gap = button.pixels > 0 ? footer_top(c, kMargin + 10, button.bottom) - button.bottom : -1;
    return g.x == Desktop::kScreenWidth - g.width - 10 + kMargin &&
           g.y == icon->y - g.height - 15 + kMargin &&
           near(c.at(kMargin + 200, kMargin + kTitlebarHeight / 2), 0xF3, 0xF3, 0xF3) &&
           button.pixels > 5000 && gap >= 26 && gap <= 28 && fitted(c);
  });
  ASSERT_TRUE(drawn) << "the panel did not show the restart view fitted next to the tray icon: window "
                     << describe(at_) << ", tray icon " << describe(icon) << ", " << button.pixels
                     << " button pixels, footer " << gap << " px below the button";
  const Geometry panel = *at_;
  const Capture& shown = *shot_;
  EXPECT_NEAR(button.right - button.left, 340 - 2 * 16, 4) << "the button spans the view's column";
  EXPECT_LT(progress_bar_pixels(shown), 20) << "a progress bar before Restart Now";

  // Light theme: the built-in pending picture, a near-black logo with a red dot.
  // The icon is looked up again each time: the tray host may move or resize it as its picture changes.
  std::optional<Capture> light_icon;
  std::optional<Geometry> light_at;
  const bool pending = eventually([&] {
    light_at = desktop_.tray_icon();
    light_icon = light_at ? desktop_.capture(*light_at) : std::nullopt;
    return light_icon && red_pixels(*light_icon) > 20;
  });
  if (light_icon) save(*light_icon, "e2e-tray-light.png");
  ASSERT_TRUE(pending) << "no pending picture in the tray icon: " << describe(light_at);

  ASSERT_THAT(desktop_.click(panel.x + button.center_x(), panel.y + button.center_y()), IsOk());
  // The user moves on: a pointer left where the button was would give the next view's button its hover
  // colour, whenever the engine gets round to it.
  ASSERT_THAT(desktop_.move_pointer(0, 0), IsOk());
  ASSERT_TRUE(eventually([&] { return accepted().has_value(); })) << "no AcceptNotification";
  const auto accept = *accepted();
  EXPECT_EQ(accept.notification_id(), "e2e-restart-1");
  const auto user = win::user_name();
  ASSERT_THAT(user, IsOk());
  EXPECT_EQ(accept.user().username(), *user);
  if (auto display = win::user_display_name()) {
    EXPECT_EQ(accept.user().real_name(), *display);
  } else {
    EXPECT_FALSE(accept.user().has_real_name());
  }

  // The restart view: no button any more, the progress bar's gradient instead, the window fitted to it.
  ASSERT_TRUE(panel_shows("e2e-restart-initiated.png",
                          [](const Geometry&, const Capture& c) {
                            return area_of(c, 0x00, 0x67, 0xC0).pixels < 1000 &&
                                   progress_bar_pixels(c) > 100 && fitted(c);
                          }))
      << "the panel did not switch to the restart view: window " << describe(at_);

  // A dark theme: the next icon update takes the dark pictures; the panel stays light.
  set_dark_theme(true);
  agent_.push(Method::WatchNotifications, restart_batch("e2e-restart-2", 2));
  std::optional<Capture> dark_icon;
  ASSERT_TRUE(eventually([&] {
    const auto now = desktop_.tray_icon();
    dark_icon = now ? desktop_.capture(*now) : std::nullopt;
    return dark_icon && red_pixels(*dark_icon) > 20 &&
           bright_share(*dark_icon) > bright_share(*light_icon) + 0.05;
  })) << "the tray icon did not switch to the dark pending picture";
  save(*dark_icon, "e2e-tray-dark.png");
  // The second batch's restart view, in the light palette still.
  EXPECT_TRUE(panel_shows("e2e-dark-theme-panel.png",
                          [](const Geometry&, const Capture& c) {
                            return near(c.at(kMargin + 200, kMargin + kTitlebarHeight / 2), 0xF3, 0xF3,
                                        0xF3) &&
                                   area_of(c, 0x00, 0x67, 0xC0).pixels > 5000 && fitted(c);
                          }))
      << "the panel did not show the second batch in the light palette: window " << describe(at_);
  EXPECT_TRUE(desktop_.program_running());
}

}  // namespace
}  // namespace tolvane::e2e
