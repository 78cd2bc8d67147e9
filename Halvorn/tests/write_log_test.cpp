/*
 * Pins down where WriteLog puts its lines, what it appends and when it refuses, using real files.
 * The tests steer it through ALLUSERSPROFILE and then read the disk, so they check what was
 * written as well as the returned bool. The environment, the umask and descriptor 2 belong to the
 * whole process, so these tests must not run on parallel threads.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/write_log.h"
#include "testing/test_env.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using tolvane::test::PlatformRoot;
using tolvane::test::read_file;
using tolvane::test::ScopedEnv;
using tolvane::test::TempDir;

TEST(WriteLogTest, Path) {
  PlatformRoot root;
  ScopedEnv env;
  env.set("ALLUSERSPROFILE", "/data/all users");
  EXPECT_EQ(LogPath(), fs::path("/data/all users/tolvane/halvorn.log"));
  env.unset("ALLUSERSPROFILE");
  EXPECT_EQ(LogPath(), root.path() / "drive" / "halvorn.log");
}

// The root of the system drive is there on every installation, a fresh one too.
TEST(WriteLogTest, WithoutAllUsersProfileAFreshMachineGetsTheLog) {
  PlatformRoot root;
  ScopedEnv env;
  env.unset("ALLUSERSPROFILE");
  EXPECT_TRUE(WriteLog("INFO: one"));
  EXPECT_EQ(read_file(root.path() / "drive" / "halvorn.log"), "INFO: one\r\n");
}

TEST(WriteLogTest, AppendsOneLinePerCall) {
  TempDir dir;
  fs::create_directory(dir / "tolvane");
  ScopedEnv env;
  env.set("ALLUSERSPROFILE", dir.path().string());
  EXPECT_TRUE(WriteLog("INFO: one"));
  EXPECT_TRUE(WriteLog("ERROR: two"));
  EXPECT_EQ(read_file(dir / "tolvane" / "halvorn.log"), "INFO: one\r\nERROR: two\r\n");
}

TEST(WriteLogTest, NobodyElseMayWriteTheLogItMakes) {
  TempDir dir;
  fs::create_directory(dir / "tolvane");
  ScopedEnv env;
  env.set("ALLUSERSPROFILE", dir.path().string());
  // With the umask cleared, the mode on disk is exactly the one requested. Under a umask of 022 a
  // file requested as 0666 would also end up 0644 and hide the mistake.
  const mode_t umask = ::umask(0);
  EXPECT_TRUE(WriteLog("INFO: one"));
  ::umask(umask);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "tolvane" / "halvorn.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(WriteLogTest, NeverCreatesTheFolder) {
  TempDir dir;
  ScopedEnv env;
  env.set("ALLUSERSPROFILE", dir.path().string());
  EXPECT_FALSE(WriteLog("INFO: lost"));
  EXPECT_FALSE(fs::exists(dir / "tolvane"));
}

TEST(WriteLogTest, RefusesALinkAFifoOrAHardLinkInTheLogsPlace) {
  TempDir dir;
  fs::create_directory(dir / "tolvane");
  ScopedEnv env;
  env.set("ALLUSERSPROFILE", dir.path().string());
  const fs::path log = dir / "tolvane" / "halvorn.log";

  // The link dangles, so a write that followed it would create elsewhere.log.
  fs::create_symlink(dir / "elsewhere.log", log);
  EXPECT_FALSE(WriteLog("INFO: redirected"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere.log"));

  fs::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  EXPECT_FALSE(WriteLog("INFO: into a fifo"));  // returns at once rather than waiting for a reader

  // A second name of another file.
  fs::remove(log);
  { std::ofstream(dir / "elsewhere.log") << "precious"; }
  // Both names now share one inode, so anything appended through the log's name would show in
  // elsewhere.log.
  fs::create_hard_link(dir / "elsewhere.log", log);
  EXPECT_FALSE(WriteLog("INFO: into a hard link"));
  EXPECT_EQ(read_file(dir / "elsewhere.log"), "precious");
}

TEST(WriteLogTest, AFolderOthersMayWriteToIsReportedOnce) {
  TempDir dir;
  fs::create_directory(dir / "tolvane");
  // Set separately because the umask applies to a folder's creation but not to a later change of
  // its permissions.
  fs::permissions(dir / "tolvane", fs::perms(0777));
  ScopedEnv env;
  env.set("ALLUSERSPROFILE", dir.path().string());
  const fs::path err = dir / "stderr.txt";
  std::fflush(stderr);
  // Descriptor 2 itself is redirected, which catches the report whether it goes through stdio or
  // straight to the descriptor.
  const int saved = ::dup(2);
  const int file = ::open(err.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ::dup2(file, 2);
  ::close(file);
  EXPECT_TRUE(WriteLog("INFO: one"));
  EXPECT_TRUE(WriteLog("INFO: two"));
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Comparing the whole text makes a second report fail the test.
  EXPECT_EQ(read_file(err),
            "halvorn: the log folder " + (dir / "tolvane").string() + " can be written by other users\n");
}

}  // namespace
}  // namespace halvorn
