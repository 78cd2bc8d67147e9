#pragma once
// The event log: an error event goes to journald's native socket as one datagram (MESSAGE, PRIORITY=3,
// SYSLOG_IDENTIFIER = the source, TOLVANE_EVENT_ID), or, when journald is absent, as a syslog datagram
// to /dev/log. Write failures are returned.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::win {

class EventSource {
 public:
  // `journal` and `syslog` name the sockets; the defaults are the system's.
  static Result<EventSource> open(std::string name, std::string journal = "/run/systemd/journal/socket",
                                  std::string syslog = "/dev/log");
  EventSource(EventSource&& other) noexcept = default;
  EventSource& operator=(EventSource&&) = delete;

  Status report_error(std::uint32_t event_id, std::string_view text) const;

 private:
  EventSource(std::string name, std::string journal, std::string syslog, UniqueFd fd)
      : name_(std::move(name)),
        journal_(std::move(journal)),
        syslog_(std::move(syslog)),
        fd_(std::move(fd)) {}
  std::string name_, journal_, syslog_;
  UniqueFd fd_;
};

}  // namespace tolvane::win
