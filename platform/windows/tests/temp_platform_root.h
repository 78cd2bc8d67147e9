#pragma once
// A test fixture that points the platform root at a fresh temporary folder for each test.

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace tolvane::win {

class TempPlatformRootTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = platform_root_.emplace().path(); }
  void TearDown() override { platform_root_.reset(); }

  std::optional<test::PlatformRoot> platform_root_;
  std::filesystem::path root_;
};

}  // namespace tolvane::win
