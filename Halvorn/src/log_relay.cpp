#include "src/log_relay.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include "base/env.h"

namespace halvorn {

namespace {

bool IsLogLine(std::string_view line) {
  if (!line.starts_with("INFO: ") && !line.starts_with("ERROR: ")) return false;
  return std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

}  // namespace

tolvane::Result<LogRelay> MakeLogRelay() {
  // Packets keep the lines apart, and a send to a closed end fails rather than raising SIGPIPE.
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0)
    return tolvane::fail(tolvane::Error::from_errno(errno, "socketpair"));
  return LogRelay{tolvane::UniqueFd(fds[0]), tolvane::UniqueFd(fds[1])};
}

void RelayLog(int relay, int ended, const LogWriter& log) {
  int lines = 0;
  // Takes one waiting line; false when none was waiting or the copy's end is closed.
  auto take = [&] {
    char line[kMaxRelayedLine + 1];
    // MSG_TRUNC: the length of the whole packet, so that a longer one is seen as such.
    const ssize_t n = ::recv(relay, line, sizeof line, MSG_DONTWAIT | MSG_TRUNC);
    if (n <= 0) return false;
    const std::string_view text(line, std::min(size_t(n), sizeof line));
    if (size_t(n) <= kMaxRelayedLine && lines < kMaxRelayedLines && IsLogLine(text)) {
      ++lines;
      log(text);
    }
    return true;
  };
  pollfd fds[] = {{ended, POLLIN, 0}, {relay, POLLIN, 0}};
  while (true) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    // An empty packet reads as the end does; only a hang-up or an error tells them apart.
    if (fds[1].revents != 0 && !take() && fds[1].revents != POLLIN) fds[1].fd = -1;
  }
  // What the copy sent before it ended. Someone else may hold its end and go on sending: the pass is
  // bounded.
  for (int i = 0; i < kMaxRelayedLines && take(); ++i) {
  }
}

tolvane::UniqueFd TakeLogRelay() {
  const tolvane::EnvVar variable = tolvane::env_var(kLogRelayVariable);
  if (!variable.is_set()) return {};
  ::unsetenv(kLogRelayVariable);
  int fd = -1;
  const char* end = variable.value.data() + variable.value.size();
  if (std::from_chars(variable.value.data(), end, fd).ptr != end || fd < 3) return {};
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) return {};
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return {};
  return tolvane::UniqueFd(fd);
}

bool SendLogLine(int relay, std::string_view message) {
  return ::send(relay, message.data(), message.size(), MSG_NOSIGNAL) == ssize_t(message.size());
}

}  // namespace halvorn
