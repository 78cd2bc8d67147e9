#include "base/fd.h"

#include <fcntl.h>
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

}  // namespace
}  // namespace tolvane
