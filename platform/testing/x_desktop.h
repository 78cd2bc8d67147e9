#pragma once
// A desktop for GUI tests: Xvfb on a display it picks itself (-displayfd), trayer as the tray host, Xlib
// to find windows and read their geometry, xdotool as the user's mouse and keyboard. Every process it
// starts is a Child, stopped by its pid.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/handle.h"
#include "testing/child.h"
#include "testing/test_env.h"

struct _XDisplay;

namespace tolvane::test {

// XCloseDisplay, declared here without Xlib's macros.
void close_display(_XDisplay* display);

struct XServerOptions {
  int width = 1280;
  int height = 800;
  // -noreset: root-window properties a client set outlive that client.
  bool keep_properties = false;
  // The server admits only clients that present its cookie (-auth), as under a display manager; env()
  // and display() present it, write_authority() hands it to a user.
  bool auth = false;
  // Xvfb's output; /dev/null when empty.
  std::filesystem::path log;
};

struct Geometry {
  int x = 0;  // on the screen
  int y = 0;
  int width = 0;
  int height = 0;
  bool viewable = false;
};

// "400x300+879+499", "(not shown)" after an unmapped window's.
std::string describe(const Geometry& geometry);
std::string describe(const std::optional<Geometry>& geometry);

class XServer {
 public:
  XServer() = default;
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  // Starts Xvfb and waits (at most 60 s) until it names its display.
  Status start(const XServerOptions& options = {});
  void stop();

  // ":N".
  const std::string& name() const { return name_; }
  int width() const { return width_; }
  int height() const { return height_; }
  // A connection of the test's own, opened at the first call. X errors on it (a window that went away
  // while it was looked at) are ignored: the query then has no answer.
  _XDisplay* display();

  // The environment of a GUI program on this display: PATH, DISPLAY, no session bus, no accessibility
  // bridge, the sanitizers' settings of this run, then `extra` ("NAME=value").
  std::vector<std::string> env(const std::vector<std::string>& extra = {}) const;

  // What a window manager would publish: _NET_WORKAREA on the root window, or none.
  void set_work_area(int x, int y, int width, int height);
  void remove_work_area();

  // With XServerOptions::auth: an authority file holding this display's cookie, as a user's
  // ~/.Xauthority, owned by `uid` and `gid`, mode 0600.
  Status write_authority(const std::filesystem::path& file, uid_t uid, gid_t gid) const;

  // Whether a tray host owns the system tray selection of the screen.
  bool tray_host_present();

  // The windows named `name` and how deep each lies below the root window (1: a top-level window), in
  // the order of the tree: parents before children, siblings from the bottom of the stack to the top.
  std::vector<std::pair<unsigned long, int>> windows_named(std::string_view name);
  // Where a window is on the screen, and whether it is shown; nothing when it is gone.
  std::optional<Geometry> geometry(unsigned long window);

  // Runs xdotool with `args` on this display; an error carries its exit and output.
  Status xdotool(std::vector<std::string> args) const;
  // Moves the pointer to a screen point (waiting until it is there) and clicks `button`.
  Status click(int x, int y, int button = 1) const;
  // Moves the pointer to a screen point and waits until it is there.
  Status move_pointer(int x, int y) const;
  // Moves the pointer to the middle of where() until, after the move, where() still holds it: a tray host
  // may still move an icon it has just docked. where() gives nothing while the thing is not shown. False
  // when the pointer never rests on it within the wait limit.
  bool rest_pointer_on(const std::function<std::optional<Geometry>()>& where) const;

 private:
  // Adds this server's cookie for `display` to the authority file `file`.
  Status add_cookie(const std::filesystem::path& file, const std::string& display) const;

  Child xvfb_;
  std::string name_;
  std::unique_ptr<TempDir> auth_dir_;  // the server's and the test's authority files
  std::string cookie_;                 // hexadecimal
  int width_ = 0;
  int height_ = 0;
  UniqueHandle<_XDisplay, close_display> display_;
};

// trayer on a display, docked at the bottom right as a taskbar's notification area.
class TrayHost {
 public:
  // Starts trayer and waits until it owns the system tray selection. Its output goes to `log`.
  Status start(XServer& x, const std::filesystem::path& log = {});
  void stop() { trayer_.stop(); }
  Child& child() { return trayer_; }

 private:
  Child trayer_;
};

}  // namespace tolvane::test
