// The tray program's entry: the runtime, the version switch, otherwise the start-up sequence.

#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "base/fd.h"
#include "runtime/runtime.h"
#include "src/lib.h"

int main(int argc, char** argv) {
  tolvane::ensure_standard_descriptors();
  // A closed standard output must not end the program when a record is written to it.
  std::signal(SIGPIPE, SIG_IGN);
  std::shared_ptr<tolvane::rt::Runtime> runtime;
  try {
    runtime = tolvane::rt::Runtime::create({.name = "tolvane-ui", .time = nullptr, .random = nullptr});
  } catch (...) {
    tolvane::lib::fatal("Failed building the Runtime");
  }
  if (tolvane::lib::is_version_switch(argc, argv)) tolvane::lib::print_version();
  int code = tolvane::lib::run(runtime);
  // Tasks and the framework's threads may still run: end without destroying what they use.
  std::fflush(nullptr);
  _exit(code);
}
