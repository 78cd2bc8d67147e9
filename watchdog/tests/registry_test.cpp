#include <gtest/gtest.h>

#include <filesystem>

#include "internal/system/registry.h"
#include "windows/registry.h"

namespace watchdog::system {
namespace {

namespace win = tolvane::win;

TEST(WindowsRegistry, GetStringValue) {
  char tmpl[] = "/tmp/wd-reg-XXXXXX";
  std::filesystem::path root = mkdtemp(tmpl);
  setenv("TOLVANE_PLATFORM_ROOT", root.c_str(), 1);
  const std::string path = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  auto key = win::RegKey::create(win::Hive::LocalMachine, path);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_value("InstallationType", win::RegValue::string("Client")));
  ASSERT_TRUE(key->set_value("Empty", win::RegValue::string("")));
  ASSERT_TRUE(key->set_value("Expand", win::RegValue::string("%SystemRoot%\\x", win::REG_EXPAND_SZ)));
  ASSERT_TRUE(key->set_value("Number", win::RegValue::dword(7)));

  struct Case {
    std::string path, name, value, error;
  };
  const std::string not_found = win::win32_error(win::ERROR_FILE_NOT_FOUND).display();
  const Case cases[] = {
      {path, "InstallationType", "Client", ""},
      {path, "installationtype", "Client", ""},
      {path, "Empty", "", ""},
      {path, "Expand", "%SystemRoot%\\x", ""},
      {path, "Number", "", "failed to get string value for key Number: unexpected key value type"},
      {path, "Missing", "", "failed to get string value for key Missing: " + not_found},
      {"SOFTWARE\\Nowhere", "X", "", "failed to open registry key for path SOFTWARE\\Nowhere: " + not_found},
  };
  for (const auto& c : cases) {
    auto v = WindowsRegistry().GetStringValue(Context::background(), c.path, c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().display();
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().display(), c.error);
      ASSERT_NE(v.error().cause(), nullptr);  // the system's error stays reachable
    }
  }
  unsetenv("TOLVANE_PLATFORM_ROOT");
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace watchdog::system
