#include "base/fd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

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
  if (pid == 0) {
    ::close(0);
    ::close(2);
    ensure_standard_descriptors();
    struct stat null_stat {};
    struct stat in_stat {};
    struct stat err_stat {};
    ::stat("/dev/null", &null_stat);
    const bool filled = ::fstat(0, &in_stat) == 0 && ::fstat(2, &err_stat) == 0 &&
                        in_stat.st_rdev == null_stat.st_rdev && err_stat.st_rdev == null_stat.st_rdev;
    const int next = ::open("/dev/null", O_RDONLY);  // the first free descriptor is no longer 0
    ::_exit(filled && next > 2 && ::fcntl(1, F_GETFD) != -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace tolvane
