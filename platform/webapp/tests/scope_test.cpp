#include "webapp/scope.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "testing/matchers.h"
#include "testing/test_env.h"

namespace tolvane::webapp {
namespace {

namespace fs = std::filesystem;
using test::IsErrorWith;
using test::IsOkAndHolds;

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
    std::optional<std::string> content;  // nothing: refused as a forbidden path
  };
  const std::optional<std::string> refused;
  const Case cases[] = {
      {(root_ / "res/icons/a.png").string(), "A"},
      {(root_ / "res/icons/deep/b.png").string(), "B"},
      {(root_ / "res/icons2/c.png").string(), refused},                    // shares a name prefix only
      {(root_ / "outside/secret.txt").string(), refused},                  // outside
      {(root_ / "res/icons/../../outside/secret.txt").string(), refused},  // ".." climbs out
      {(root_ / "res/icons/deep/../a.png").string(), "A"},                 // ".." that stays inside
      {(root_ / "res/icons/link-out.png").string(), refused},              // symbolic link pointing out
      {(root_ / "res/icons/dir-out/secret.txt").string(), refused},        // through a linked folder
      {(root_ / "res/icons/link-in.png").string(), refused},               // no link is followed at all
      {(root_ / "res/icons/secret.key").string(), refused},                // denied though allowed
      {(granted / "notification_light.png").string(), "L"},                // folder created after grant
      {(granted / "sub/x.png").string(), "X"},                             // recursive grant
      {(root_ / "pd/tolvane/icons-old/y.png").string(), refused},
      {(flat / "f.png").string(), "F"},
      {(flat / "sub/g.png").string(), refused},  // grant was not recursive
      {"res/icons/a.png", refused},              // relative
  };
  for (const auto& tc : cases) {
    auto got = scope.read_file(tc.path);
    if (tc.content) {
      EXPECT_THAT(got, IsOkAndHolds(std::vector<uint8_t>(tc.content->begin(), tc.content->end()))) << tc.path;
      EXPECT_TRUE(scope.is_allowed(tc.path)) << tc.path;
    } else {
      EXPECT_THAT(got, IsErrorWith("forbidden path: " + tc.path));
      if (!got) {
        EXPECT_THAT(got, tolvane::test::IsErrorOfKind(ErrorKind::PermissionDenied)) << tc.path;
      }
    }
  }
}

// Another user makes the granted folder, or a folder on the way to it, a link to somewhere else: before
// the grant or after it, nothing is read through the link, neither by the granted name nor by the link's
// target. A folder above the grant that a link led to when it was granted is honoured.
TEST_F(FileScopeTest, ALinkInPlaceOfAGrantedFolderIsRefused) {
  fs::create_directories(root_ / "real/pd");
  fs::create_symlink(root_ / "real", root_ / "alias");
  FileScope scope(ReadScope{}, {});
  // Made after the grant: the folder itself, and the folder above it.
  const fs::path later = root_ / "pd/tolvane/icons";
  ASSERT_TRUE(scope.allow_directory(later, true));
  const fs::path above = root_ / "pd2/tolvane/icons";
  ASSERT_TRUE(scope.allow_directory(above, true));
  // A link there before the grant.
  fs::create_symlink(root_ / "outside", root_ / "early");
  ASSERT_TRUE(scope.allow_directory(root_ / "early", true));
  // Reached through a link when granted.
  const fs::path through = root_ / "alias/pd/icons";
  ASSERT_TRUE(scope.allow_directory(through, true));

  fs::create_directories(later.parent_path());
  fs::create_symlink(root_ / "outside", later);
  fs::create_symlink(root_ / "outside", root_ / "pd2");
  fs::create_directories(root_ / "real/pd/icons");
  write(root_ / "real/pd/icons/logo.png", "R");

  struct Case {
    fs::path path;
    std::optional<std::string> content;
  };
  const std::optional<std::string> refused;
  const Case cases[] = {
      {later / "secret.txt", refused},
      {root_ / "outside/secret.txt", refused},
      {root_ / "pd2/tolvane/icons/secret.txt", refused},
      {root_ / "early/secret.txt", refused},
      {through / "logo.png", "R"},
      {root_ / "real/pd/icons/logo.png", "R"},
  };
  for (const auto& c : cases) {
    auto got = scope.read_file(c.path);
    if (c.content)
      EXPECT_THAT(got, IsOkAndHolds(std::vector<uint8_t>(c.content->begin(), c.content->end()))) << c.path;
    else
      EXPECT_THAT(got, IsErrorWith("forbidden path: " + c.path.string())) << c.path;
  }

  // Replaced by a real folder, the granted one reads again.
  fs::remove(later);
  fs::create_directories(later);
  write(later / "notification_light.png", "L");
  EXPECT_THAT(scope.read_file(later / "notification_light.png"), IsOkAndHolds(std::vector<uint8_t>{'L'}));
}

TEST_F(FileScopeTest, ReadFileReadsOnlyAllowedRegularFiles) {
  FileScope scope(ReadScope{.allow = {(root_ / "res/icons/**").string()}}, {});
  EXPECT_THAT(scope.read_file(root_ / "res/icons/deep/b.png"), IsOkAndHolds(std::vector<uint8_t>{'B'}));

  auto missing = scope.read_file(root_ / "res/icons/none.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), ENOENT);

  EXPECT_THAT(scope.read_file(root_ / "res/icons/deep"),
              IsErrorWith(::testing::HasSubstr("not a regular file")));
  EXPECT_FALSE(scope.allow_directory("relative/dir", true));

  // Bigger than any picture: refused before anything is read (the file is sparse).
  const auto big = root_ / "res/icons/big.png";
  fs::resize_file((write(big, ""), big), FileScope::kMaxReadSize + 1);
  EXPECT_THAT(scope.read_file(big), IsErrorWith("file too large: " + big.string()));
}

// Another user swaps a link to an outside file in and out of an allowed folder while we read: a read
// gives the inside file or an error, never the outside one.
TEST_F(FileScopeTest, LinkSwappedInWhileReadingNeverReadsOutside) {
  FileScope scope(ReadScope{.allow = {(root_ / "res/icons/**").string()}}, {});
  const auto target = root_ / "res/icons/swap.png";
  const auto file = root_ / "res/icons/.swap-file";
  const auto link = root_ / "res/icons/.swap-link";
  write(target, "inside");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    for (int i = 0; !stop; ++i) {
      if (i % 2 == 0) {
        fs::create_symlink(root_ / "outside/secret.txt", link);
        fs::rename(link, target);
      } else {
        write(file, "inside");
        fs::rename(file, target);
      }
    }
  });
  int inside = 0, outside = 0, errors = 0;
  for (int i = 0; i < 3000; ++i) {
    auto got = scope.read_file(target);
    if (!got)
      ++errors;
    else if (std::string(got->begin(), got->end()) == "inside")
      ++inside;
    else
      ++outside;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(outside, 0) << inside << " inside, " << errors << " refused";
  EXPECT_GT(inside, 0);
  EXPECT_GT(errors, 0);
}

// A FIFO planted at an allowed path: the read fails at once instead of waiting for a writer for good.
TEST_F(FileScopeTest, FifoAtAnAllowedPathDoesNotBlock) {
  FileScope scope(ReadScope{.allow = {(root_ / "res/icons/**").string()}}, {});
  const auto fifo = root_ / "res/icons/fifo.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::promise<Result<std::vector<uint8_t>>> done;
  auto answer = done.get_future();
  std::thread reader([&] { done.set_value(scope.read_file(fifo)); });
  const bool finished = answer.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!finished) ::close(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK));  // release the blocked reader
  reader.join();
  ASSERT_TRUE(finished) << "the read blocked on the FIFO";
  EXPECT_THAT(answer.get(), IsErrorWith("not a regular file: " + fifo.string()));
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
