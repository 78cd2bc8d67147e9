#pragma once
// The command tree (the root command runs the service, "version" prints the version), serviceEntry and
// `program`, which the service wrapper starts and stops.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/ctx/context.h"
#include "service/service.h"

namespace watchdog::cmd {

// The version the "version" subcommand prints; "dev" unless the build sets one.
extern const char* const Version;

// Runs the command line (without the program's own name). Returns the exit code the process ends with
// when a command ended it early (parser errors: 1), or 0.
int Execute(const std::vector<std::string>& args);

// The worker's body: builds the resources and runs the loop until `ctx` is cancelled.
using RunLoop = std::function<void(const ContextPtr& ctx)>;
// The loop over the tray-program resource, with the registry reader.
void runWatchdog(const ContextPtr& ctx);

class program : public service::Interface {
 public:
  explicit program(RunLoop loop = runWatchdog) : loop_(std::move(loop)) {}
  // Joins the worker; the watchdog's own program is never destroyed.
  ~program() override;
  tolvane::Status Start(service::Service& s) override;
  tolvane::Status Stop(service::Service& s) override;
  // Waits until the worker has finished its clean-up, at most `limit`; true when it has.
  bool WaitForWorker(std::chrono::milliseconds limit);

 private:
  void run();
  RunLoop loop_;
  std::mutex mutex_;  // guards cancelFunc_ and finished_
  std::condition_variable finished_cv_;
  std::function<void()> cancelFunc_;
  bool started_ = false;
  bool finished_ = false;
  std::thread worker_;
};

// The root command's action. Returns the exit code.
int serviceEntry();
// The same with another implementation in place of `program` (which must outlive the process).
int serviceEntryWith(service::Interface& implementation);

// The program whose worker is waited for at exit (set by serviceEntry).
program* running_program();

}  // namespace watchdog::cmd
