#include "src/app.h"

#include <cstdio>

#include "src/output_file.h"
#include "src/timeout.h"

namespace halvorn {

int CHalvornApp::InitInstance(const std::vector<std::string>& args) {
  if (args.size() == 5) {
    if (args[4] != "spawn") return 1;
    services_.log("INFO: Spawning notification process on active session");
    (void)services_.spawn_in_active_session();
    return 0;
  }
  if (args.size() != 4) return 1;
  m_htmlPath = args[1];
  m_outputPath = args[2];
  m_timeoutSeconds = ParseTimeoutSeconds(args[3]);
  return RunDialog();
}

int CHalvornApp::RunDialog() {
  // No timeout: the dialog's run ends before it is shown, the result stays "TIMEOUT", and the exit code
  // says so.
  const bool quit_pending = m_timeoutSeconds == 0;
  services_.log("INFO: Setting up notification dialog");
  std::unique_ptr<NotificationDialog> dialog = services_.make_dialog();
  services_.log("INFO: Setting notification dialog timeout");
  dialog->SetTimeoutMs(TimeoutMilliseconds(m_timeoutSeconds));
  services_.log("INFO: Setting notification dialog HTML file");
  dialog->SetHtmlFile(m_htmlPath);
  services_.log("INFO: Displaying notification dialog");
  const bool shown = dialog->DoModal(quit_pending);
  // Its display or its page could not be opened (the details go to standard error, which a copy
  // started in a session does not have).
  if (!shown) services_.log("ERROR: Unable to display notification dialog");
  const std::string result = dialog->Result();
  services_.log("INFO: Writing dialog return value to output file");
  if (auto written = WriteOutputFile(m_outputPath, result); !written) {
    services_.log("ERROR: Unable to write to output file");
    std::fprintf(stderr, "halvorn: %s\n", written.error().chain().c_str());
  }
  dialog.reset();
  return quit_pending || !shown ? 1 : 0;
}

}  // namespace halvorn
