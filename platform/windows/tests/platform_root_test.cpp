/*
 * Checks how pipe names become socket paths under the platform root, which root applies when the
 * variable is unset, and how user ids become SIDs.
 */
#include "windows/platform_root.h"

#include <cstdlib>

#include <gtest/gtest.h>

namespace tolvane::win {
namespace {

TEST(PlatformRootTest, PipeNamesMapUnderTheRoot) {
  setenv("TOLVANE_PLATFORM_ROOT", "/tmp/root", 1);
  struct Case {
    const char* name;
    const char* path;
  };
  // Both slash styles and either case of "pipe" are accepted. In a ".." component the first dot
  // becomes %2E, so it is an ordinary name and cannot climb out of the pipe folder; names without
  // the pipe prefix pass unchanged.
  const Case cases[] = {
      {R"(\\.\pipe\Velmora\tolvane-ui)", "/tmp/root/pipe/Velmora/tolvane-ui"},
      {R"(\\.\PIPE\a)", "/tmp/root/pipe/a"},
      {"//./pipe/a/b", "/tmp/root/pipe/a/b"},
      {R"(\\.\pipe\..\..\etc)", "/tmp/root/pipe/%2E./%2E./etc"},
      {"/run/agent.sock", "/run/agent.sock"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(pipe_path(c.name).string(), c.path) << c.name;

  unsetenv("TOLVANE_PLATFORM_ROOT");
  EXPECT_EQ(platform_root().string(), "/var/lib/tolvane");
}

TEST(PlatformRootTest, SidsFromUids) {
  EXPECT_EQ(sid_for_uid(0), "S-1-5-18");
  EXPECT_EQ(sid_for_uid(1000), "S-1-22-1-1000");
}

}  // namespace
}  // namespace tolvane::win
