#pragma once
// The notification dialog: the page named on the command line in a web view, in a borderless window that
// stays above the others and has no taskbar entry, in the bottom-right corner of the primary screen's
// work area, at the size the page asks for. The page hands back its answer through
// `window.external.Complete(value)`; without an answer the timer ends the dialog with "TIMEOUT".

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/fd.h"
#include "src/app.h"

namespace halvorn {

// Where the web view finds the page: the file URI of its path (a relative path is taken from the current
// folder, and every character that a URI may not carry in a path, "#", "%", blanks, ..., is
// percent-encoded). The web view takes no file address whose escapes are not UTF-8, so the page of a path
// that is not UTF-8 is opened here and reached through that descriptor (/proc/<pid>/fd/<n>), which `held`
// keeps open: the page loads, though addresses relative to it are not found.
struct PageAddress {
  std::string uri;
  tolvane::UniqueFd held;
};
tolvane::Result<PageAddress> PageAddressOf(const std::string& path);

class CHalvornDlg : public NotificationDialog {
 public:
  // `log` gets the lines of events the dialog meets on its own (a web process that ended).
  explicit CHalvornDlg(LogWriter log);
  ~CHalvornDlg() override;
  CHalvornDlg(const CHalvornDlg&) = delete;
  CHalvornDlg& operator=(const CHalvornDlg&) = delete;

  void SetTimeoutMs(std::int32_t milliseconds) override { m_timeoutMs = milliseconds; }
  void SetHtmlFile(std::string path) override { m_htmlFile = std::move(path); }
  // Opens the display, shows the page and runs until Complete or the timer ends the dialog. False when
  // the display or the page could not be opened; the result then stays "TIMEOUT".
  bool DoModal(bool quit_pending) override;
  std::string Result() const override { return m_result; }

  std::string m_result = "TIMEOUT";
  std::int32_t m_timeoutMs = 60000;
  std::string m_htmlFile;

  struct Native;  // the window and its web view, the timer

 private:
  tolvane::Status OnInitDialog();
  void OnDocumentComplete();
  void Complete(std::string text);
  void OnTimer();
  void EndDialog();
  void Place();

  LogWriter log_;
  std::shared_ptr<Native> native_;
};

}  // namespace halvorn
