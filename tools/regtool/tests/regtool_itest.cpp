/*
 * Drives the regtool command as a real child process and checks its exit code, standard output and
 * error text. The regtool() helper forks, sends both streams into pipes and collects them in a
 * Run. The round-trip test writes values with the tool, reads them back with it, then opens the
 * same key through the registry library in this process, so both must agree on one store. Its
 * later steps depend on the keys the earlier ones left. The tests expect exit code 1 for a failed
 * operation and 2 for refused arguments.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "windows/registry.h"
#include "windows/tests/temp_platform_root.h"

namespace tolvane::win {
namespace {

namespace fs = std::filesystem;

struct Run {
  // Stays -1 when the pipes cannot be made, and is -1 too when a signal ended the child.
  int code = -1;
  std::string out;
  std::string err;
};

// Takes over fd and closes it. Reading ends at end of file, which comes only once no process holds
// the pipe's write end.
std::string drain(int fd) {
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// Runs regtool with the given arguments; the platform root comes from this process's environment.
Run regtool(std::vector<std::string> args) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    // The pointers lead into args, which stays alive until execv replaces the process; execv needs
    // the closing null pointer.
    std::vector<char*> argv{const_cast<char*>(REGTOOL_PATH)};
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(REGTOOL_PATH, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's own write ends had to be closed first, or drain would wait for ever.
  Run run;
  run.out = drain(out[0]);  // small outputs: one pipe at a time is enough
  run.err = drain(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class RegtoolTest : public TempPlatformRootTest {
 protected:
};

TEST_F(RegtoolTest, SetThenGetRoundTrips) {
  const std::string key = R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Notifications\Settings)";
  struct Case {
    std::vector<std::string> set;  // NAME TYPE DATA...
    std::string printed;
    RegValue stored;
  };
  // 0xFF0000FF has its top bit set and must print unsigned, as 4278190335. The empty name is the
  // key's default value, and 4660 is a type given as a bare number, with its data in hex.
  const Case cases[] = {
      {{"NOC_GLOBAL_SETTING_TOASTS_ENABLED", "REG_DWORD", "0"}, "REG_DWORD\t0", RegValue::dword(0)},
      {{"Hex", "REG_DWORD", "0xFF0000FF"}, "REG_DWORD\t4278190335", RegValue::dword(0xFF0000FF)},
      {{"Big", "REG_QWORD", "18446744073709551615"},
       "REG_QWORD\t18446744073709551615",
       RegValue::qword(UINT64_MAX)},
      {{"Text", "REG_SZ", "Server Core"}, "REG_SZ\tServer Core", RegValue::string("Server Core")},
      {{"", "REG_SZ", "default"}, "REG_SZ\tdefault", RegValue::string("default")},
      {{"Path", "REG_EXPAND_SZ", "%ProgramFiles%"},
       "REG_EXPAND_SZ\t%ProgramFiles%",
       RegValue::string("%ProgramFiles%", REG_EXPAND_SZ)},
      {{"List", "REG_MULTI_SZ", "a", "b c"}, "REG_MULTI_SZ\ta\tb c", RegValue::multi_string({"a", "b c"})},
      {{"Bytes", "REG_BINARY", "00ff10"},
       "REG_BINARY\t00ff10",
       RegValue::binary(std::string("\0\xff\x10", 3))},
      {{"Odd", "4660", "beef"}, "4660\tbeef", RegValue::binary("\xbe\xef", 4660)},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"set", key};
    args.insert(args.end(), c.set.begin(), c.set.end());
    auto set = regtool(args);
    ASSERT_EQ(set.code, 0) << c.set[0] << ": " << set.err;
    auto get = regtool({"get", key, c.set[0]});
    ASSERT_EQ(get.code, 0) << c.set[0] << ": " << get.err;
    EXPECT_EQ(get.out, c.printed + "\n");
    // The library sees what the tool wrote, under the caller's own hive, in any spelling.
    auto opened = RegKey::open(Hive::CurrentUser,
                               R"(software\microsoft\windows\currentversion\notifications\SETTINGS)");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->query_value(c.set[0]).value_or(RegValue{}), c.stored) << c.set[0];
  }

  auto list = regtool({"list", R"(HKCU\Software\Microsoft\Windows\CurrentVersion)"});
  ASSERT_EQ(list.code, 0);
  EXPECT_EQ(list.out, "Notifications\\\n");

  // Deleted in lower case and looked up in upper case: value names match in any letter case.
  ASSERT_EQ(regtool({"delete", key, "noc_global_setting_toasts_enabled"}).code, 0);
  auto gone = regtool({"get", key, "NOC_GLOBAL_SETTING_TOASTS_ENABLED"});
  EXPECT_EQ(gone.code, 1);
  EXPECT_EQ(gone.err, "regtool: The system cannot find the file specified.\n");

  // Without a value name, delete removes the key itself together with its Settings subkey, so the
  // parent then lists nothing.
  ASSERT_EQ(regtool({"delete", R"(HKCU\Software\Microsoft\Windows\CurrentVersion\Notifications)"}).code, 0);
  EXPECT_EQ(regtool({"list", key}).code, 1);
  EXPECT_EQ(regtool({"list", R"(HKCU\Software\Microsoft\Windows\CurrentVersion)"}).out, "");
}

TEST_F(RegtoolTest, RefusesBadArguments) {
  // 4294967296 is 2^32, one more than a REG_DWORD holds; "abc" has an odd number of hex digits.
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"get", R"(HKXX\Software)", "v"},
      {"set", R"(HKLM\K)", "v", "REG_DWORD", "-1"},
      {"set", R"(HKLM\K)", "v", "REG_DWORD", "4294967296"},
      {"set", R"(HKLM\K)", "v", "REG_DWORD"},
      {"set", R"(HKLM\K)", "v", "REG_BINARY", "abc"},
      {"set", R"(HKLM\K)", "v", "REG_WHATEVER", "1"},
      {"frobnicate", R"(HKLM\K)"},
  };
  for (const auto& args : cases) {
    auto run = regtool(args);
    EXPECT_EQ(run.code, 2) << ::testing::PrintToString(args);
    EXPECT_NE(run.err.find("usage:"), std::string::npos);
  }
  // A refused set must not leave its key behind.
  EXPECT_FALSE(fs::exists(root_ / "registry" / "HKEY_LOCAL_MACHINE" / "K"));
}

}  // namespace
}  // namespace tolvane::win
