#pragma once
// A desktop whose default handler for web and mail links records the URL it is started with, set up
// through the XDG variables for the length of the scope.

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "testing/eventually.h"
#include "testing/test_env.h"

namespace tolvane::webapp {

class RecordingDefaultHandler {
 public:
  // Without the system's data folders no other program handles any scheme; WebKit needs them, though
  // (GSettings schemas), and the handler set up here still wins over the system's defaults.
  explicit RecordingDefaultHandler(bool system_data_dirs) {
    const auto data = dir_ / "data";
    const auto config = dir_ / "config";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(config);
    const auto script = dir_ / "record";
    const auto partial = dir_ / "opened.tmp";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << partial.string() << "'\nmv '"
                          << partial.string() << "' '" << opened().string() << "'\n";
    ::chmod(script.c_str(), 0755);
    std::ofstream(data / "applications" / "recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=Recorder\nExec=" << script.string() << " %u\n";
    std::ofstream(config / "mimeapps.list") << "[Default Applications]\n"
                                               "x-scheme-handler/https=recorder.desktop\n"
                                               "x-scheme-handler/http=recorder.desktop\n"
                                               "x-scheme-handler/mailto=recorder.desktop\n";
    env_.set("XDG_DATA_HOME", data.string())
        .set("XDG_CONFIG_HOME", config.string())
        .set("DBUS_SESSION_BUS_ADDRESS", "disabled:");
    if (!system_data_dirs) env_.set("XDG_DATA_DIRS", (dir_ / "none").string());
  }

  std::filesystem::path opened() const { return dir_ / "opened"; }

  // The URL the handler was started with, once it has written it; "" when it has not within the wait.
  std::string wait_for_url() const {
    std::string url;
    (void)test::eventually([&] { return !(url = test::read_file(opened())).empty(); });
    return url;
  }

 private:
  test::TempDir dir_;
  test::ScopedEnv env_;
};

}  // namespace tolvane::webapp
