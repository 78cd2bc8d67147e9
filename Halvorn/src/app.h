#pragma once
// The application: the command line, the choice between the dialog and the relaunch, the output file and
// the exit code.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/relaunch.h"

namespace halvorn {

// The notification dialog as the application drives it (CHalvornDlg in the program).
class NotificationDialog {
 public:
  virtual ~NotificationDialog() = default;
  virtual void SetTimeoutMs(std::int32_t milliseconds) = 0;
  virtual void SetHtmlFile(std::string path) = 0;
  // Shows the page until it calls Complete or the timeout passes. With `quit_pending` the run ends
  // before the dialog is shown and before its timer can fire. False when the dialog could not be shown.
  virtual bool DoModal(bool quit_pending) = 0;
  // The page's answer, or "TIMEOUT".
  virtual std::string Result() const = 0;
};

struct AppServices {
  std::function<std::unique_ptr<NotificationDialog>()> make_dialog;
  // The relaunch; its result is ignored.
  std::function<bool()> spawn_in_active_session;
  LogWriter log;
};

class CHalvornApp {
 public:
  explicit CHalvornApp(AppServices services) : services_(std::move(services)) {}

  // Runs the program with its argument list (the program path first) and returns the exit code.
  int InitInstance(const std::vector<std::string>& args);

  std::string m_htmlPath;
  std::string m_outputPath;
  std::int32_t m_timeoutSeconds = 0;

 private:
  int RunDialog();
  AppServices services_;
};

}  // namespace halvorn
