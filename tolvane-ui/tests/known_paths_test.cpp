/*
 * Checks the lookups of the platform's folders and the expansion of %NAME% references, along with
 * the log lines and the COM state they leave behind. PlatformRoot or ScopedEnv prepares the
 * environment first, and a LogCapture made before the calls collects what they log. An apartment
 * belongs to a thread, so each starting state is tried on a thread of its own.
 */
#include "src/utils/known_paths.h"

#include <thread>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/test_env.h"
#include "tracing/tracing.h"
#include "windows/com.h"

namespace tolvane::utils {
namespace {

namespace fs = std::filesystem;
using tracing::Level;

TEST(KnownPathsTest, FoldersComeFromThePlatformAndAreLogged) {
  test::PlatformRoot root;
  test::LogCapture sink;

  auto data = program_data_dir();
  ASSERT_TRUE(data) << data.error().message();
  EXPECT_EQ(*data, root.program_data());
  std::string folder = root.program_data().string();
  EXPECT_EQ(sink.lines(),
            (std::vector<std::string>{
                "INFO tolvane_ui_lib::utils::known_paths: DEBUG: SHGetKnownFolderPath returned: " + folder,
                "INFO tolvane_ui_lib::utils::known_paths: DEBUG: After expansion: " + folder,
            }));

  // Without this the two lines of the first lookup would still be there, and the check that the
  // next one logs nothing would fail.
  sink.clear();
  auto x86 = program_files_x86_dir();
  ASSERT_TRUE(x86);
  EXPECT_EQ(*x86, root.program_files_x86());
  EXPECT_TRUE(sink.records().empty());

  auto icons = tray_icons_dir();
  ASSERT_TRUE(icons);
  EXPECT_EQ(*icons, root.program_data() / "tolvane" / "icons");
  // The lookup only composes the path below the program data folder. It does not create the
  // folder, so a caller can't take its existence for granted.
  EXPECT_FALSE(fs::exists(*icons));
}

TEST(KnownPathsTest, FailedLookupsAreReturnedUnchanged) {
  test::ScopedEnv env;
  // The byte 0xFF never occurs in UTF-8, so the root can't be read as text and all three lookups
  // return the same error.
  env.set("TOLVANE_PLATFORM_ROOT", "/tmp/not-unicode-\xff");
  test::LogCapture sink;
  for (auto* lookup : {&program_data_dir, &program_files_x86_dir, &tray_icons_dir}) {
    auto got = lookup();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Not valid unicode");
  }
  EXPECT_TRUE(sink.records().empty());
  EXPECT_EQ(win::current_apartment(), win::Apartment::None) << "every way out undoes the guard";
}

TEST(KnownPathsTest, ComStateOfTheCallingThread) {
  test::PlatformRoot root;
  struct Case {
    const char* name;
    win::Apartment before;
    std::vector<std::string> lines;  // for two lookups
    bool ok;
  };
  const Case cases[] = {
      {"no COM yet", win::Apartment::None, {}, true},
      {"single-threaded already",
       win::Apartment::SingleThreaded,
       {"INFO tolvane_ui_lib::utils::known_paths: COM already initialized for this thread",
        "INFO tolvane_ui_lib::utils::known_paths: COM already initialized for this thread"},
       true},
      {"multi-threaded",
       win::Apartment::MultiThreaded,
       {"ERROR tolvane_ui_lib::utils::known_paths: Failed to initialize COM: HRESULT(0x80010106)",
        "ERROR tolvane_ui_lib::utils::known_paths: Failed to initialize COM: HRESULT(0x80010106)"},
       false},
  };
  for (const auto& c : cases) {
    // A new thread starts without an apartment, so one case can't influence the next. Joining at
    // once keeps the captured locals alive while the thread runs.
    std::thread([&] {
      if (c.before != win::Apartment::None) {
        ASSERT_EQ(win::co_initialize(c.before), win::S_OK);
      }
      test::LogCapture sink;
      auto first = program_files_x86_dir();
      // Had the first lookup left COM initialized, this one would log the "already initialized"
      // line in the "no COM yet" case, where no line is expected.
      auto second = program_files_x86_dir();
      EXPECT_EQ(sink.lines(), c.lines) << c.name;
      EXPECT_EQ(static_cast<bool>(first), c.ok) << c.name;
      EXPECT_EQ(static_cast<bool>(second), c.ok) << c.name;
      if (!c.ok) {
        // A thread can't switch to another kind of apartment. The attempt gives
        // RPC_E_CHANGED_MODE, the 0x80010106 in the logged line.
        EXPECT_EQ(first.error().os_code(), win::RPC_E_CHANGED_MODE);
      }
      // The lookups undid only what they did themselves: a thread that had COM keeps it.
      EXPECT_EQ(win::current_apartment(), c.before) << c.name;
    }).join();
  }
}

TEST(KnownPathsTest, ExpandEnvVars) {
  test::ScopedEnv env;
  env.set("KP_DRIVE", "C:").set("KP_BAD", "\xff");
  struct Case {
    const char* in;
    const char* out;  // nullptr: the error below
    const char* error;
  };
  // A name without a variable stays in the text, percent signs included, so %KP_UNSET%\x comes
  // back as it went in instead of failing.
  const Case cases[] = {
      {R"(C:\Program Files (x86))", R"(C:\Program Files (x86))", nullptr},
      {R"(%KP_DRIVE%\ProgramData)", R"(C:\ProgramData)", nullptr},
      {R"(%KP_UNSET%\x)", R"(%KP_UNSET%\x)", nullptr},
      {"%KP_BAD%", nullptr, "Failed to convert expanded path to UTF-8"},
  };
  for (const auto& c : cases) {
    auto got = expand_env_vars(c.in);
    if (c.out) {
      EXPECT_EQ(got.value(), c.out);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace tolvane::utils
