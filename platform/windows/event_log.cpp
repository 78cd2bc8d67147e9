/*
 * Sends each error report as one datagram through an unconnected Unix socket that the source owns.
 * The target is chosen anew for every report: the journal socket if its path exists then,
 * otherwise syslog. Opening a source therefore needs neither daemon running.
 */
#include "windows/event_log.h"

#include <cerrno>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tolvane::win {

namespace {

Status send_to(int fd, const std::string& path, std::string_view data) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, since one byte must remain for the terminating NUL that the zeroed
  // addr supplies.
  if (path.size() >= sizeof addr.sun_path)
    return fail(Error(ErrorKind::InvalidInput, "socket path too long"));
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (::sendto(fd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr) <
      0)
    return fail(Error::from_errno(errno, "send to " + path));
  return {};
}

// KEY\n<64-bit little-endian length><value>\n: safe for values with line breaks.
void binary_field(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  out += '\n';
  // Shifting writes the lowest byte first whatever the host's byte order: length 5 becomes 05 and
  // seven zero bytes.
  std::uint64_t n = value.size();
  for (int i = 0; i < 8; ++i)
    out += char((n >> (8 * i)) & 0xff);
  out += value;
  out += '\n';
}

}  // namespace

Result<EventSource> EventSource::open(std::string name, std::string journal, std::string syslog) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(Error::from_errno(errno, "socket"));
  return EventSource(std::move(name), std::move(journal), std::move(syslog), std::move(fd));
}

Status EventSource::report_error(std::uint32_t event_id, std::string_view text) const {
  if (::access(journal_.c_str(), F_OK) == 0) {
    std::string msg;
    binary_field(msg, "MESSAGE", text);
    msg += "PRIORITY=3\nSYSLOG_IDENTIFIER=" + name_ + "\nTOLVANE_EVENT_ID=" + std::to_string(event_id) + "\n";
    return send_to(fd_.get(), journal_, msg);
  }
  // user facility (1), error severity (3)
  std::string line = "<11>" + name_ + ": " + std::string(text);
  // The prefix is facility times 8 plus severity: 1 * 8 + 3 = 11.
  return send_to(fd_.get(), syslog_, line);
}

}  // namespace tolvane::win
