/*
 * Tests open_pipe(), which connects to the Unix socket that a Windows pipe name maps to below the
 * platform root. Each test binds a socket at the mapped path and opens it by pipe name, to check a
 * working connection, the OS errors passed on, or the refusal of a server run by another user.
 */
#include "grpc/pipe.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/test_env.h"

namespace tolvane::grpc {
namespace {

namespace fs = std::filesystem;

class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root_ / "pipe" / "Velmora"); }

  // A bound, not yet listening socket at `path`.
  static UniqueFd bound(const fs::path& path) {
    // Left without listen() so that a test can choose the backlog, or the process whose
    // credentials the client will see.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The zeroed address and the size minus one keep the path terminated.
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << std::strerror(errno);
    return fd;
  }

  test::PlatformRoot platform_root_;
  // Refers into platform_root_, so it must be declared after it.
  const fs::path& root_ = platform_root_.path();
};

TEST_F(PipeTest, OpensTheSocketThePipeNameMapsTo) {
  auto server = bound(root_ / "pipe" / "Velmora" / "tolvane-ui");
  ASSERT_EQ(::listen(server.get(), 4), 0);
  auto fd = open_pipe("\\\\.\\pipe\\Velmora\\tolvane-ui");
  ASSERT_TRUE(fd) << fd.error().debug();
  // The connection already waits in the backlog, so one thread can open first and accept later.
  UniqueFd accepted(::accept(server.get(), nullptr, nullptr));
  ASSERT_TRUE(accepted);
  ASSERT_EQ(::write(fd->get(), "hi", 2), 2);
  char buf[2];
  ASSERT_EQ(::read(accepted.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "hi");
}

TEST_F(PipeTest, FailsAtOnceWithTheOsError) {
  auto busy = bound(root_ / "pipe" / "Velmora" / "busy");
  // On Linux a backlog of 0 still admits one waiting connection; the next attempt has to fail with
  // EAGAIN instead of blocking.
  ASSERT_EQ(::listen(busy.get(), 0), 0);
  auto first = open_pipe("\\\\.\\pipe\\Velmora\\busy");  // fills the backlog; never accepted
  ASSERT_TRUE(first) << first.error().debug();

  // 200 characters would fit a file name, but not the 108 bytes of sun_path.
  const std::pair<std::string, int> cases[] = {
      {"\\\\.\\pipe\\Velmora\\absent", ENOENT},
      {"", ENOENT},
      {"\\\\.\\pipe\\Velmora\\busy", EAGAIN},
      {"\\\\.\\pipe\\" + std::string(200, 'x'), ENAMETOOLONG},
  };
  for (const auto& [name, code] : cases) {
    auto fd = open_pipe(name);
    ASSERT_FALSE(fd) << name;
    EXPECT_EQ(fd.error().os_code(), code) << name << ": " << fd.error().debug();
  }
}

TEST_F(PipeTest, RefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the server as another user";
  auto path = root_ / "pipe" / "Velmora" / "foreign";
  auto server = bound(path);
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd ready_read(ends[0]), ready_write(ends[1]);
  pid_t child = ::fork();
  // The group is changed first, as setgid() would fail once root is given up. _exit() keeps the
  // child from running the test's destructors.
  if (child == 0) {
    // The peer credentials of a socket are those of the process that called listen().
    if (::setgid(65534) != 0 || ::setuid(65534) != 0 || ::listen(server.get(), 4) != 0) ::_exit(1);
    char c = 'x';
    if (::write(ready_write.get(), &c, 1) != 1) ::_exit(1);
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  // With the parent's write end closed, a child that fails early makes the read return 0 instead
  // of hanging.
  ready_write.reset();
  char c;
  ASSERT_EQ(::read(ready_read.get(), &c, 1), 1);

  auto fd = open_pipe("\\\\.\\pipe\\Velmora\\foreign");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // Checked after the child is killed and reaped, so a failure here leaves no process behind.
  ASSERT_FALSE(fd);
  EXPECT_EQ(fd.error().kind(), ErrorKind::PermissionDenied);
  EXPECT_EQ(fd.error().message(),
            "refusing pipe " + path.string() +
                ": its server runs as uid 65534, which is neither root nor this user (uid 0)");
}

}  // namespace
}  // namespace tolvane::grpc
