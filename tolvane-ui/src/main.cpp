// The tray program's entry: the version switch, otherwise the start-up sequence.

#include <csignal>

#include "src/lib.h"

int main(int argc, char** argv) {
  // A closed standard output must not end the program when a record is written to it.
  std::signal(SIGPIPE, SIG_IGN);
  if (tolvane::lib::is_version_switch(argc, argv)) tolvane::lib::print_version();
  return tolvane::lib::run();
}
