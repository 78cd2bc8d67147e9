// The tray program's entry: the runtime, the version switch, otherwise the start-up sequence.

#include <csignal>
#include <memory>

#include "runtime/runtime.h"
#include "src/lib.h"

int main(int argc, char** argv) {
  // A closed standard output must not end the program when a record is written to it.
  std::signal(SIGPIPE, SIG_IGN);
  std::shared_ptr<tolvane::rt::Runtime> runtime;
  try {
    runtime = tolvane::rt::Runtime::create({.name = "tolvane-ui", .time = nullptr, .random = nullptr});
  } catch (...) {
    tolvane::lib::fatal("Failed building the Runtime");
  }
  if (tolvane::lib::is_version_switch(argc, argv)) tolvane::lib::print_version();
  return tolvane::lib::run(runtime);
}
