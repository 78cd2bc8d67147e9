/*
 * Checks where the known folders lie, that looking one up creates the machine folders, and how
 * percent references expand. The machine tests point TOLVANE_PLATFORM_ROOT at a temporary root, so
 * the lookups work on real directories that the test can inspect or prepare with links. The
 * profile and expansion tests change the process environment directly, which makes them depend on
 * no other thread using it meanwhile.
 */
#include <cstdlib>
#include <filesystem>
#include <functional>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "testing/test_env.h"
#include "windows/known_folders.h"

namespace tolvane::win {
namespace {

namespace fs = std::filesystem;

TEST(KnownFoldersTest, MachineFoldersLieUnderThePlatformRoot) {
  test::PlatformRoot root;
  const fs::path drive = root.path() / "drive";
  EXPECT_EQ(known_folder_path(KnownFolder::ProgramData).value(), (drive / "ProgramData").string());
  EXPECT_EQ(known_folder_path(KnownFolder::ProgramFiles).value(), (drive / "Program Files").string());
  EXPECT_EQ(known_folder_path(KnownFolder::ProgramFilesX86).value(),
            (drive / "Program Files (x86)").string());

  // The byte 0xFF occurs in no valid UTF-8 text, so a path under this root cannot be returned as a
  // string and the lookup has to answer with an error.
  test::ScopedEnv env;
  env.set("TOLVANE_PLATFORM_ROOT", "/tmp/kf-\xff");
  auto bad = known_folder_path(KnownFolder::ProgramFilesX86);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Not valid unicode");
}

TEST(KnownFoldersTest, AllUsersProfileFallsBackToTheMachinesProgramData) {
  test::PlatformRoot root;
  const fs::path program_data = root.path() / "drive" / "ProgramData";
  test::ScopedEnv env;
  env.set("ALLUSERSPROFILE", "/data/all users");
  EXPECT_EQ(all_users_profile(), "/data/all users");
  // Unset or empty, never a path from the file system's root.
  env.set("ALLUSERSPROFILE", "");
  EXPECT_EQ(all_users_profile(), program_data.string());
  env.unset("ALLUSERSPROFILE");
  EXPECT_EQ(all_users_profile(), program_data.string());
}

// Every installation has its machine folders, so a fresh platform root has them too, whichever lookup
// comes first, and even when the root's own folder is not there yet.
TEST(KnownFoldersTest, AFreshRootHasTheMachineFolders) {
  // The mask can be read only by setting it, so it is set to 0 for a moment and put back at once.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  const std::pair<const char*, std::function<void()>> lookups[] = {
      {"ProgramData", [] { (void)known_folder_path(KnownFolder::ProgramData); }},
      {"Program Files", [] { (void)known_folder_path(KnownFolder::ProgramFiles); }},
      {"Program Files (x86)", [] { (void)known_folder_path(KnownFolder::ProgramFilesX86); }},
      {"ALLUSERSPROFILE unset", [] { (void)all_users_profile(); }},
  };
  for (const bool root_made : {true, false}) {
    for (const auto& [lookup, look_up] : lookups) {
      SCOPED_TRACE(std::string(lookup) + (root_made ? "" : ", no root folder"));
      test::TempDir dir;
      // In the second round the root is a name inside the temporary folder that does not exist
      // yet, so the lookup has to create the root as well as what lies below it.
      const fs::path root = root_made ? dir.path() : dir / "machine";
      test::ScopedEnv env;
      env.set("TOLVANE_PLATFORM_ROOT", root.string()).unset("ALLUSERSPROFILE");
      look_up();
      // The empty name stands for the drive folder itself. All the folders are checked after a
      // single lookup, so asking for one must have made the others too.
      for (const char* folder : {"", "ProgramData", "Program Files", "Program Files (x86)", "Windows"}) {
        const fs::path path = root / "drive" / folder;
        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << path;
        // The expected mode follows the mask of the process: 0755 stays 0755 under a mask of 022
        // and becomes 0700 under 077.
        EXPECT_EQ(st.st_mode & 07777, 0755 & ~mask) << path;
      }
    }
  }
}

// The root may be shared: a link planted on the way is never followed, and what can be made still is.
TEST(KnownFoldersTest, TheMachineFoldersAreNeverMadeThroughALink) {
  for (const char* planted : {"drive", "drive/ProgramData"}) {
    SCOPED_TRACE(planted);
    test::PlatformRoot root;
    test::TempDir elsewhere;
    // For "drive" the parent is the root itself; for "drive/ProgramData" the drive has to be made
    // as a real folder first, so that the link can be placed in it.
    fs::create_directories((root.path() / planted).parent_path());
    fs::create_directory_symlink(elsewhere.path(), root.path() / planted);
    // The lookup still answers the usual path; the link shows only in what gets created.
    EXPECT_EQ(known_folder_path(KnownFolder::ProgramData).value(),
              (root.path() / "drive" / "ProgramData").string());
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_TRUE(fs::is_symlink(root.path() / planted));
    // With the drive itself a link, nothing can be made below it, so "Program Files" must be
    // missing. With only ProgramData a link, the drive is a real folder and its other folders must
    // still appear.
    const bool drive_is_a_folder = std::string(planted) != "drive";
    EXPECT_EQ(fs::is_directory(fs::symlink_status(root.path() / "drive" / "Program Files")),
              drive_is_a_folder);
  }
}

TEST(KnownFoldersTest, ProfileIsHomeOrThePasswordDatabaseEntry) {
  const char* saved = std::getenv("HOME");
  // Copied because setenv and unsetenv may invalidate the pointer that getenv returned.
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
  // Names match without regard to case, so %KF_MIXED% finds kf_mixed. An undefined name stays as
  // written, and its closing percent sign can open the next reference: in "%KF_UNDEFINED%KF_ONE%"
  // the text "%KF_UNDEFINED" is kept and "%KF_ONE%" then becomes "1".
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
