/*
 * Builds a small directory tree in the temp folder and checks is_within against its folder a/b
 * with existing, missing, sibling and linked paths.
 */
#include "base/path.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

namespace fs = std::filesystem;

TEST(PathTest, WithinComparesWholeComponentsAfterResolvingLinks) {
  fs::path root = fs::temp_directory_path() / ("tolvane-path-test-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "a" / "b");
  fs::create_directories(root / "a" / "bc");
  fs::create_directories(root / "outside");
  fs::create_symlink(root / "outside", root / "a" / "b" / "link");

  struct Case {
    fs::path path;
    bool inside;
  };
  // The name "bc" starts with "b", so a plain text prefix test would accept a/bc/file.png. The
  // last path reads as inside, but its link leads to the outside folder.
  const Case cases[] = {
      {root / "a" / "b", true},
      {root / "a" / "b" / "file.png", true},
      {root / "a" / "b" / "not" / "yet" / "made", true},
      {root / "a" / "bc" / "file.png", false},
      {root / "a" / "b" / ".." / "bc", false},
      {root / "a" / "b" / "link" / "file.png", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_within(root / "a" / "b", c.path), c.inside) << c.path;
  fs::remove_all(root);
}

}  // namespace
}  // namespace tolvane
