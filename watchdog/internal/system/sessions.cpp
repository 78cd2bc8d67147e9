/*
 * Keeps sessions whose user has no tracked process; a session whose UserID fails stays in, leaving
 * the caller to report the error.
 */
#include "internal/system/system.h"

namespace watchdog::system {

std::vector<SessionPtr> FilterSessions(const std::vector<SessionPtr>& sessions,
                                       const TrackedProcesses& resourcePIDS) {
  std::vector<SessionPtr> out;
  for (const auto& s : sessions) {
    auto user = s->UserID();
    if (!user || resourcePIDS.find(*user) == resourcePIDS.end()) out.push_back(s);
  }
  return out;
}

}  // namespace watchdog::system
