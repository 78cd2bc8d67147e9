/*
 * Checks the resource that looks after the agent service in three steps: the configuration it
 * derives from the environment, whether it counts itself enabled given what lies at the
 * executable's path, and how it asks a session to start the service. The first test takes its
 * paths from NewResourcePaths, the others hand NewResource a literal path and so do not depend on
 * PROGRAMFILES. Each table row gets its own environment or folder, so the rows do not influence
 * each other.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "internal/agent_resources/agent_service/resource.h"
#include "recording_session.h"
#include "testing/log_capture.h"
#include "testing/test_env.h"

namespace watchdog::agent_service {
namespace {

namespace fs = std::filesystem;
using tolvane::test::LogCapture;
using tolvane::test::ScopedEnv;
using tolvane::test::TempDir;

TEST(AgentServiceResource, PathsAndConfiguration) {
  struct Case {
    std::optional<std::string> program_files;
    std::string agent;
  };
  // A doubled or trailing slash is collapsed, so "/opt//pf/" gives the same path as "/opt/pf". An
  // empty variable and an unset one both give a relative path.
  const Case cases[] = {
      {"/opt/pf", "/opt/pf/Velmora/tolvane.exe"},
      {"/opt//pf/", "/opt/pf/Velmora/tolvane.exe"},
      {"", "Velmora/tolvane.exe"},
      {std::nullopt, "Velmora/tolvane.exe"},
  };
  for (const auto& c : cases) {
    ScopedEnv env;
    if (c.program_files) {
      env.set("PROGRAMFILES", *c.program_files);
    } else {
      env.unset("PROGRAMFILES");
    }
    auto paths = NewResourcePaths();
    EXPECT_EQ(paths.agent, c.agent);
    auto r = NewResource(paths);
    auto config = r->Config();
    EXPECT_EQ(config.Name, "AgentService");
    EXPECT_EQ(config.Process, "tolvane.exe");
    EXPECT_EQ(config.StartCmd, c.agent);
    EXPECT_TRUE(config.StartArgs.empty());
    EXPECT_TRUE(config.EnvVars->empty());
  }
}

TEST(AgentServiceResource, EnabledWhileItsExecutableIsThere) {
  const std::string absent = "INFO Disabling agent service resource as its binary may not be present.";
  struct Case {
    const char* name;
    std::function<std::string(const fs::path&)> prepare;  // the executable's path
    bool enabled;
    // How the single expected log line begins; empty means that nothing may be logged.
    std::string record;
  };
  const Case cases[] = {
      {"file",
       [](const fs::path& d) {
         std::ofstream(d / "tolvane.exe");
         return (d / "tolvane.exe").string();
       },
       true, ""},
      {"folder",
       [](const fs::path& d) {
         fs::create_directory(d / "tolvane.exe");
         return (d / "tolvane.exe").string();
       },
       true, ""},
      {"missing", [](const fs::path& d) { return (d / "tolvane.exe").string(); }, false, absent},
      {"missing folder", [](const fs::path& d) { return (d / "Velmora" / "tolvane.exe").string(); }, false,
       absent},
      {"path through a file",
       [](const fs::path& d) {
         // A regular file stands where a folder is needed, so the lookup fails for another reason
         // than a missing name, yet it still counts as absent.
         std::ofstream(d / "Velmora");
         return (d / "Velmora" / "tolvane.exe").string();
       },
       false, absent},
      {"status unreadable",
       [](const fs::path& d) {
         // A link to itself makes stat fail without telling whether the program is there. The
         // resource then stays enabled and warns.
         fs::create_symlink(d / "tolvane.exe", d / "tolvane.exe");
         return (d / "tolvane.exe").string();
       },
       true, "WARN failed to check agent service binary err=stat "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // Capturing starts before the resource is built, so a line logged during construction would
    // count too.
    auto log = std::make_unique<LogCapture>();
    auto r = NewResource({c.prepare(dir.path())});
    EXPECT_EQ(r->IsEnabled(), c.enabled) << c.name;
    auto lines = log->entries();
    if (c.record.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name;
    } else {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      EXPECT_EQ(lines[0].substr(0, c.record.size()), c.record) << c.name;
    }
  }
}

TEST(AgentServiceResource, StartsTheServiceByNameInTheWatchdogsOwnSession) {
  auto r = NewResource({"/pf/Velmora/tolvane.exe"});
  EXPECT_TRUE(r->Setup(Context::background()));
  auto sessions = r->SessionEnumerator()();
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 1u);
  auto attrs = sessions->front()->LogAttributes();
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].key, "session_id");
  EXPECT_EQ(std::get<std::int64_t>(attrs[0].value), 0);

  auto session = std::make_shared<testing::RecordingSession>();
  auto p = r->Start(Context::background(), session);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "failed to connect to service manager: Access is denied.");
  // The start fails here, so the proof is in the counters: one request by service name and no
  // process created directly.
  EXPECT_EQ(session->service_starts, 1);
  EXPECT_EQ(session->creates, 0);
  EXPECT_EQ(session->service, "tolvane");
  EXPECT_TRUE(session->args.empty());
}

}  // namespace
}  // namespace watchdog::agent_service
