#include "webapp/scope.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/matchers.h"
#include "testing/test_env.h"

namespace tolvane::webapp {
namespace {

namespace fs = std::filesystem;

class FileScopeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "res/icons/deep");
    fs::create_directories(root_ / "res/icons2");
    fs::create_directories(root_ / "outside");
    write(root_ / "res/icons/a.png", "A");
    write(root_ / "res/icons/deep/b.png", "B");
    write(root_ / "res/icons2/c.png", "C");
    write(root_ / "res/icons/secret.key", "K");
    write(root_ / "outside/secret.txt", "S");
    fs::create_symlink(root_ / "outside/secret.txt", root_ / "res/icons/link-out.png");
    fs::create_symlink(root_ / "outside", root_ / "res/icons/dir-out");
    fs::create_symlink(root_ / "res/icons/a.png", root_ / "res/icons/link-in.png");
  }
  static void write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  test::TempDir dir_;
  const fs::path& root_ = dir_.path();
};

TEST_F(FileScopeTest, PatternsAndRunTimeGrantsByWholeComponents) {
  FileScope scope(ReadScope{.allow = {"$RESOURCE/icons/**"}, .deny = {"$RESOURCE/icons/*.key"}},
                  root_ / "res");
  const fs::path granted = root_ / "pd/tolvane/icons";  // does not exist yet
  ASSERT_TRUE(scope.allow_directory(granted, true));
  const fs::path flat = root_ / "flat";
  ASSERT_TRUE(scope.allow_directory(flat, false));
  fs::create_directories(granted / "sub");
  fs::create_directories(flat / "sub");
  write(granted / "notification_light.png", "L");
  write(granted / "sub/x.png", "X");
  write(flat / "f.png", "F");
  write(flat / "sub/g.png", "G");

  struct Case {
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {(root_ / "res/icons/a.png").string(), true},
      {(root_ / "res/icons/deep/b.png").string(), true},
      {(root_ / "res/icons2/c.png").string(), false},                    // shares a name prefix only
      {(root_ / "outside/secret.txt").string(), false},                  // outside
      {(root_ / "res/icons/../../outside/secret.txt").string(), false},  // ".." climbs out
      {(root_ / "res/icons/deep/../a.png").string(), true},              // ".." that stays inside
      {(root_ / "res/icons/link-out.png").string(), false},              // symbolic link pointing out
      {(root_ / "res/icons/dir-out/secret.txt").string(), false},        // through a linked folder
      {(root_ / "res/icons/link-in.png").string(), true},                // link that stays inside
      {(root_ / "res/icons/secret.key").string(), false},                // denied though allowed
      {(granted / "notification_light.png").string(), true},             // folder created after grant
      {(granted / "sub/x.png").string(), true},                          // recursive grant
      {(root_ / "pd/tolvane/icons-old/y.png").string(), false},
      {(flat / "f.png").string(), true},
      {(flat / "sub/g.png").string(), false},  // grant was not recursive
      {"res/icons/a.png", false},              // relative
  };
  for (const auto& tc : cases)
    EXPECT_EQ(scope.is_allowed(tc.path), tc.allowed) << tc.path;
}

TEST_F(FileScopeTest, ReadFileReadsOnlyAllowedRegularFiles) {
  FileScope scope(ReadScope{.allow = {(root_ / "res/icons/**").string()}}, {});
  auto ok = scope.read_file(root_ / "res/icons/deep/b.png");
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "B");

  auto refused = scope.read_file(root_ / "res/icons/link-out.png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_NE(refused.error().display().find("link-out.png"), std::string::npos);

  auto missing = scope.read_file(root_ / "res/icons/none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  EXPECT_FALSE(scope.read_file(root_ / "res/icons/deep"));  // a folder is not a file
  EXPECT_FALSE(scope.allow_directory("relative/dir", true));
}

TEST(GlobMatchPath, MatchesComponentWise) {
  struct Case {
    const char* pattern;
    const char* path;
    bool match;
  };
  const Case cases[] = {
      {"/a/**", "/a", true},
      {"/a/**", "/a/b/c", true},
      {"/a/**/c", "/a/c", true},
      {"/a/**/c", "/a/x/y/c", true},
      {"/a/*.png", "/a/x.png", true},
      {"/a/*.png", "/a/b/x.png", false},
      {"/a/?.png", "/a/xy.png", false},
      {"/a/b", "/a/bc", false},
      {"/a/**", "/ab/c", false},
      {"a/**", "/a/b", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(glob_match_path(tc.pattern, tc.path), tc.match) << tc.pattern << " ~ " << tc.path;
}

}  // namespace
}  // namespace tolvane::webapp
