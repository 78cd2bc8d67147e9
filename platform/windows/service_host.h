#pragma once
// The service host: whether this process runs as a service, and its status reports.
//
// A process runs as a service when the service manager started it as a unit: its parent is the init
// system (parent pid 1, or the pid TOLVANE_SERVICE_MANAGER_PID names, how tests stand in for the service
// manager) and the manager's unit variables are set (INVOCATION_ID or NOTIFY_SOCKET). An orphan that
// init adopted (`setsid watchdog`) has neither and stays a console program. Status reports
// are sd_notify datagrams ("READY=1", "STOPPING=1", "STATUS=...") sent to the Unix datagram socket
// that NOTIFY_SOCKET names ("@" for the abstract namespace); without NOTIFY_SOCKET they go nowhere.

#include <string_view>

#include "base/error.h"

namespace tolvane::win {

Result<bool> runs_as_service();

// Sends one datagram to NOTIFY_SOCKET; success when the variable is unset.
Status service_notify(std::string_view state);

}  // namespace tolvane::win
