/*
 * Follows the tray resource from its paths to its launch. The paths come from PROGRAMFILES;
 * IsEnabled looks at the marker file and the executable; Setup copies two system variables into
 * the launch environment and runs the webview installer; Start hands command, arguments and
 * environment to a session. The installer and the session are replaced by test doubles, so nothing
 * is downloaded or launched. Setup has to run before Start, which passes on the variables it has
 * gathered.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/agent_resources/tolvane_ui/resource.h"
#include "recording_session.h"
#include "slog/slog.h"
#include "testing/log_capture.h"
#include "testing/test_env.h"

namespace watchdog::tolvane_ui {
namespace {

namespace fs = std::filesystem;

using tolvane::test::LogCapture;
using tolvane::test::ScopedEnv;
using tolvane::test::TempDir;

// Sets `name` to `value`, or unsets it for none, for the scope of `env`.
void set_or_unset(ScopedEnv& env, const std::string& name, const std::optional<std::string>& value) {
  // An empty string is set as an empty variable, which the code under test can tell from an unset
  // one.
  if (value) {
    env.set(name, *value);
  } else {
    env.unset(name);
  }
}

TEST(ResourcePaths, FromProgramFiles) {
  struct Case {
    std::optional<std::string> program_files;
    std::string marker, tray;
  };
  // Doubled and trailing slashes are removed: "/opt//pf/" gives the same paths as "/opt/pf". An
  // empty or unset variable leaves the paths relative, starting at "Velmora".
  const Case cases[] = {
      {"/opt/pf", "/opt/pf/Velmora/tolvane-ui-disable", "/opt/pf/Velmora/tolvane-ui.exe"},
      {"/opt//pf/", "/opt/pf/Velmora/tolvane-ui-disable", "/opt/pf/Velmora/tolvane-ui.exe"},
      {"", "Velmora/tolvane-ui-disable", "Velmora/tolvane-ui.exe"},
      {std::nullopt, "Velmora/tolvane-ui-disable", "Velmora/tolvane-ui.exe"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    set_or_unset(env, "PROGRAMFILES", c.program_files);
    auto p = NewResourcePaths();
    EXPECT_EQ(p.disableUIFile, c.marker);
    EXPECT_EQ(p.tray, c.tray);
    auto r = NewResource(p, nullptr);
    EXPECT_EQ(r->Config().Name, "TolvaneUI");
    EXPECT_EQ(r->Config().Process, "tolvane-ui.exe");
    EXPECT_EQ(r->Config().StartCmd, c.tray);
    EXPECT_TRUE(r->Config().StartArgs.empty());
  }
}

TEST(TrayResource, EnabledByMarkerAndExecutable) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    bool enabled;
    bool logged;
  };
  // The marker wins over the executable and may just as well be a folder. The message appears when
  // the executable is what is missing; a resource switched off by its marker stays silent, even
  // without an executable.
  const Case cases[] = {
      {"marker file",
       [](const fs::path& d) {
         // Opening the stream and dropping it at once leaves an empty file; presence is what
         // counts, not content.
         std::ofstream(d / "tolvane-ui-disable");
         std::ofstream(d / "tolvane-ui.exe");
       },
       false, false},
      {"marker folder, no executable",
       [](const fs::path& d) { fs::create_directory(d / "tolvane-ui-disable"); }, false, false},
      {"no marker, no executable", [](const fs::path&) {}, false, true},
      {"no marker, executable", [](const fs::path& d) { std::ofstream(d / "tolvane-ui.exe"); }, true, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    c.prepare(dir.path());
    // A new capture for each case keeps the messages of earlier cases out of the comparison.
    auto log = std::make_unique<LogCapture>();
    auto r = NewResource({(dir / "tolvane-ui-disable").string(), (dir / "tolvane-ui.exe").string()}, nullptr);
    EXPECT_EQ(r->IsEnabled(), c.enabled) << c.name;
    EXPECT_EQ(log->entries(),
              c.logged
                  ? std::vector<std::string>{"INFO Disabling tray resource as its binary may not be present."}
                  : std::vector<std::string>{})
        << c.name;
  }
  // A status query that fails for another reason than absence (here a loop of links) counts as
  // present; a path through a file is a missing file.
  TempDir dir;
  // A link to itself can never be resolved, so the query fails with an error other than "not
  // found".
  fs::create_symlink(dir / "loop", dir / "loop");
  std::ofstream(dir / "file");
  EXPECT_TRUE(NewResource({(dir / "none").string(), (dir / "loop").string()}, nullptr)->IsEnabled());
  EXPECT_FALSE(NewResource({(dir / "none").string(), (dir / "file" / "tolvane-ui.exe").string()}, nullptr)
                   ->IsEnabled());
}

TEST(TrayResource, SetupCopiesTheTwoVariables) {
  struct Case {
    std::optional<std::string> root, drive;
    std::string error;
    std::map<std::string, std::string> env;
    bool webview_called;
  };
  // SystemRoot is read first. If it is missing nothing is stored; if just SystemDrive is missing,
  // SystemRoot is already in the map and stays there. An empty SystemDrive counts as found, and
  // the installer is called once both variables are in.
  const Case cases[] = {
      {std::nullopt, "C:", "environment variable SystemRoot not found", {}, false},
      {"C:\\Windows",
       std::nullopt,
       "environment variable SystemDrive not found",
       {{"SystemRoot", "C:\\Windows"}},
       false},
      {"C:\\Windows", "", "", {{"SystemDrive", ""}, {"SystemRoot", "C:\\Windows"}}, true},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    set_or_unset(env, "SystemRoot", c.root);
    set_or_unset(env, "SystemDrive", c.drive);
    bool called = false;
    auto r = NewResource({"/none/m", "/none/t.exe"}, [&](const ContextPtr&) {
      called = true;
      return tolvane::Status{};
    });
    // Taken before Setup on purpose: the map reached through this older copy must show what Setup
    // adds later.
    auto before = r->Config();
    auto st = r->Setup(Context::background());
    EXPECT_EQ(st ? "" : st.error().message(), c.error);
    EXPECT_EQ(*before.EnvVars, c.env);  // copies share the map
    EXPECT_EQ(called, c.webview_called);
  }
  ScopedEnv env;
  env.set("SystemRoot", "C:\\Windows").set("SystemDrive", "C:");
  auto log = std::make_unique<LogCapture>();
  // The installer's error comes back from Setup with its text unchanged, and is logged with the
  // resource name as well.
  auto r = NewResource({"/none/m", "/none/t.exe"},
                       [](const ContextPtr&) { return tolvane::Status(tolvane::fail("download failed")); });
  auto st = r->Setup(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download failed");
  EXPECT_EQ(log->entries(),
            std::vector<std::string>{
                "ERROR failed to install webview dependencies resource=TolvaneUI reason=download failed"});
}

TEST(TrayResource, StartHandsTheLaunchContractToTheSession) {
  ScopedEnv env;
  env.set("SystemRoot", "C:\\Windows").set("SystemDrive", "C:");
  // A null installer is accepted: Setup then succeeds with the two variables alone.
  auto r = NewResource({"/pf/Velmora/tolvane-ui-disable", "/pf/Velmora/tolvane-ui.exe"}, nullptr);
  ASSERT_TRUE(r->Setup(Context::background()));
  auto session = std::make_shared<testing::RecordingSession>();
  auto p = r->Start(Context::background(), session);
  // The recording session keeps what it was given and refuses the launch, so Start must pass that
  // error on as it stands.
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "Access is denied.");
  EXPECT_EQ(session->cmd, "/pf/Velmora/tolvane-ui.exe");
  EXPECT_TRUE(session->args.empty());
  // Holds exactly the two variables from Setup; those of the user and the session are not added at
  // this level.
  EXPECT_EQ(session->env,
            (std::map<std::string, std::string>{{"SystemDrive", "C:"}, {"SystemRoot", "C:\\Windows"}}));
}

}  // namespace
}  // namespace watchdog::tolvane_ui
