// fake-agent: serves the agent.v1 service on the tray program's pipe from a JSON script file.
//   fake-agent [--pipe NAME | --socket PATH] [--script FILE]
// The pipe name defaults to TOLVANE_UI_PIPE, then to the tray program's default name; it maps onto a
// Unix socket under the platform root. Runs until SIGINT or SIGTERM.

#include <csignal>
#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

#include <pthread.h>

#include "base/env.h"
#include "fake-agent/script_file.h"
#include "windows/platform_root.h"

namespace {

constexpr const char* kDefaultPipe = R"(\\.\pipe\Velmora\tolvane-ui)";

int usage() {
  std::cerr << "usage: fake-agent [--pipe NAME | --socket PATH] [--script FILE]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolvane;
  std::filesystem::path socket;
  std::string script_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--pipe") {
      socket = win::pipe_path(argv[++i]);
    } else if (arg == "--socket") {
      socket = argv[++i];
    } else if (arg == "--script") {
      script_path = argv[++i];
    } else {
      return usage();
    }
  }
  if (socket.empty()) socket = win::pipe_path(env_var("TOLVANE_UI_PIPE").text().value_or(kDefaultPipe));

  nlohmann::json doc = nlohmann::json::object();
  if (!script_path.empty()) {
    std::ifstream in(script_path);
    if (!in) {
      std::cerr << "fake-agent: cannot read " << script_path << "\n";
      return 1;
    }
    doc = nlohmann::json::parse(in, nullptr, false);
    if (doc.is_discarded()) {
      std::cerr << "fake-agent: " << script_path << " is not JSON\n";
      return 1;
    }
  }
  auto script = fake_agent::parse_script_file(doc, static_cast<int64_t>(std::time(nullptr)));
  if (!script) {
    std::cerr << "fake-agent: " << script.error().chain() << "\n";
    return 1;
  }

  // Signals are taken by sigwait below; grpc's threads must not receive them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  fake_agent::FakeAgent agent;
  fake_agent::ScriptedAgent scripted(agent, std::move(*script), std::cout);
  if (auto started = agent.start(socket); !started) {
    std::cerr << "fake-agent: " << started.error().chain() << "\n";
    return 1;
  }
  std::cout << "fake-agent listening on " << socket.string() << std::endl;
  int signal = 0;
  sigwait(&signals, &signal);
  agent.stop();
  std::cout << "fake-agent stopped" << std::endl;
  return 0;
}
