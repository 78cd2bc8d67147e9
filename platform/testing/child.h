#pragma once
// Child processes of a test: started with the environment, output and descriptors the test gives (every
// signal at its default and none blocked, whatever the test process did), waited for with a bound, and
// ended by their pid (the signal, then SIGKILL) and reaped, at the latest when the Child goes out of
// scope.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvane::test {

struct SpawnOptions {
  // The child's whole environment ("NAME=value"); this process's own when not given.
  std::optional<std::vector<std::string>> env;
  // Standard output is appended to this file (made when missing); /dev/null when empty.
  std::filesystem::path output;
  // Standard error is appended to this file; where standard output goes when empty.
  std::filesystem::path error_output;
  // Descriptors for standard output or error instead of the files (the caller keeps and owns them).
  int stdout_fd = -1;
  int stderr_fd = -1;
  // Descriptors the child keeps under their own numbers (close-on-exec cleared in the child only).
  std::vector<int> keep_fds;
  // Descriptors closed in the child, e.g. 1 for a program started without standard output.
  std::vector<int> close_fds;
};

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Starts `argv` (argv[0] looked up in PATH); a child this object still holds is stopped first.
  Status start(std::vector<std::string> argv, const SpawnOptions& options = {});

  // The child's pid, also after it ended (-1 before a start).
  pid_t pid() const { return pid_; }
  // Whether the child has not ended yet (an ended child is reaped, its status kept for wait()).
  bool running();
  // Waits at most `limit` for the child to end: its exit code; an error when a signal ended it or it
  // still runs at the limit (it keeps running then).
  Result<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Ends the child: `signal`, then SIGKILL when it still runs after `grace`; reaps it. Nothing when it
  // has ended already.
  void stop(int signal = 15, std::chrono::milliseconds grace = std::chrono::seconds(2));

 private:
  // Reaps the child if it has ended; whether it has.
  bool reap();

  pid_t pid_ = -1;
  std::optional<int> status_;  // the wait status, once reaped
};

// Runs `argv` to its end (at most `limit`, then it is stopped): its exit code, or an error when it could
// not start, was ended by a signal or overran.
Result<int> run(std::vector<std::string> argv, SpawnOptions options = {},
                std::chrono::milliseconds limit = std::chrono::seconds(60));

// Runs `argv` to its end, as run(), and returns what it wrote on standard output; an error names how it
// ended otherwise and carries its standard error. `options.stdout_fd` and `stderr_fd` are not used.
Result<std::string> output_of(std::vector<std::string> argv, SpawnOptions options = {},
                              std::chrono::milliseconds limit = std::chrono::seconds(60));

}  // namespace tolvane::test
