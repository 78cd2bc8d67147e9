/*
 * Checks ownership of file descriptors, the filling of closed standard descriptors, and the
 * listing of a folder through an open descriptor. The tests use real descriptors and ask the
 * system about them afterwards. The one that closes 0 and 2 runs in a forked child, which reports
 * back by its exit status.
 */
#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/test_env.h"

namespace tolvane {
namespace {

// F_GETFD changes nothing and fails for a number that is not open. Numbers are reused, so ask
// before opening anything else.
bool is_open(int fd) {
  return ::fcntl(fd, F_GETFD) != -1;
}

TEST(UniqueFdTest, ClosesOnDropResetAndMoveAssignButNotAfterRelease) {
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  {
    UniqueFd fa(a);
    UniqueFd fb(b);
    fb = std::move(fa);  // closes b, takes a
    EXPECT_FALSE(is_open(b));
    EXPECT_EQ(fb.get(), a);
    EXPECT_FALSE(fa);
  }
  EXPECT_FALSE(is_open(a));

  int c = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  UniqueFd fc(c);
  // Closing the old descriptor here would close the new one too, as they are the same number.
  fc.reset(c);  // resetting to the same descriptor keeps it open
  EXPECT_TRUE(is_open(c));
  EXPECT_EQ(fc.release(), c);
  EXPECT_FALSE(fc);
  EXPECT_TRUE(is_open(c));
  ::close(c);
}

TEST(StandardDescriptorsTest, ClosedOnesAreFilledWithDevNullAndOpenOnesKept) {
  // Run in a child so that the test's own descriptors stay as they are.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must leave through _exit(), or it would go on with the rest of the test program.
  if (pid == 0) {
    ::close(0);
    ::close(2);
    ensure_standard_descriptors();
    struct stat null_stat {};
    struct stat in_stat {};
    struct stat err_stat {};
    ::stat("/dev/null", &null_stat);
    // st_rdev names the device behind a special file, so an equal value shows that /dev/null was
    // opened there.
    const bool filled = ::fstat(0, &in_stat) == 0 && ::fstat(2, &err_stat) == 0 &&
                        in_stat.st_rdev == null_stat.st_rdev && err_stat.st_rdev == null_stat.st_rdev;
    const int next = ::open("/dev/null", O_RDONLY);  // the first free descriptor is no longer 0
    ::_exit(filled && next > 2 && ::fcntl(1, F_GETFD) != -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(ForEachEntryTest, VisitsEveryNameButTheDotsStopsWhenAskedAndLeavesTheCallersDescriptorAlone) {
  test::TempDir dir;
  for (const char* name : {"a.log", "b.log", ".hidden"})
    ::close(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  ::mkdir((dir / "sub").c_str(), 0700);
  ::symlink("/nowhere", (dir / "link").c_str());
  UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);

  auto names = [&] {
    std::set<std::string> seen;
    EXPECT_TRUE(for_each_entry(folder.get(), [&](const dirent& e) {
      seen.insert(e.d_name);
      return true;
    }));
    return seen;
  };
  const std::set<std::string> all = {"a.log", "b.log", ".hidden", "sub", "link"};
  EXPECT_EQ(names(), all);
  EXPECT_EQ(names(), all);  // the caller's descriptor was not read to its end
  // Reads the offset without moving it. A dup() of the descriptor would share this offset, so a
  // listing that moved it would show here.
  EXPECT_EQ(::lseek(folder.get(), 0, SEEK_CUR), 0);

  int visited = 0;
  // The callback returns false at the second entry (2 < 2), and stopping early still counts as
  // success.
  EXPECT_TRUE(for_each_entry(folder.get(), [&](const dirent&) { return ++visited < 2; }));
  EXPECT_EQ(visited, 2);
}

TEST(ForEachEntryTest, AFolderThatCannotBeReadFailsWithTheSystemsCode) {
  test::TempDir dir;
  const auto file = dir / "file";
  UniqueFd not_a_folder(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  auto visit = [](const dirent&) {
    ADD_FAILURE() << "visited an entry";
    return true;
  };
  const auto listed = for_each_entry(not_a_folder.get(), visit);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().os_code(), ENOTDIR);
  // -1 is never an open descriptor, so the system's EBADF must come through.
  const auto closed = for_each_entry(-1, visit);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().os_code(), EBADF);
}

}  // namespace
}  // namespace tolvane
