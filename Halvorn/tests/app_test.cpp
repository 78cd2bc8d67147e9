/*
 * Runs the app's InitInstance against fakes and checks the exit code, the log lines in order, how
 * often a dialog or relaunch was requested, and the output file. The run helper wires the three
 * services to lambdas that record into one Observed and returns it with the exit code. The fake
 * dialog adds its own marker to the same log, which fixes where the modal run falls among the
 * app's steps. Output files are real and sit in a temporary folder of each test.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "src/app.h"
#include "testing/test_env.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using tolvane::test::read_file;
using tolvane::test::TempDir;

struct Observed {
  std::vector<std::string> log;
  int dialogs = 0;
  int spawns = 0;
  std::int32_t timeout_ms = 0;
  std::string html;
  // Stays empty until DoModal is called, so a dialog that never ran differs from one run with
  // false.
  std::optional<bool> quit_pending;
};

// Holds the record by reference, because the dialog itself is handed over to the app and the test
// keeps no pointer to it.
struct FakeDialog : NotificationDialog {
  FakeDialog(Observed& o, std::string answer, bool shows) : o(o), answer(std::move(answer)), shows(shows) {}
  void SetTimeoutMs(std::int32_t ms) override { o.timeout_ms = ms; }
  void SetHtmlFile(std::string path) override { o.html = std::move(path); }
  bool DoModal(bool quit_pending) override {
    o.quit_pending = quit_pending;
    o.log.push_back("(dialog ran)");
    // The answer replaces "TIMEOUT" only when the dialog is shown and no quit is pending, as a
    // page can answer only in a visible dialog.
    if (!quit_pending && shows) result = answer;
    return shows;
  }
  std::string Result() const override { return result; }
  Observed& o;
  std::string answer;
  bool shows;
  std::string result = "TIMEOUT";
};

struct Outcome {
  int code;
  Observed observed;
};

Outcome run(const std::vector<std::string>& args, const std::string& answer = "yes", bool shows = true) {
  // Declared before the services and the app, so it is destroyed after the lambdas that refer to
  // it.
  Outcome out;
  AppServices services;
  services.log = [&](std::string_view line) {
    out.observed.log.emplace_back(line);
    return true;
  };
  services.make_dialog = [&] {
    ++out.observed.dialogs;
    return std::make_unique<FakeDialog>(out.observed, answer, shows);
  };
  services.spawn_in_active_session = [&] {
    ++out.observed.spawns;
    // Reports a failed relaunch, yet the "spawn" case below expects exit code 0: the app's code
    // does not depend on this result.
    return false;
  };
  CHalvornApp app(std::move(services));
  out.code = app.InitInstance(args);
  return out;
}

// The full log of a run whose dialog and output both succeed; the failure tests insert or append
// their error line in a copy.
const std::vector<std::string> kDialogLog = {
    "INFO: Setting up notification dialog",
    "INFO: Setting notification dialog timeout",
    "INFO: Setting notification dialog HTML file",
    "INFO: Displaying notification dialog",
    "(dialog ran)",
    "INFO: Writing dialog return value to output file",
};

TEST(AppTest, CommandLine) {
  TempDir dir;
  const std::string out = (dir / "out.txt").string();
  struct Case {
    std::vector<std::string> args;
    int code;
    int dialogs, spawns;
  };
  // The last argument must be exactly "spawn": another case, a trailing blank or a further
  // argument gives exit code 1 with nothing logged.
  const Case cases[] = {
      {{"Halvorn"}, 1, 0, 0},
      {{"Halvorn", "/a.html", out}, 1, 0, 0},
      {{"Halvorn", "/a.html", out, "30", "Spawn"}, 1, 0, 0},
      {{"Halvorn", "/a.html", out, "30", "spawn "}, 1, 0, 0},
      {{"Halvorn", "/a.html", out, "30", "spawn", "x"}, 1, 0, 0},
      {{"Halvorn", "/a.html", out, "30", "spawn"}, 0, 0, 1},
      {{"Halvorn", "/a.html", out, "30"}, 0, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    // Clears the file before each case, so the existence check at the end speaks of this run
    // alone.
    fs::remove(out);
    Outcome o = run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.observed.dialogs, c.dialogs);
    EXPECT_EQ(o.observed.spawns, c.spawns);
    if (c.spawns) {
      EXPECT_THAT(o.observed.log,
                  testing::ElementsAre("INFO: Spawning notification process on active session"));
    } else if (!c.dialogs) {
      EXPECT_TRUE(o.observed.log.empty());
    }
    EXPECT_EQ(fs::exists(out), c.dialogs > 0);
  }
}

TEST(AppTest, DialogPath) {
  TempDir dir;
  const std::string out = (dir / "out.txt").string();
  struct Case {
    std::string timeout;
    std::int32_t timeout_ms;
    bool quit_pending;
    std::string written;
    int code;
  };
  // With only three arguments "spawn" is read as a timeout, has no digits and so counts as 0. The
  // value 4294968 passes as seconds but saturates once multiplied by 1000.
  const Case cases[] = {
      {"30", 30000, false, "yes", 0},
      {"30s", 30000, false, "yes", 0},
      {" 15", 15000, false, "yes", 0},
      {"-5", -5000, false, "yes", 0},
      {"4294968", 2147483647, false, "yes", 0},
      // No timeout: the dialog's run ends before it is shown, "TIMEOUT" is written and the exit code is 1.
      {"0", 0, true, "TIMEOUT", 1},
      {"abc", 0, true, "TIMEOUT", 1},
      {"spawn", 0, true, "TIMEOUT", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    Outcome o = run({"Halvorn", "/pages/a.html", out, c.timeout});
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.observed.log, kDialogLog);
    EXPECT_EQ(o.observed.timeout_ms, c.timeout_ms);
    EXPECT_EQ(o.observed.html, "/pages/a.html");
    EXPECT_EQ(o.observed.quit_pending, c.quit_pending);
    EXPECT_EQ(read_file(out), c.written);
  }
}

TEST(AppTest, OutputFailures) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string out;
    std::string answer;
  };
  // The link's target does not exist, so a write that followed the link would create it; the check
  // after the loop would notice.
  fs::create_symlink(dir / "target.txt", dir / "link.txt");
  const Case cases[] = {
      {"missing folder", (dir / "missing" / "out.txt").string(), "yes"},
      {"symbolic link", (dir / "link.txt").string(), "yes"},
      {"character above U+00FF", (dir / "out.txt").string(), "price: \xE2\x82\xAC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run({"Halvorn", "/a.html", c.out, "30"}, c.answer);
    auto expected = kDialogLog;
    expected.push_back("ERROR: Unable to write to output file");
    EXPECT_EQ(o.observed.log, expected);
  }
  EXPECT_FALSE(fs::exists(dir / "target.txt"));
  // The euro sign has no single-byte form in the output, and the text before it is still written
  // although the run logs an error.
  EXPECT_EQ(read_file(dir / "out.txt"), "price: ");
}

TEST(AppTest, ADialogThatCannotBeShownEndsWithTimeout) {
  TempDir dir;
  const std::string out = (dir / "out.txt").string();
  Outcome o = run({"Halvorn", "/a.html", out, "30"}, "yes", /*shows=*/false);
  EXPECT_EQ(o.code, 1);
  auto expected = kDialogLog;
  // Inserting before the last entry puts the error after the dialog marker and before the output
  // step, which still takes place.
  expected.insert(expected.end() - 1, "ERROR: Unable to display notification dialog");
  EXPECT_EQ(o.observed.log, expected);
  EXPECT_EQ(read_file(out), "TIMEOUT");
}

}  // namespace
}  // namespace halvorn
