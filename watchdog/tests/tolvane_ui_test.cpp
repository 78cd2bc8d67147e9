#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/agent_resources/tolvane_ui/resource.h"
#include "internal/slog/slog.h"

namespace watchdog::tolvane_ui {
namespace {

namespace fs = std::filesystem;

struct Messages : slog::Handler {
  std::vector<std::string> lines;
  bool enabled(const ContextPtr&, slog::Level) const override { return true; }
  tolvane::Status handle(const ContextPtr&, const slog::Record& r) override {
    std::string l = std::string(slog::level_name(r.level)) + " " + r.message;
    for (const auto& a : r.attrs) {
      l += " " + a.key + "=";
      if (auto* s = std::get_if<std::string>(&a.value)) l += *s;
      if (auto* e = std::get_if<slog::ErrorText>(&a.value)) l += e->text;
    }
    lines.push_back(l);
    return {};
  }
  slog::HandlerPtr with_attrs(std::vector<slog::Attr>) const override { return nullptr; }
  slog::HandlerPtr with_group(std::string) const override { return nullptr; }
};

struct Env {
  std::string name;
  std::optional<std::string> old;
  Env(std::string n, std::optional<std::string> v) : name(std::move(n)) {
    if (const char* o = getenv(name.c_str())) old = o;
    if (v) {
      setenv(name.c_str(), v->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  ~Env() {
    if (old) {
      setenv(name.c_str(), old->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
};

TEST(ResourcePaths, FromProgramFiles) {
  struct Case {
    std::optional<std::string> program_files;
    std::string marker, tray;
  };
  const Case cases[] = {
      {"/opt/pf", "/opt/pf/Velmora/tolvane-ui-disable", "/opt/pf/Velmora/tolvane-ui.exe"},
      {"/opt//pf/", "/opt/pf/Velmora/tolvane-ui-disable", "/opt/pf/Velmora/tolvane-ui.exe"},
      {"", "Velmora/tolvane-ui-disable", "Velmora/tolvane-ui.exe"},
      {std::nullopt, "Velmora/tolvane-ui-disable", "Velmora/tolvane-ui.exe"},
  };
  for (const auto& c : cases) {
    Env env("PROGRAMFILES", c.program_files);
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
  const Case cases[] = {
      {"marker file",
       [](const fs::path& d) {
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
    char tmpl[] = "/tmp/wd-tray-XXXXXX";
    fs::path dir = mkdtemp(tmpl);
    c.prepare(dir);
    auto log = std::make_shared<Messages>();
    slog::set_default(std::make_shared<slog::Logger>(log));
    auto r = NewResource({(dir / "tolvane-ui-disable").string(), (dir / "tolvane-ui.exe").string()}, nullptr);
    EXPECT_EQ(r->IsEnabled(), c.enabled) << c.name;
    EXPECT_EQ(log->lines,
              c.logged
                  ? std::vector<std::string>{"INFO Disabling tray resource as its binary may not be present."}
                  : std::vector<std::string>{})
        << c.name;
    fs::remove_all(dir);
  }
  // A status query that fails for another reason than absence counts as present.
  char tmpl[] = "/tmp/wd-tray-XXXXXX";
  fs::path dir = mkdtemp(tmpl);
  std::ofstream(dir / "file");
  EXPECT_TRUE(NewResource({(dir / "none").string(), (dir / "file" / "tolvane-ui.exe").string()}, nullptr)
                  ->IsEnabled());
  fs::remove_all(dir);
}

TEST(TrayResource, SetupCopiesTheTwoVariables) {
  struct Case {
    std::optional<std::string> root, drive;
    std::string error;
    std::map<std::string, std::string> env;
    bool webview_called;
  };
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
    Env root("SystemRoot", c.root), drive("SystemDrive", c.drive);
    bool called = false;
    auto r = NewResource({"/none/m", "/none/t.exe"}, [&](const ContextPtr&) {
      called = true;
      return tolvane::Status{};
    });
    auto before = r->Config();
    auto st = r->Setup(Context::background());
    EXPECT_EQ(st ? "" : st.error().display(), c.error);
    EXPECT_EQ(*before.EnvVars, c.env);  // copies share the map
    EXPECT_EQ(called, c.webview_called);
  }
  Env root("SystemRoot", "C:\\Windows"), drive("SystemDrive", "C:");
  auto log = std::make_shared<Messages>();
  slog::set_default(std::make_shared<slog::Logger>(log));
  auto r = NewResource({"/none/m", "/none/t.exe"},
                       [](const ContextPtr&) { return tolvane::Status(tolvane::fail("download failed")); });
  auto st = r->Setup(Context::background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().display(), "download failed");
  EXPECT_EQ(log->lines,
            std::vector<std::string>{
                "ERROR failed to install webview dependencies resource=TolvaneUI reason=download failed"});
}

struct RecordingSession : system::ProcessCreator {
  std::string cmd;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  void Close(const ContextPtr&) override {}
  tolvane::Result<system::ProcessPtr> CreateUserProcess(
      const ContextPtr&, const std::string& c, const std::vector<std::string>& a,
      const std::map<std::string, std::string>& e) override {
    cmd = c, args = a, env = e;
    return tolvane::fail("Access is denied.");
  }
  std::vector<slog::Attr> LogAttributes() const override { return {}; }
  tolvane::Result<std::string> UserID() override { return std::string("S-1-22-1-1000"); }
};

TEST(TrayResource, StartHandsTheLaunchContractToTheSession) {
  Env root("SystemRoot", "C:\\Windows"), drive("SystemDrive", "C:");
  auto r = NewResource({"/pf/Velmora/tolvane-ui-disable", "/pf/Velmora/tolvane-ui.exe"}, nullptr);
  ASSERT_TRUE(r->Setup(Context::background()));
  auto session = std::make_shared<RecordingSession>();
  auto p = r->Start(Context::background(), session);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().display(), "Access is denied.");
  EXPECT_EQ(session->cmd, "/pf/Velmora/tolvane-ui.exe");
  EXPECT_TRUE(session->args.empty());
  EXPECT_EQ(session->env,
            (std::map<std::string, std::string>{{"SystemDrive", "C:"}, {"SystemRoot", "C:\\Windows"}}));
}

}  // namespace
}  // namespace watchdog::tolvane_ui
