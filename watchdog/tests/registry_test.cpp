/*
 * Writes values into the local machine hive, reads them back through WindowsRegistry and checks
 * both the results and the errors. The first test compares values and full error texts row by row;
 * the second wraps the errors once more and looks up the typed detail inside, which is how a
 * caller can tell a key that did not open from a value that could not be read.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/system/registry.h"
#include "testing/test_env.h"
#include "windows/registry.h"

namespace watchdog::system {
namespace {

namespace win = tolvane::win;

TEST(WindowsRegistry, GetStringValue) {
  tolvane::test::PlatformRoot root;
  const std::string path = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
  auto key = win::RegKey::create(win::Hive::LocalMachine, path);
  ASSERT_TRUE(key);
  ASSERT_TRUE(key->set_value("InstallationType", win::RegValue::string("Client")));
  ASSERT_TRUE(key->set_value("Empty", win::RegValue::string("")));
  // Stored as an expandable string to show that the reader returns %SystemRoot% as written,
  // without expanding it.
  ASSERT_TRUE(key->set_value("Expand", win::RegValue::string("%SystemRoot%\\x", win::REG_EXPAND_SZ)));
  ASSERT_TRUE(key->set_value("Number", win::RegValue::dword(7)));

  struct Case {
    std::string path, name, value, error;
  };
  const std::string not_found = win::win32_error(win::ERROR_FILE_NOT_FOUND).message();
  // The rows cover a name in another letter case, an empty string, a value of the wrong type, a
  // missing value and a missing key.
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
    // An empty `error` means the read must succeed. The "Empty" row therefore expects success with
    // an empty string, not a failure.
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v) << c.name;
      EXPECT_EQ(v.error().message(), c.error);
      ASSERT_NE(v.error().cause(), nullptr);  // the system's error stays reachable
    }
  }
}

TEST(WindowsRegistry, BothErrorTypesStayReachableThroughWrapping) {
  tolvane::test::PlatformRoot root;
  auto key = win::RegKey::create(win::Hive::LocalMachine, "SOFTWARE\\X");
  ASSERT_TRUE(key && key->set_value("Number", win::RegValue::dword(7)));
  const auto reader = WindowsRegistry();
  // One read stops at opening the key, the other at the value's type, so each yields a different
  // error type.
  auto missing_key = reader.GetStringValue(Context::background(), "SOFTWARE\\Nowhere", "V");
  auto wrong_type = reader.GetStringValue(Context::background(), "SOFTWARE\\X", "Number");
  ASSERT_FALSE(missing_key);
  ASSERT_FALSE(wrong_type);

  // The extra layer stands for a caller adding its own context; the detail must still be found
  // beneath it.
  auto outer = tolvane::Error::wrap("failed to get installation type: ", missing_key.error());
  const auto* open = outer.find_detail<RegistryOpenKeyError>();
  ASSERT_NE(open, nullptr);
  EXPECT_EQ(open->path, "SOFTWARE\\Nowhere");
  EXPECT_EQ(open->Unwrap().os_code(), win::ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(outer.message(), "failed to get installation type: " + open->Error());
  // The lookup goes by type, so an error from opening the key must not also pass for a value
  // error.
  EXPECT_EQ(outer.find_detail<RegistryKeyGetStringValueError>(), nullptr);

  auto other = tolvane::Error::wrap("failed to get installation type: ", wrong_type.error());
  const auto* value = other.find_detail<RegistryKeyGetStringValueError>();
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->key, "Number");
  EXPECT_EQ(value->Error(), "failed to get string value for key Number: unexpected key value type");
  EXPECT_EQ(other.find_detail<RegistryOpenKeyError>(), nullptr);
}

}  // namespace
}  // namespace watchdog::system
