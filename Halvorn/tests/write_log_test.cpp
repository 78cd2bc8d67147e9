#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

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

TEST(WriteLogTest, AppendsOneLinePerCall) {
  TempDir dir;
  fs::create_directory(dir / "tolvane");
  ScopedEnv env;
  env.set("ALLUSERSPROFILE", dir.path().string());
  EXPECT_TRUE(WriteLog("INFO: one"));
  EXPECT_TRUE(WriteLog("ERROR: two"));
  EXPECT_EQ(read_file(dir / "tolvane" / "halvorn.log"), "INFO: one\r\nERROR: two\r\n");
}

TEST(WriteLogTest, NeverCreatesTheFolder) {
  TempDir dir;
  ScopedEnv env;
  env.set("ALLUSERSPROFILE", dir.path().string());
  EXPECT_FALSE(WriteLog("INFO: lost"));
  EXPECT_FALSE(fs::exists(dir / "tolvane"));
}

TEST(WriteLogTest, RefusesALinkOrAFifoInTheLogsPlace) {
  TempDir dir;
  fs::create_directory(dir / "tolvane");
  ScopedEnv env;
  env.set("ALLUSERSPROFILE", dir.path().string());
  const fs::path log = dir / "tolvane" / "halvorn.log";

  fs::create_symlink(dir / "elsewhere.log", log);
  EXPECT_FALSE(WriteLog("INFO: redirected"));
  EXPECT_FALSE(fs::exists(dir / "elsewhere.log"));

  fs::remove(log);
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  EXPECT_FALSE(WriteLog("INFO: into a fifo"));  // returns at once rather than waiting for a reader
}

}  // namespace
}  // namespace halvorn
