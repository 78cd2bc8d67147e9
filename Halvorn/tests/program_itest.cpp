// The built program on the paths that need no display: wrong command lines, a timeout of 0, and output
// and log files that are not what they should be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "testing/child.h"
#include "testing/matchers.h"
#include "testing/test_env.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using tolvane::Result;
using tolvane::test::IsOkAndHolds;
using tolvane::test::read_file;
using tolvane::test::ScopedEnv;
using tolvane::test::TempDir;

// The whole log of a run that never tries to show the dialog, compared exactly, so an extra,
// absent or reordered line fails the test.
const char* kDialogLog =
    "INFO: Setting up notification dialog\r\n"
    "INFO: Setting notification dialog timeout\r\n"
    "INFO: Setting notification dialog HTML file\r\n"
    "INFO: Displaying notification dialog\r\n"
    "INFO: Writing dialog return value to output file\r\n";

// Gives each test its own output folder and log folder, and runs the built program as a child
// process.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The program does not create this folder itself; without it nothing is logged, as the last
    // test shows.
    fs::create_directory(all_users_ / "tolvane");
    // No display at all: none of these paths may need one.
    env_.set("ALLUSERSPROFILE", all_users_.path().string()).unset("DISPLAY").unset("WAYLAND_DISPLAY");
  }
  // The program's exit code.
  Result<int> run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{HALVORN_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    return tolvane::test::run(std::move(argv), {}, std::chrono::seconds(180));
  }
  std::string log() const { return read_file(all_users_ / "tolvane" / "halvorn.log"); }

  TempDir dir_, all_users_;
  ScopedEnv env_;
};

TEST_F(ProgramTest, WrongCommandLinesWriteNothing) {
  const std::string out = (dir_ / "out.txt").string();
  // Zero, two, four and five arguments. The four-argument case fails only by its capital letter,
  // since the word is matched exactly.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"/a.html", out},
      {"/a.html", out, "30", "Spawn"},
      {"/a.html", out, "30", "spawn", "more"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // The exit code is 1 in the timeout tests as well, so it is the untouched output file and
    // empty log that mark a rejected command line.
    EXPECT_THAT(run(args), IsOkAndHolds(1));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(log(), "");
  }
}

TEST_F(ProgramTest, NoTimeoutWritesTimeoutAtOnce) {
  // "spawn" in third place is a timeout without digits.
  for (const std::string timeout : {"0", "abc", "spawn"}) {
    SCOPED_TRACE(timeout);
    const fs::path out = dir_ / "out.txt";
    // Removed on each round so that the exact comparison sees this run's lines alone. The output
    // file stays, and each run has to replace its content.
    fs::remove(all_users_ / "tolvane" / "halvorn.log");
    EXPECT_THAT(run({"/missing.html", out.string(), timeout}), IsOkAndHolds(1));
    EXPECT_EQ(read_file(out), "TIMEOUT");
    EXPECT_EQ(log(), kDialogLog);
  }
}

TEST_F(ProgramTest, NoDisplayIsLoggedAndWritesTimeout) {
  const fs::path out = dir_ / "out.txt";
  // A timeout above 0 makes the program try the display. The failure adds one ERROR line between
  // displaying and writing, and the result is still written as if the time had run out.
  EXPECT_THAT(run({"/a.html", out.string(), "30"}), IsOkAndHolds(1));
  EXPECT_EQ(read_file(out), "TIMEOUT");
  EXPECT_EQ(log(),
            "INFO: Setting up notification dialog\r\n"
            "INFO: Setting notification dialog timeout\r\n"
            "INFO: Setting notification dialog HTML file\r\n"
            "INFO: Displaying notification dialog\r\n"
            "ERROR: Unable to display notification dialog\r\n"
            "INFO: Writing dialog return value to output file\r\n");
}

TEST_F(ProgramTest, APlantedLinkAtTheOutputPathIsRefused) {
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "precious";
  const fs::path out = dir_ / "out.txt";
  fs::create_symlink(victim, out);
  const fs::path dangling = dir_ / "dangling.txt";
  fs::create_symlink(dir_ / "created.txt", dangling);
  // A second name of the victim.
  const fs::path hard = dir_ / "hard.txt";
  // A hard link is no symbolic link and opens as a regular file; what sets it apart is a link
  // count of 2, so a check of the file type alone would let the write through to the victim.
  fs::create_hard_link(victim, hard);
  // A link on the way, in a folder that every user may write to.
  fs::create_directory(dir_ / "open");
  fs::permissions(dir_ / "open", fs::perms::all);
  fs::create_directory(dir_ / "realdir");
  // Here the last component is an ordinary new name, so refusing links only at the end of the path
  // would not catch it.
  fs::create_directory_symlink(dir_ / "realdir", dir_ / "open" / "linkdir");

  for (const fs::path& p : {out, dangling, hard, dir_ / "open" / "linkdir" / "out.txt"}) {
    SCOPED_TRACE(p);
    fs::remove(all_users_ / "tolvane" / "halvorn.log");
    // The timeout of 0 skips the display and leads straight to the write under test.
    EXPECT_THAT(run({"/a.html", p.string(), "0"}), IsOkAndHolds(1));
    // The write is announced before it is tried, so the error follows the complete dialog log.
    EXPECT_EQ(log(), std::string(kDialogLog) + "ERROR: Unable to write to output file\r\n");
  }
  EXPECT_EQ(read_file(victim), "precious");
  // These two files would exist only if a link had been followed, the dangling one or the one in
  // the open folder.
  EXPECT_FALSE(fs::exists(dir_ / "created.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "realdir" / "out.txt"));
}

TEST_F(ProgramTest, APlantedLinkAtTheLogPathIsNotFollowed) {
  const fs::path victim = dir_ / "victim.txt";
  std::ofstream(victim) << "precious";
  // The log's folder is real and only its last component is a link, so the refusal has to happen
  // when the log file itself is opened.
  fs::create_symlink(victim, all_users_ / "tolvane" / "halvorn.log");
  const fs::path out = dir_ / "out.txt";
  EXPECT_THAT(run({"/a.html", out.string(), "0"}), IsOkAndHolds(1));
  // Losing the log must not cost the caller the result.
  EXPECT_EQ(read_file(out), "TIMEOUT");
  EXPECT_EQ(read_file(victim), "precious");
}

TEST_F(ProgramTest, WithoutALogFolderNothingIsLogged) {
  // fs::remove deletes only an empty folder, which this still is because no run has logged yet.
  fs::remove(all_users_ / "tolvane");
  const fs::path out = dir_ / "out.txt";
  EXPECT_THAT(run({"/a.html", out.string(), "0"}), IsOkAndHolds(1));
  EXPECT_EQ(read_file(out), "TIMEOUT");
  // The program must go on without a log and not create the folder to get one.
  EXPECT_FALSE(fs::exists(all_users_ / "tolvane"));
}

}  // namespace
}  // namespace halvorn
