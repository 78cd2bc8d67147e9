#pragma once
// A test fixture that points the platform root at a fresh temporary folder for each test.

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace tolvane::win {

class TempPlatformRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "platform-root-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    root_ = templ;
    ::setenv("TOLVANE_PLATFORM_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("TOLVANE_PLATFORM_ROOT");
    std::filesystem::remove_all(root_);
  }

  std::filesystem::path root_;
};

}  // namespace tolvane::win
