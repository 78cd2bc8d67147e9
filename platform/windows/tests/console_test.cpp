#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "windows/console.h"

namespace tolvane::win {
namespace {

// Runs attach_parent_console in a child whose standard output `prepare` has arranged; its answer is the
// child's exit code.
template <class F>
int answer_in_child(F prepare) {
  pid_t pid = fork();
  if (pid == 0) {
    prepare();
    _exit(attach_parent_console() ? 1 : 0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(ConsoleTest, UsableOnlyWhenStandardOutputIsWritable) {
  EXPECT_EQ(answer_in_child([] { dup2(open("/dev/null", O_WRONLY), STDOUT_FILENO); }), 1);
  EXPECT_EQ(answer_in_child([] { close(STDOUT_FILENO); }), 0);
  EXPECT_EQ(answer_in_child([] { dup2(open("/dev/null", O_RDONLY), STDOUT_FILENO); }), 0);
}

}  // namespace
}  // namespace tolvane::win
