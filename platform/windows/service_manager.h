#pragma once
// The service control manager: one entry per installed service in `<root>/services/<name>.service`,
// KEY=VALUE lines (links, non-regular and oversized files are refused, numbers parsed strictly):
//   COMMAND=<command line>            what a start request runs (split by Windows' rules)
//   START_TYPE=auto|demand|disabled   (or 2, 3, 4); a disabled service cannot be started
//   STATE=stopped|start_pending|stop_pending|running|continue_pending|pause_pending|paused (or 1 to 7)
//   PID=<process id>                  0 or absent when there is none
//   START_TIME=<clock ticks>          when that process started; with PID it names one process
// Service names match without regard to ASCII case. A service whose recorded process has ended is
// reported stopped, with process id 0. A start request runs the command, with the start arguments
// appended, as the caller (services run in the system account) with the caller's environment, in "/",
// and records the service as running with the new process's id and start time (the entry is rewritten
// whole: temporary file, then rename). Connecting with full access needs administrative rights (root).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::win {

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr std::uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr std::uint32_t SERVICE_PAUSED = 7;

inline constexpr std::uint32_t SERVICE_AUTO_START = 2;
inline constexpr std::uint32_t SERVICE_DEMAND_START = 3;
inline constexpr std::uint32_t SERVICE_DISABLED = 4;

inline constexpr std::uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr std::uint32_t SC_MANAGER_ALL_ACCESS = 0xF003F;
inline constexpr std::uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr std::uint32_t SERVICE_START = 0x0010;
inline constexpr std::uint32_t SERVICE_ALL_ACCESS = 0xF01FF;

inline constexpr int ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr int ERROR_SERVICE_DISABLED = 1058;
inline constexpr int ERROR_SERVICE_DOES_NOT_EXIST = 1060;

// The part of SERVICE_STATUS_PROCESS that the stand-in keeps, and the start time of the process (which
// with its id names it for good; 0 when there is none).
struct ServiceStatusProcess {
  std::uint32_t current_state = SERVICE_STOPPED;
  std::uint32_t process_id = 0;
  std::uint64_t start_time = 0;
};

class ServiceHandle;

// A connection to the service control manager. Move-only; holds the services folder open.
class ServiceManager {
 public:
  // Fails with "Access is denied." (5) when `access` asks for more than SC_MANAGER_CONNECT and the
  // caller is not root.
  static Result<ServiceManager> connect(std::uint32_t access);
  // Fails with "The specified service does not exist as an installed service." (1060).
  Result<ServiceHandle> open_service(std::string_view name, std::uint32_t access) const;
  Status close();

 private:
  explicit ServiceManager(UniqueFd folder) : folder_(std::move(folder)) {}
  UniqueFd folder_;  // empty: no service is installed
};

class ServiceHandle {
 public:
  Result<ServiceStatusProcess> query_status() const;
  // Fails with ERROR_SERVICE_DISABLED (1058) for a disabled service, ERROR_SERVICE_ALREADY_RUNNING (1056)
  // for one that is not stopped, or the system's error when its command cannot be run.
  Status start(const std::vector<std::string>& args) const;
  Status close();

 private:
  friend class ServiceManager;
  ServiceHandle(UniqueFd folder, std::string file) : folder_(std::move(folder)), file_(std::move(file)) {}
  UniqueFd folder_;
  std::string file_;  // the entry's file name in the folder
};

}  // namespace tolvane::win
