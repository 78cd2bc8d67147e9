#pragma once
// Processes: a snapshot of the process list (the /proc walk), and a process held open through a pidfd
// for its exit code, its user and termination. The pidfd pins the process: once it has ended, a new
// process that receives the same id is never mistaken for it, and a signal never reaches another
// process. Process ids 0 and above 2^31-1 are refused: on Linux they would address process groups.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "base/error.h"
#include "base/fd.h"

namespace tolvane::win {

// The exit code that means the process still runs.
inline constexpr std::uint32_t kStillActive = 259;

struct ProcessEntry {
  std::uint32_t pid = 0;
  std::uint32_t parent_pid = 0;
  std::string exe_name;  // the executable's file name, without its folder
  // When the process started (clock ticks after boot): with the id it names one process for good.
  std::uint64_t start_time = 0;
};

// The process list is one walk of /proc. A process is listed under its executable's file name only:
// kernel threads, processes that have ended (zombies) and processes whose executable link may not be
// read are not listed. Its `stat` is read before its executable link, so a name read after the process
// ended belongs to whatever took its id, never paired with this process's start time. The name of an
// executable that has been removed is its name before, without the kernel's " (deleted)"; a file
// really named with that ending keeps it.

// All processes in ascending id order. Entries that vanish during the walk are skipped.
Result<std::vector<ProcessEntry>> process_snapshot();

// The processes whose executable file name equals `name` byte for byte, in ascending id order.
Result<std::vector<ProcessEntry>> processes_named(std::string_view name);

// One process by id, read as a walk reads it; NotFound when there is none to list.
Result<ProcessEntry> process_entry(std::uint32_t pid);

class Process {
 public:
  // Opens the process that has this id now. Fails when there is none, or the id is refused.
  static Result<Process> open(std::uint32_t pid);
  // Opens the process an entry describes; NotFound when it has ended, even if its id is in use again.
  static Result<Process> open(const ProcessEntry& entry);

  Process(Process&& other) noexcept = default;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // A child started by launch_as_user that nobody has waited for is reaped once it ends.
  ~Process();

  std::uint32_t pid() const { return pid_; }
  // When the process started (as ProcessEntry::start_time); 0 when it ended before that could be read.
  std::uint64_t start_time() const { return start_time_; }
  // The pidfd; it becomes readable when the process ends.
  int fd() const { return fd_.get(); }
  bool has_ended() const;
  // kStillActive while the process runs. Once it has ended, the code it exited with (128 + the signal's
  // number when a signal ended it). A child started by launch_as_user is reaped here and its code kept;
  // the code of another process can be read only until its parent reaps it, NotFound after that.
  Result<std::uint32_t> exit_code();
  // Blocks until a child started by launch_as_user ends; its exit code as exit_code() gives it.
  Result<std::uint32_t> wait();
  // The effective user of the process; NotFound once it has ended.
  Result<uid_t> user() const;
  // Ends the process at once (SIGKILL through the pidfd); does not wait.
  Status terminate() const;
  // Closes the pidfd, reporting a failed close.
  Status close();

 private:
  friend class ChildLauncher;
  Process(std::uint32_t pid, UniqueFd fd, std::uint64_t start_time, bool own_child)
      : pid_(pid), fd_(std::move(fd)), start_time_(start_time), own_child_(own_child) {}
  void release_child();

  std::uint32_t pid_ = 0;
  UniqueFd fd_;
  std::uint64_t start_time_ = 0;  // 0 when unknown
  bool own_child_ = false;
  std::optional<std::uint32_t> exit_code_;
};

// For launch_as_user: the Process of a child it started and has not reaped (so the id is still its own),
// held through `pidfd`, with the start time read now.
class ChildLauncher {
 public:
  static Process child(std::uint32_t pid, UniqueFd pidfd);
};

// Reaps the children started by launch_as_user whose Process was dropped while they still ran and that
// have ended since. Runs by itself on each launch and process walk; exposed for tests.
void reap_dropped_children();

}  // namespace tolvane::win
