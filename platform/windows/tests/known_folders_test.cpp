#include <cstdlib>

#include <gtest/gtest.h>

#include "windows/known_folders.h"

namespace tolvane::win {
namespace {

TEST(KnownFoldersTest, MachineFoldersLieUnderThePlatformRoot) {
  setenv("TOLVANE_PLATFORM_ROOT", "/tmp/kf-root", 1);
  EXPECT_EQ(known_folder_path(KnownFolder::ProgramData).value(), "/tmp/kf-root/drive/ProgramData");
  EXPECT_EQ(known_folder_path(KnownFolder::ProgramFiles).value(), "/tmp/kf-root/drive/Program Files");
  EXPECT_EQ(known_folder_path(KnownFolder::ProgramFilesX86).value(),
            "/tmp/kf-root/drive/Program Files (x86)");

  setenv("TOLVANE_PLATFORM_ROOT", "/tmp/kf-\xff", 1);
  auto bad = known_folder_path(KnownFolder::ProgramFilesX86);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Not valid unicode");
  unsetenv("TOLVANE_PLATFORM_ROOT");
}

TEST(KnownFoldersTest, AllUsersProfileFallsBackToTheMachinesProgramData) {
  setenv("TOLVANE_PLATFORM_ROOT", "/tmp/kf-root", 1);
  setenv("ALLUSERSPROFILE", "/data/all users", 1);
  EXPECT_EQ(all_users_profile(), "/data/all users");
  // Unset or empty, never a path from the file system's root.
  setenv("ALLUSERSPROFILE", "", 1);
  EXPECT_EQ(all_users_profile(), "/tmp/kf-root/drive/ProgramData");
  unsetenv("ALLUSERSPROFILE");
  EXPECT_EQ(all_users_profile(), "/tmp/kf-root/drive/ProgramData");
  unsetenv("TOLVANE_PLATFORM_ROOT");
}

TEST(KnownFoldersTest, ProfileIsHomeOrThePasswordDatabaseEntry) {
  const char* saved = std::getenv("HOME");
  std::string old = saved ? saved : "";
  setenv("HOME", "/tmp/kf-home", 1);
  EXPECT_EQ(known_folder_path(KnownFolder::Profile).value(), "/tmp/kf-home");
  unsetenv("HOME");
  auto from_passwd = known_folder_path(KnownFolder::Profile);
  ASSERT_TRUE(from_passwd) << from_passwd.error().message();
  EXPECT_FALSE(from_passwd->empty());
  if (saved) setenv("HOME", old.c_str(), 1);
}

TEST(KnownFoldersTest, ExpandsPercentReferences) {
  setenv("KF_ONE", "1", 1);
  setenv("kf_mixed", "m", 1);
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"(C:\ProgramData)", R"(C:\ProgramData)"},
      {"%KF_ONE%", "1"},
      {"a%KF_ONE%b%KF_ONE%", "a1b1"},
      {"%KF_MIXED%", "m"},
      {"%KF_UNDEFINED%", "%KF_UNDEFINED%"},
      {"%KF_UNDEFINED%KF_ONE%", "%KF_UNDEFINED1"},
      {"100%", "100%"},
      {"%%", "%%"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expand_environment_strings(c.in).value(), c.out) << c.in;
}

}  // namespace
}  // namespace tolvane::win
