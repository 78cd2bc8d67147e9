#pragma once
// Processes: a snapshot of the process list (the /proc walk), and a process opened by id through a
// pidfd for its exit code, its user and termination. Process ids 0 and above 2^31-1 are refused: on
// Linux they would address process groups.

#include <cstdint>
#include <string>
#include <vector>

#include <sys/types.h>

#include "base/error.h"

namespace tolvane::win {

// The exit code that means the process still runs.
inline constexpr std::uint32_t kStillActive = 259;

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe_name;  // the executable's file name, without its folder
};

// All processes in ascending id order. Entries that vanish during the walk are skipped.
Result<std::vector<ProcessEntry>> process_snapshot();

class Process {
 public:
  // Fails when no process has that id (or the id is refused).
  static Result<Process> open(std::uint32_t pid);
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  std::uint32_t pid() const { return pid_; }
  // kStillActive while it runs; once ended (a zombie), the code it exited with.
  Result<std::uint32_t> exit_code() const;
  // The effective user of the process.
  Result<uid_t> user() const;
  // Ends the process at once (SIGKILL through the pidfd); does not wait.
  Status terminate() const;
  // Closes the pidfd, reporting a failed close.
  Status close();

 private:
  Process(std::uint32_t pid, int fd) : pid_(pid), fd_(fd) {}
  std::uint32_t pid_ = 0;
  int fd_ = -1;
};

}  // namespace tolvane::win
