/*
 * Checks how an answer reaches the output file. EncodeResultText turns UTF-8 into one byte per
 * character with CR LF line ends and stops at the first character it cannot express;
 * WriteOutputFile makes those bytes the whole content of a regular file. The tests work in
 * temporary folders and read the files back after refused writes too, to show that a refusal
 * changed nothing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/fd.h"
#include "src/output_file.h"
#include "testing/matchers.h"
#include "testing/test_env.h"

namespace halvorn {
namespace {

namespace fs = std::filesystem;
using tolvane::test::IsErrorWith;
using tolvane::test::IsOk;
using tolvane::test::read_file;
using tolvane::test::TempDir;

TEST(OutputFileTest, EncodesAsSingleBytesWithCrLf) {
  struct Case {
    std::string utf8;
    std::string bytes;
    bool complete;
  };
  // Each LF gains a CR even if one stands before it, so "\r\n" becomes "\r\r\n". The pair C3 A9 is
  // U+00E9 and comes out as the single byte E9; C0 A9 is an overlong form and counts as invalid.
  const Case cases[] = {
      {"yes", "yes", true},
      {"", "", true},
      {"a\nb\n", "a\r\nb\r\n", true},
      {"a\r\nb", "a\r\r\nb", true},
      {"caf\xC3\xA9 \xC3\xBF", "caf\xE9 \xFF", true},
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
      // U+0100 and above have no single byte: the text before it is kept.
      {"ok\xC4\x80rest", "ok", false},
      {"x\n\xE2\x82\xAC", "x\r\n", false},
      {"\xF0\x9F\x98\x80", "", false},
      // Bytes that are not UTF-8 stop it too.
      {"ab\xFF", "ab", false},
      {"ab\xC3", "ab", false},
      {"ab\xC0\xA9", "ab", false},
  };
  for (const auto& c : cases) {
    EncodedText e = EncodeResultText(c.utf8);
    EXPECT_EQ(e.bytes, c.bytes) << c.utf8;
    EXPECT_EQ(e.complete, c.complete) << c.utf8;
  }
}

TEST(OutputFileTest, ReplacesTheContentOfAnExistingFile) {
  TempDir dir;
  const fs::path out = dir / "out.txt";
  // The longer text goes first so that a write without truncation would leave its tail behind
  // "yes".
  ASSERT_THAT(WriteOutputFile(out, "a much longer earlier answer"), IsOk());
  ASSERT_THAT(WriteOutputFile(out, "yes\n"), IsOk());
  EXPECT_EQ(read_file(out), "yes\r\n");
  ASSERT_THAT(WriteOutputFile(out, ""), IsOk());
  EXPECT_TRUE(fs::exists(out));
  EXPECT_EQ(fs::file_size(out), 0u);
}

TEST(OutputFileTest, RelativePathFromTheCurrentFolder) {
  TempDir dir;
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  auto written = WriteOutputFile("relative.txt", "x");
  // The current folder belongs to the whole process. It is restored before the assertion, which
  // could return early and leave later tests in a deleted folder.
  fs::current_path(before);
  ASSERT_THAT(written, IsOk());
  EXPECT_EQ(read_file(dir / "relative.txt"), "x");
}

TEST(OutputFileTest, KeepsThePartBeforeACharacterWithoutAByte) {
  TempDir dir;
  const fs::path out = dir / "out.txt";
  // The call reports an error although it has written: the file keeps the text up to the euro
  // sign, and the " 5" after it is lost as well.
  EXPECT_THAT(WriteOutputFile(out, "caf\xC3\xA9 \xE2\x82\xAC 5"),
              IsErrorWith(testing::HasSubstr("single byte")));
  EXPECT_EQ(read_file(out), "caf\xE9 ");
}

TEST(OutputFileTest, RefusesWhatIsNotARegularFile) {
  TempDir dir;
  const fs::path target = dir / "target.txt";
  {
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "keep", 4), 4);
    ::close(fd);
  }
  const fs::path link = dir / "link.txt";
  fs::create_symlink(target, link);
  const fs::path dangling = dir / "dangling.txt";
  // Following this link with a creating open would make its target, which the check at the end
  // would notice.
  fs::create_symlink(dir / "created-through-link.txt", dangling);
  const fs::path fifo = dir / "fifo";
  // A plain blocking open of a FIFO for writing waits for a reader, and there is none here, so the
  // refusal must come without such a wait.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(dir / "folder");

  for (const fs::path& p : {link, dangling, fifo, dir / "folder", fs::path("/dev/null")})
    EXPECT_FALSE(WriteOutputFile(p, "answer")) << p;
  EXPECT_EQ(read_file(target), "keep");
  EXPECT_FALSE(fs::exists(dir / "created-through-link.txt"));
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(OutputFileTest, FailsWithoutItsFolder) {
  TempDir dir;
  EXPECT_FALSE(WriteOutputFile(dir / "missing" / "out.txt", "x"));
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST(OutputFileTest, RefusedWhileAnotherWriterHoldsIt) {
  TempDir dir;
  const fs::path out = dir / "out.txt";
  ASSERT_THAT(WriteOutputFile(out, "first"), IsOk());
  // A flock lock belongs to the open file description, so this separate open conflicts with the
  // writer's even inside one process.
  tolvane::UniqueFd holder(::open(out.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  EXPECT_FALSE(WriteOutputFile(out, "second"));
  // The old content also shows that nothing is truncated before the lock is held.
  EXPECT_EQ(read_file(out), "first");
  holder.reset();
  EXPECT_THAT(WriteOutputFile(out, "second"), IsOk());
}

TEST(OutputFileTest, PathLimit) {
  TempDir dir;
  // Joining an empty name adds the trailing separator, so base already counts it.
  const fs::path base = dir.path() / "";
  // The absolute form with its terminating zero must fit 260 units.
  const size_t room = 259 - base.string().size();
  EXPECT_THAT(WriteOutputFile(base.string() + std::string(room, 'a'), "x"), IsOk());
  EXPECT_FALSE(WriteOutputFile(base.string() + std::string(room + 1, 'b'), "x"));
  EXPECT_FALSE(fs::exists(base.string() + std::string(room + 1, 'b')));
}

}  // namespace
}  // namespace halvorn
