#pragma once
// The command tree (the root command runs the service, "version" prints the version), serviceEntry and
// `program`, which the service wrapper starts and stops.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "internal/ctx/context.h"
#include "runtime/runtime.h"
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
  // The worker runs on `runtime` (the process's default when none is given).
  explicit program(RunLoop loop = runWatchdog, std::shared_ptr<tolvane::rt::Runtime> runtime = nullptr)
      : loop_(std::move(loop)), runtime_(std::move(runtime)) {}
  // Waits for the worker; the watchdog's own program is never destroyed.
  ~program() override;
  tolvane::Status Start(service::Service& s) override;
  tolvane::Status Stop(service::Service& s) override;
  // Waits until the worker has finished its clean-up, at most `limit`; true when it has.
  bool WaitForWorker(std::chrono::milliseconds limit);

 private:
  void run();
  RunLoop loop_;
  std::shared_ptr<tolvane::rt::Runtime> runtime_;
  std::mutex mutex_;  // guards cancelFunc_, which the worker sets and Stop reads
  std::function<void()> cancelFunc_;
  tolvane::rt::JoinHandle<void> worker_;
};

// The root command's action. Returns the exit code.
int serviceEntry();
// The same with another implementation in place of `program` (which must outlive the process).
int serviceEntryWith(service::Interface& implementation);

// The program whose worker is waited for at exit (set by serviceEntry).
program* running_program();

}  // namespace watchdog::cmd
