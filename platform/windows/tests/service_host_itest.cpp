/*
 * Checks how a process reports to its service manager, decides whether it runs as a service, and
 * logs errors, using real Unix datagram sockets and environment variables. A DatagramServer stands
 * in for the receiving end: a test passes its path to the code under test and then reads back what
 * was sent. Sending before receiving in one thread works because the kernel queues datagrams on
 * the bound socket.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/fd.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/event_log.h"
#include "windows/service_host.h"

namespace tolvane::win {
namespace {

namespace fs = std::filesystem;

struct DatagramServer {
  test::TempDir dir;
  // Declared after dir, because members are initialised in declaration order and path is built
  // from dir.
  fs::path path;
  UniqueFd fd;
  explicit DatagramServer(const std::string& name)
      : path(dir / name), fd(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    EXPECT_EQ(bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Without this five-second limit a datagram that never comes would hang the test; with it recv
    // fails and receive() returns an empty string.
    timeval tv{5, 0};
    setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  std::string receive() {
    char buf[4096];
    ssize_t n = recv(fd.get(), buf, sizeof buf, 0);
    return n < 0 ? "" : std::string(buf, size_t(n));
  }
};

TEST(ServiceNotify, SendsDatagramsOrNothing) {
  test::ScopedEnv env;
  env.unset("NOTIFY_SOCKET");
  EXPECT_TRUE(service_notify("READY=1"));
  DatagramServer server("notify");
  env.set("NOTIFY_SOCKET", server.path.string());
  ASSERT_TRUE(service_notify("READY=1"));
  EXPECT_EQ(server.receive(), "READY=1");
  // No socket is bound at this path. A variable that is set but leads nowhere is a failure, while
  // an unset one counts as success.
  env.set("NOTIFY_SOCKET", (server.dir / "missing").string());
  EXPECT_FALSE(service_notify("STOPPING=1"));
}

TEST(ServiceTest, AUnitStartedByTheServiceManager) {
  const std::string parent = std::to_string(getppid());
  const std::string other = std::to_string(getppid() + 1);
  struct Case {
    std::optional<std::string> manager, invocation, notify;
    bool service;
  };
  const Case cases[] = {
      {parent, "4f2d", std::nullopt, true},
      {parent, std::nullopt, "/run/systemd/notify", true},
      {parent, "4f2d", "/run/systemd/notify", true},
      // An orphan adopted by the manager is not a unit of it.
      {parent, std::nullopt, std::nullopt, false},
      {parent, "", "", false},
      {other, "4f2d", "/run/systemd/notify", false},
  };
  for (const auto& c : cases) {
    test::ScopedEnv env;
    auto set = [&](const char* name, const std::optional<std::string>& v) {
      if (v) {
        env.set(name, *v);
      } else {
        env.unset(name);
      }
    };
    set("TOLVANE_SERVICE_MANAGER_PID", c.manager);
    set("INVOCATION_ID", c.invocation);
    set("NOTIFY_SOCKET", c.notify);
    EXPECT_THAT(runs_as_service(), test::IsOkAndHolds(c.service))
        << c.manager.value_or("-") << " " << c.invocation.value_or("-") << " " << c.notify.value_or("-");
  }
  test::ScopedEnv env;
  env.set("TOLVANE_SERVICE_MANAGER_PID", "x");
  // The Result itself is tested here, not the value in it: a manager id that is no number is an
  // error rather than a plain no.
  EXPECT_FALSE(runs_as_service());
}

TEST(EventLog, JournalThenSyslogAndFailuresReturned) {
  DatagramServer journal("journal");
  DatagramServer syslog("log");
  auto source = EventSource::open("watchdog", journal.path, syslog.path);
  ASSERT_TRUE(source);
  ASSERT_TRUE(source->report_error(3, "failed to run service error boom"));
  std::string text = "failed to run service error boom";
  // MESSAGE is sent as a name, a newline, an eight-byte little-endian length and the text. The 32
  // characters here give the byte 0x20 and seven zeros; one char holds the length because the text
  // is short.
  std::string expected = "MESSAGE\n" + std::string(1, char(text.size())) + std::string(7, '\0') + text +
                         "\nPRIORITY=3\nSYSLOG_IDENTIFIER=watchdog\nTOLVANE_EVENT_ID=3\n";
  EXPECT_EQ(journal.receive(), expected);

  auto no_journal = EventSource::open("watchdog", (journal.dir / "none").string(), syslog.path);
  ASSERT_TRUE(no_journal->report_error(3, "boom"));
  // The priority is facility 1 times 8 plus severity 3, so 11.
  EXPECT_EQ(syslog.receive(), "<11>watchdog: boom");

  auto nothing =
      EventSource::open("watchdog", (journal.dir / "none").string(), (journal.dir / "none2").string());
  EXPECT_FALSE(nothing->report_error(3, "lost"));
}

}  // namespace
}  // namespace tolvane::win
