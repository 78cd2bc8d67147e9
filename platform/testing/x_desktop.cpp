/*
 * Runs Xvfb and trayer as child processes, asks the server about windows over an Xlib connection,
 * and acts as the user through short xdotool runs. start() sets the display name and, with auth,
 * the cookie and its files; display(), env() and write_authority() build on these, so they are of
 * use only between start() and stop(). The connection is opened when first needed and then shared
 * by the queries. Tray and pointer waits go through eventually(), since other processes decide
 * when their state changes.
 */
#include "testing/x_desktop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "base/fd.h"
#include "testing/eventually.h"

// Last: Xlib's macros (Status, Bool, None) would clash with the names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#undef Status

namespace tolvane::test {

void close_display(Display* display) {
  XCloseDisplay(display);
}

namespace {

// Windows come and go while a test looks at them (a query about a window destroyed a moment ago fails
// with BadWindow): such errors mean "no answer", not the end of the test.
int ignore_x_error(Display*, XErrorEvent*) {
  // Xlib ignores the returned value. What counts is that its default handler, which ends the
  // process, is not run.
  return 0;
}

// Reads Xvfb's display number from the -displayfd pipe, waiting at most `limit`.
Result<std::string> read_display_number(int fd, std::chrono::milliseconds limit) {
  // A fixed end, so that interrupted polls and single bytes do not each start the limit anew.
  const auto end = std::chrono::steady_clock::now() + limit;
  std::string number;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // With no time left poll is not called, because a negative timeout would make it wait for
    // ever; the 0 then counts as a timeout.
    const int ready = left.count() > 0 ? ::poll(&p, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0)
      return fail(ErrorKind::TimedOut,
                  "Xvfb named no display within " + std::to_string(limit.count()) + " ms");
    char c;
    // One byte at a time up to the newline: "99\n" gives "99". End of file also ends the loop, and
    // with no digit read it means that Xvfb closed the pipe without an answer.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') break;
    number += c;
  }
  if (number.empty()) return fail(ErrorKind::Unavailable, "Xvfb ended without naming a display");
  return number;
}

}  // namespace

std::string describe(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) + "+" +
         std::to_string(g.y) + (g.viewable ? "" : " (not shown)");
}

std::string describe(const std::optional<Geometry>& g) {
  return g ? describe(*g) : "no window";
}

XServer::~XServer() {
  stop();
}

Status XServer::start(const XServerOptions& options) {
  // A second start() begins from a clean state: the old server is stopped and its cookie cleared,
  // as the new one is built by appending.
  stop();
  int fds[2];
  // Both ends close on exec, so that other children do not inherit them; keep_fds below hands the
  // write end to Xvfb alone.
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(Error::from_errno(errno, "pipe2"));
  UniqueFd read_end(fds[0]), write_end(fds[1]);
  std::vector<std::string> argv = {
      "Xvfb",      "-displayfd", std::to_string(write_end.get()),
      "-screen",   "0",          std::to_string(options.width) + "x" + std::to_string(options.height) + "x24",
      "-nolisten", "tcp"};
  if (options.keep_properties) argv.push_back("-noreset");
  if (options.auth) {
    auth_dir_ = std::make_unique<TempDir>();
    unsigned char bytes[16];
    UniqueFd random(::open("/dev/urandom", O_RDONLY | O_CLOEXEC));
    if (!random || ::read(random.get(), bytes, sizeof bytes) != static_cast<ssize_t>(sizeof bytes)) {
      return fail(Error::from_errno(errno, "cannot read /dev/urandom"));
    }
    // Two digits a byte, so 16 bytes become the 32 hexadecimal digits that xauth takes; hex has
    // room for the terminating null.
    for (unsigned char b : bytes) {
      char hex[3];
      std::snprintf(hex, sizeof hex, "%02x", b);
      cookie_ += hex;
    }
    // The server reads every cookie of its file, whatever display an entry names.
    TRY(add_cookie(*auth_dir_ / "server", ":0"));
    argv.insert(argv.end(), {"-auth", (*auth_dir_ / "server").string()});
  }
  SpawnOptions spawn;
  spawn.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  spawn.output = options.log;
  spawn.keep_fds = {write_end.get()};
  TRY(xvfb_.start(std::move(argv), spawn));
  // Our copy of the write end must go before the read: while it is open, the pipe would not reach
  // end of file if Xvfb died, and the wait would run to its full limit.
  write_end.reset();
  auto number = read_display_number(read_end.get(), std::chrono::seconds(60));
  if (!number) {
    xvfb_.stop();
    return fail(number.error());
  }
  name_ = ":" + *number;
  width_ = options.width;
  height_ = options.height;
  // The clients' file can be written only now, as its entry is looked up by the display's name,
  // which Xvfb has just chosen.
  if (auth_dir_) TRY(add_cookie(*auth_dir_ / "client", name_));
  return {};
}

Status XServer::add_cookie(const std::filesystem::path& file, const std::string& display) const {
  SpawnOptions options;
  options.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  TRY_CONTEXT("xauth: ",
              output_of({"xauth", "-q", "-f", file.string(), "add", display, "MIT-MAGIC-COOKIE-1", cookie_},
                        options));
  return {};
}

Status XServer::write_authority(const std::filesystem::path& file, uid_t uid, gid_t gid) const {
  // The cookie is empty unless start() ran with auth, so there would be nothing to put in the
  // file.
  if (cookie_.empty()) return fail(ErrorKind::InvalidInput, "the server takes every client: no cookie");
  TRY(add_cookie(file, name_));
  if (::chown(file.c_str(), uid, gid) != 0) return fail(Error::from_errno(errno, "chown " + file.string()));
  if (::chmod(file.c_str(), 0600) != 0) return fail(Error::from_errno(errno, "chmod " + file.string()));
  return {};
}

// The connection is closed first: XCloseDisplay still talks to the server, and Xlib ends the
// process when that connection is broken. The cleared name makes display() return null until the
// next start().
void XServer::stop() {
  display_.reset();
  xvfb_.stop();
  name_.clear();
  auth_dir_.reset();
  cookie_.clear();
}

Display* XServer::display() {
  if (!display_ && !name_.empty()) {
    // The handler is set for the whole process, not for this connection alone.
    XSetErrorHandler(ignore_x_error);
    if (auth_dir_) {
      // Strings rather than literals, because XSetAuthorization takes pointers to non-const
      // characters.
      std::string name = "MIT-MAGIC-COOKIE-1";
      std::string bytes;
      // Back from hexadecimal to raw bytes, two digits at a time: "1f" becomes the byte 31.
      for (size_t i = 0; i + 1 < cookie_.size(); i += 2)
        bytes += static_cast<char>(std::stoi(cookie_.substr(i, 2), nullptr, 16));
      XSetAuthorization(name.data(), static_cast<int>(name.size()), bytes.data(),
                        static_cast<int>(bytes.size()));
      display_.reset(XOpenDisplay(name_.c_str()));
      XSetAuthorization(nullptr, 0, nullptr, 0);  // other connections of the process use their own again
    } else {
      display_.reset(XOpenDisplay(name_.c_str()));
    }
  }
  return display_.get();
}

// A complete environment, not additions to the test's own: a variable that is not listed here does
// not reach the child.
std::vector<std::string> XServer::env(const std::vector<std::string>& extra) const {
  std::vector<std::string> vars = {"PATH=/usr/bin:/bin", "DISPLAY=" + name_,
                                   "DBUS_SESSION_BUS_ADDRESS=disabled:", "NO_AT_BRIDGE=1"};
  if (auth_dir_) vars.push_back("XAUTHORITY=" + (*auth_dir_ / "client").string());
  // A sanitized build's children report with the run's settings (stacks, suppressions) into their output.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name)) vars.push_back(std::string(name) + "=" + value);
  vars.insert(vars.end(), extra.begin(), extra.end());
  return vars;
}

void XServer::set_work_area(int x, int y, int width, int height) {
  Display* d = display();
  if (!d) return;
  // Xlib takes properties of format 32 as an array of long, even where a long has 64 bits; an int
  // array would be misread.
  long area[4] = {x, y, width, height};
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(area), 4);
  // Waits until the server has the property, so that a program started next finds it.
  XSync(d, False);
}

void XServer::remove_work_area() {
  Display* d = display();
  if (!d) return;
  XDeleteProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False));
  XSync(d, False);
}

bool XServer::tray_host_present() {
  Display* d = display();
  if (!d) return false;
  // A tray host announces itself by owning a selection named after the screen, _NET_SYSTEM_TRAY_S0
  // for screen 0.
  const Atom selection =
      XInternAtom(d, ("_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(d))).c_str(), False);
  return XGetSelectionOwner(d, selection) != 0;
}

std::vector<std::pair<unsigned long, int>> XServer::windows_named(std::string_view name) {
  std::vector<std::pair<unsigned long, int>> found;
  Display* d = display();
  if (!d) return found;
  // A std::function, because the lambda has to call itself by name. It visits a window before its
  // children, which gives the promised order.
  std::function<void(Window, int)> walk = [&](Window w, int depth) {
    char* raw_name = nullptr;
    XFetchName(d, w, &raw_name);
    const UniqueHandle<char, XFree> window_name(raw_name);
    if (window_name && name == window_name.get()) found.emplace_back(w, depth);
    Window root, parent, *raw_children = nullptr;
    unsigned int count = 0;
    const Bool listed = XQueryTree(d, w, &root, &parent, &raw_children, &count);
    const UniqueHandle<Window, XFree> children(raw_children);
    // A window destroyed during the walk cannot be listed; it is passed over and the walk goes on
    // with its siblings.
    if (listed) {
      for (unsigned i = 0; i < count; ++i)
        walk(children.get()[i], depth + 1);
    }
  };
  walk(DefaultRootWindow(d), 0);
  return found;
}

std::optional<Geometry> XServer::geometry(unsigned long window) {
  Display* d = display();
  XWindowAttributes attributes{};
  if (!d || !XGetWindowAttributes(d, window, &attributes)) return std::nullopt;
  Geometry g;
  Window child;
  // The position in the attributes is relative to the parent, which may be a frame or a tray; the
  // translation gives it on the screen.
  if (!XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child)) return std::nullopt;
  g.width = attributes.width;
  g.height = attributes.height;
  // IsViewable also needs every ancestor to be mapped: a mapped window inside an unmapped one does
  // not count as shown.
  g.viewable = attributes.map_state == IsViewable;
  return g;
}

Status XServer::xdotool(std::vector<std::string> args) const {
  args.insert(args.begin(), "xdotool");
  SpawnOptions options;
  options.env = env();
  TRY(output_of(std::move(args), options));
  return {};
}

Status XServer::click(int x, int y, int button) const {
  // One xdotool run does both, and --sync holds the click back until the pointer has arrived.
  return xdotool(
      {"mousemove", "--sync", std::to_string(x), std::to_string(y), "click", std::to_string(button)});
}

Status XServer::move_pointer(int x, int y) const {
  return xdotool({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
}

bool XServer::rest_pointer_on(const std::function<std::optional<Geometry>()>& where) const {
  return static_cast<bool>(eventually([&] {
    const auto before = where();
    // A missing target or a failed move only ends this attempt; eventually() tries again until its
    // limit.
    if (!before) return false;
    const int x = before->x + before->width / 2, y = before->y + before->height / 2;
    if (!move_pointer(x, y)) return false;
    const auto after = where();
    // Tests the old point against the new place, right and bottom edges excluded. An icon at x
    // 100, 20 wide, is aimed at 110; if it has moved to x 120, the point lies outside and the next
    // attempt aims anew.
    return after && after->x <= x && x < after->x + after->width && after->y <= y &&
           y < after->y + after->height;
  }));
}

Status TrayHost::start(XServer& x, const std::filesystem::path& log) {
  SpawnOptions options;
  options.env = x.env();
  options.output = log;
  TRY(trayer_.start({"trayer", "--edge", "bottom", "--align", "right", "--height", "32", "--widthtype",
                     "request", "--SetDockType", "true"},
                    options));
  // The wait also ends when trayer exits, so a failed launch need not use up the limit; the check
  // after it tells the two endings apart.
  if (auto owned = eventually([&] { return x.tray_host_present() || !trayer_.running(); }); !owned) {
    return fail(ErrorKind::TimedOut, "trayer took no system tray selection: " + std::string(owned.message()));
  }
  if (!x.tray_host_present())
    return fail(ErrorKind::Unavailable, "trayer ended before it took the system tray");
  return {};
}

}  // namespace tolvane::test
