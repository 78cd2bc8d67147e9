/*
 * Checks the application context in two parts: the values that build_app_context() fills in, and
 * the thread on which build_on_config_thread() runs a builder. The value tests compare a fresh
 * context with literals, with main_window_capability() or with the icon file on disk. The thread
 * tests pass in their own builder, so they can look at the thread from inside or make the build
 * fail. A failure comes back as an error with a text, which app_context_or_exit() turns into a
 * line on standard error and exit code 101.
 */
#include "src/bundle/app_context.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "src/bundle/permissions.h"

namespace tolvane::ui {
namespace {

TEST(AppContextTest, CarriesTheApplicationsIdentity) {
  auto config = build_app_context();
  EXPECT_EQ(config.identity.identifier, "com.velmora.tolvane-ui");
  EXPECT_EQ(config.identity.product_name, "tolvane-ui");
  EXPECT_EQ(config.identity.version, "2.6.13");
  EXPECT_EQ(config.identity.authors, "you");
  EXPECT_TRUE(config.resource_dir.empty());
  // The framework's own check must accept the context as built; a failure case further down breaks
  // the same check by doubling the window.
  EXPECT_TRUE(webapp::validate(config).has_value());
}

TEST(AppContextTest, HasOneHiddenBorderlessTransparentWindowMain) {
  auto config = build_app_context();
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "tolvane-ui");
  EXPECT_EQ(w.width, 800);
  EXPECT_EQ(w.height, 600);
  EXPECT_FALSE(w.x || w.y || w.center);
  EXPECT_FALSE(w.min_width || w.min_height || w.max_width || w.max_height);
  EXPECT_TRUE(w.create_at_start);
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.transparent);
  EXPECT_EQ(w.transparent_margin, 30);
  EXPECT_EQ(w.corner_radius, 5);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.shadow);
  EXPECT_FALSE(w.resizable);
  EXPECT_TRUE(w.maximizable && w.minimizable && w.closable);
  EXPECT_FALSE(w.fullscreen || w.maximized);
  EXPECT_TRUE(w.focus && w.focusable);
  EXPECT_FALSE(w.always_on_top || w.always_on_bottom);
  EXPECT_FALSE(w.skip_taskbar);
  EXPECT_FALSE(w.visible_on_all_workspaces || w.content_protected);
  EXPECT_TRUE(w.drag_drop);
  EXPECT_FALSE(w.devtools || w.zoom_hotkeys || w.incognito);
  EXPECT_FALSE(w.user_agent);
}

TEST(AppContextTest, CarriesTheGrantOfWindowMain) {
  auto config = build_app_context();
  ASSERT_EQ(config.capabilities.size(), 1u);
  // Comparing with the function rather than with literals checks the hand-over alone: a changed
  // grant still passes here as long as the context carries it.
  const auto expected = main_window_capability();
  EXPECT_EQ(config.capabilities[0].identifier, expected.identifier);
  EXPECT_EQ(config.capabilities[0].windows, expected.windows);
  EXPECT_EQ(config.capabilities[0].allow, expected.allow);
  EXPECT_EQ(config.capabilities[0].read_scope.allow, expected.read_scope.allow);
}

TEST(AppContextTest, ServesThePageFromTheEmbeddedTable) {
  auto config = build_app_context();
  ASSERT_TRUE(config.assets);
  auto doc = config.assets("/");
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->mime_type, "text/html");
  EXPECT_NE(std::string(doc->bytes.begin(), doc->bytes.end()).find("<title>Brisvale</title>"),
            std::string::npos);
  auto logo = config.assets("/assets/velmora-logo/light-mode/tolvane-logo.png");
  ASSERT_TRUE(logo.has_value());
  EXPECT_EQ(logo->mime_type, "image/png");
}

TEST(AppContextTest, DefaultWindowIconIsTheRawPictureOfTheApplicationIcon) {
  auto config = build_app_context();
  ASSERT_TRUE(config.default_window_icon.has_value());
  EXPECT_EQ(config.default_window_icon->width, 256u);
  EXPECT_EQ(config.default_window_icon->height, 256u);
  std::ifstream in(TOLVANE_UI_WINDOW_ICON, std::ios::binary);
  std::vector<uint8_t> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // 256 x 256 pixels at 4 bytes each make 262144 bytes, so the file is bare RGBA data with no
  // header. A missing file reads as empty and stops the test here.
  ASSERT_EQ(file.size(), 262144u);
  EXPECT_EQ(config.default_window_icon->rgba, file);
}

// What the configuration thread looked like from inside.
struct ThreadFacts {
  size_t stack = 0;
  std::string name;
  bool other_thread = false;
};

TEST(ConfigThreadTest, BuildsOnANamedThreadWithAnEightMebibyteStack) {
  ThreadFacts facts;
  const pthread_t caller = pthread_self();
  // The lambda writes to facts by reference from the other thread. Reading them afterwards relies
  // on the call returning after the builder has finished.
  auto config = build_on_config_thread([&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &facts.stack);
    pthread_attr_destroy(&attr);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    facts.name = name;
    facts.other_thread = !pthread_equal(caller, pthread_self());
    return build_app_context();
  });
  ASSERT_TRUE(config.has_value()) << config.error().message();
  EXPECT_EQ(config->identity.identifier, "com.velmora.tolvane-ui");
  EXPECT_TRUE(facts.other_thread);
  // 8 << 20 is 8388608 bytes. The comparison is a lower bound because the system may round a stack
  // size up.
  EXPECT_GE(facts.stack, size_t{8} << 20);
  EXPECT_EQ(facts.name, "app-context");
}

TEST(ConfigThreadTest, ReportsEachFailureWithItsText) {
  struct Case {
    const char* name;
    std::function<webapp::AppConfig()> build;
    size_t stack;
    std::string error;
  };
  const Case cases[] = {
      {"builder throws", []() -> webapp::AppConfig { throw std::logic_error("bad constant"); },
       kConfigThreadStackSize, "building the application context failed: bad constant"},
      {"value fails the framework's checks",
       [] {
         // A copy of the one window gives two windows labelled "main", both valid alone, so it is
         // the uniqueness check that rejects them.
         auto config = build_app_context();
         config.windows.push_back(config.windows[0]);
         return config;
       },
       kConfigThreadStackSize,
       "building the application context failed: window label \"main\" is used twice"},
      {"thread cannot be created", build_app_context, size_t{1} << 46,
       "unable to create thread with 8MiB stack"},
  };
  // The last case asks for 64 TiB (1 << 46) and still expects 8MiB in the message: the text does
  // not follow the stack argument.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = build_on_config_thread(c.build, c.stack);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(config.error().message(), c.error);
  }
}

TEST(ConfigThreadDeathTest, StartUpEndsWithCode101AndOneLineOnStandardError) {
  // The code under test starts threads, so the death test runs its child as a fresh process of the
  // test program instead of continuing from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The anchors and the single newline make the whole of standard error match: an extra line
  // before or after the message fails the test.
  EXPECT_EXIT(app_context_or_exit([]() -> webapp::AppConfig { throw std::logic_error("bad constant"); }),
              ::testing::ExitedWithCode(101), "^building the application context failed: bad constant\n$");
  EXPECT_EXIT(app_context_or_exit(build_app_context, size_t{1} << 46), ::testing::ExitedWithCode(101),
              "^unable to create thread with 8MiB stack\n$");
}

}  // namespace
}  // namespace tolvane::ui
