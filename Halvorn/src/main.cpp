// Halvorn: shows an HTML page as a notification dialog and writes the page's answer, or "TIMEOUT", into
// a file. With "spawn" it relaunches itself as the active session's user and waits for that copy.
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/fd.h"
#include "src/app.h"
#include "src/dialog.h"
#include "src/log_relay.h"
#include "src/relaunch_system.h"
#include "src/write_log.h"

int main(int argc, char** argv) {
  tolvane::ensure_standard_descriptors();
  std::vector<std::string> args(argv, argv + argc);
  // The copy that the relaunch started writes its lines through the relaunching copy, which owns the log.
  const tolvane::UniqueFd relay = halvorn::TakeLogRelay();
  halvorn::LogWriter log = halvorn::WriteLog;
  if (relay) log = [fd = relay.get()](std::string_view line) { return halvorn::SendLogLine(fd, line); };
  halvorn::AppServices services;
  services.log = log;
  services.make_dialog = [&log] { return std::make_unique<halvorn::CHalvornDlg>(log); };
  services.spawn_in_active_session = [&args, &log] {
    halvorn::PlatformRelaunchSystem system(args);
    return halvorn::SpawnInActiveSession(system, log);
  };
  halvorn::CHalvornApp app(std::move(services));
  const int code = app.InitInstance(args);
  // The web view's helper processes and GTK need no orderly shutdown: the output and the log are closed.
  std::fflush(nullptr);
  _exit(code);
}
