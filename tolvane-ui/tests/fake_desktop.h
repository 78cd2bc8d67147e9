/*
 * Keeps a desktop's state in public fields and lends one Journal and one Failures by reference to
 * the window and the trays, so that a single list orders the calls of all of them. Operations that
 * can fail ask Failures first and return before they change or record anything, which means the
 * journal holds only calls that got through. A test sets fields and failures, runs the code and
 * then reads the journal, or waits on it when tasks run on other threads. Windows and trays must
 * not be used after their desktop is gone, because the journal and failures they refer to go with
 * it.
 */
#pragma once
// A Desktop without a display for the tray shell's tests: monitors, pointer, work area, windows and tray
// icons are plain values the test sets; every window and tray call is recorded; any operation can be made
// to fail by name; tasks run on the runtime, main-thread jobs run at once on the calling thread.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/helpers/desktop.h"

namespace tolvane::test {

// Operations fail with Error(Other, <text>) while `failures` names them.
struct Failures {
  std::mutex mutex;
  std::map<std::string, std::string> texts;

  // A failure stays in force for every later call until clear(), and setting the same operation
  // again replaces its text. Names are not checked: one that no operation asks for has no effect.
  void set(const std::string& op, std::string text = "boom") {
    std::lock_guard lock(mutex);
    texts[op] = std::move(text);
  }
  void clear() {
    std::lock_guard lock(mutex);
    texts.clear();
  }
  // Called at the start of each operation that can fail. The error is built under the lock, so it
  // holds its own text even if the test clears the table right after.
  std::optional<Error> of(const std::string& op) {
    std::lock_guard lock(mutex);
    auto it = texts.find(op);
    if (it == texts.end()) return std::nullopt;
    return Error(ErrorKind::Other, it->second);
  }
};

// What happened, in order, across every fake object of one desktop.
struct Journal {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> entries;

  void add(std::string entry) {
    {
      std::lock_guard lock(mutex);
      entries.push_back(std::move(entry));
    }
    // Notifies after the lock is released, so a woken waiter doesn't at once block on the mutex
    // again.
    changed.notify_all();
  }
  // Returns a copy, which callers may filter or walk while other threads go on adding.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return entries;
  }
  void clear() {
    std::lock_guard lock(mutex);
    entries.clear();
  }
  // Compares whole entries: "set_position" does not count "set_position 1540,760".
  size_t count(const std::string& entry) {
    std::lock_guard lock(mutex);
    return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry));
  }
  // Returns true once the entry has been recorded `times` times, and false if the limit passes
  // first. Entries made before the call count too, so a fast task can't be missed. clear() resets
  // the count, so call it before starting the work and not while waiting.
  bool wait_for(const std::string& entry, size_t times = 1,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] {
      return static_cast<size_t>(std::count(entries.begin(), entries.end(), entry)) >= times;
    });
  }
};

class FakeWindow final : public helpers::DesktopWindow {
 public:
  FakeWindow(Journal& journal, Failures& failures) : journal_(journal), failures_(failures) {}

  Result<bool> is_visible() override {
    if (auto e = failures_.of("is_visible")) return fail(*e);
    std::lock_guard lock(mutex_);
    return visible;
  }
  Result<bool> is_minimized() override {
    if (auto e = failures_.of("is_minimized")) return fail(*e);
    std::lock_guard lock(mutex_);
    return minimized;
  }
  Status show() override {
    return act("show", [this] { visible = true; });
  }
  Status hide() override {
    return act("hide", [this] { visible = false; });
  }
  Status set_focus() override {
    return act("set_focus", [] {});
  }
  Status unminimize() override {
    return act("unminimize", [this] { minimized = false; });
  }
  // The journal entry contains the coordinates, so the plain operation name is passed separately;
  // otherwise failures.set("set_position") would never match. The position is recorded but not
  // stored.
  Status set_position(int32_t x, int32_t y) override {
    return act(
        fmt::format("set_position {},{}", x, y), [] {}, "set_position");
  }
  // Does not touch `outer`: after set_size 500x200 outer_size() still says 400x300. A test in
  // which the new size matters has to set `outer` itself.
  Status set_size(webapp::LogicalSize size) override {
    return act(
        fmt::format("set_size {}x{}", size.width, size.height), [] {}, "set_size");
  }
  Result<webapp::PhysicalSize> outer_size() override {
    if (auto e = failures_.of("outer_size")) return fail(*e);
    std::lock_guard lock(mutex_);
    return outer;
  }
  Result<unsigned long> native_handle() override {
    if (auto e = failures_.of("native_handle")) return fail(*e);
    return 0x1234ul;
  }
  Status add_message_handler(helpers::WindowMessageHandler handler) override {
    if (auto e = failures_.of("add_message_handler")) return fail(*e);
    std::lock_guard lock(mutex_);
    handlers_.push_back(std::move(handler));
    return {};
  }

  // Delivers a registered message to every handler, as the main thread would.
  void deliver(uint32_t message) {
    // Handlers are called on a copy with the mutex released. A handler may therefore call back
    // into this window, even to add another handler, without deadlock; one added that way gets the
    // next message, not this one.
    std::vector<helpers::WindowMessageHandler> handlers;
    {
      std::lock_guard lock(mutex_);
      handlers = handlers_;
    }
    for (auto& h : handlers)
      h(message);
  }

  std::mutex mutex_;
  bool visible = false;
  bool minimized = false;
  webapp::PhysicalSize outer{400, 300};

 private:
  // The shared path of the recorded window calls. An empty `op` means the entry itself is the name
  // to look up in failures.
  template <class F>
  Status act(const std::string& entry, F change, const std::string& op = {}) {
    if (auto e = failures_.of(op.empty() ? entry : op)) return fail(*e);
    {
      std::lock_guard lock(mutex_);
      change();
    }
    // Recorded after the change and outside the lock, so a test woken by wait_for("show") already
    // finds `visible` true.
    journal_.add(entry);
    return {};
  }

  Journal& journal_;
  Failures& failures_;
  std::vector<helpers::WindowMessageHandler> handlers_;
};

class FakeTray final : public helpers::DesktopTray {
 public:
  // Inside the initialiser the inner `spec` is the parameter and the outer one the member.
  FakeTray(Journal& journal, Failures& failures, helpers::TrayIconSpec spec)
      : journal_(journal), failures_(failures), spec(std::move(spec)) {}

  Status set_icon(webapp::RgbaImage image) override {
    if (auto e = failures_.of("set_icon")) return fail(*e);
    // The size is read here because the image is moved from two lines below.
    journal_.add(fmt::format("set_icon {}x{}", image.width, image.height));
    std::lock_guard lock(mutex_);
    icon = std::move(image);
    return {};
  }
  // There are three outcomes: an error, an empty optional as long as the test has set no
  // rectangle, or the rectangle.
  Result<std::optional<webapp::Rect>> rect() override {
    if (auto e = failures_.of("rect")) return fail(*e);
    std::lock_guard lock(mutex_);
    return rectangle;
  }

  std::mutex mutex_;
  std::optional<webapp::Rect> rectangle;
  std::optional<webapp::RgbaImage> icon;

 private:
  Journal& journal_;
  Failures& failures_;

 public:
  helpers::TrayIconSpec spec;
};

class FakeDesktop final : public helpers::Desktop, public std::enable_shared_from_this<FakeDesktop> {
 public:
  // Create desktops through this. clone() calls shared_from_this(), which throws for an object
  // that no shared_ptr owns.
  static std::shared_ptr<FakeDesktop> make() { return std::make_shared<FakeDesktop>(); }

  std::shared_ptr<Desktop> clone() const override {
    // A clone is the same desktop and not a copy, so code that keeps one still writes to the
    // journal the test reads. The cast is needed because clone() is const while the returned
    // interface is not.
    return std::const_pointer_cast<FakeDesktop>(shared_from_this());
  }

  Result<std::optional<webapp::Monitor>> primary_monitor() override {
    if (auto e = failures.of("primary_monitor")) return fail(*e);
    std::lock_guard lock(mutex);
    // Having no primary monitor is a successful empty answer, unlike a failure set by name. A test
    // gets it by clearing `primary` or emptying `monitors`.
    if (!primary || monitors.empty()) return std::optional<webapp::Monitor>{};
    return std::optional<webapp::Monitor>(monitors.front());
  }
  Result<webapp::PhysicalPosition> cursor_position() override {
    if (auto e = failures.of("cursor_position")) return fail(*e);
    std::lock_guard lock(mutex);
    return cursor;
  }
  Result<std::optional<webapp::Monitor>> monitor_from_point(int32_t x, int32_t y) override {
    if (auto e = failures.of("monitor_from_point")) return fail(*e);
    std::lock_guard lock(mutex);
    // Added while the desktop's mutex is held. That can't deadlock, since the journal takes no
    // lock but its own; keep it so.
    journal.add(fmt::format("monitor_from_point {},{}", x, y));
    for (const auto& m : monitors) {
      // Left and top edges belong to a monitor, right and bottom edges don't: with the default
      // 1920 wide monitor x = 1919 is inside and x = 1920 is not. The sums are done in 64 bits so
      // that a monitor near the int32 limit can't overflow. Where monitors overlap, the first in
      // the list wins.
      if (x >= m.x && y >= m.y && int64_t{x} < int64_t{m.x} + m.width && int64_t{y} < int64_t{m.y} + m.height)
        return std::optional<webapp::Monitor>(m);
    }
    return std::optional<webapp::Monitor>{};
  }
  Result<webapp::Rect> work_area() override {
    if (auto e = failures.of("work_area")) return fail(*e);
    std::lock_guard lock(mutex);
    return work;
  }
  Result<bool> tray_host_present() override {
    if (auto e = failures.of("tray_host_present")) return fail(*e);
    std::lock_guard lock(mutex);
    return tray_host;
  }
  std::chrono::milliseconds double_click_time() override { return double_click; }

  std::shared_ptr<helpers::DesktopWindow> window(std::string_view label) override {
    std::lock_guard lock(mutex);
    // The desktop has one window, so other labels get null.
    if (label != helpers::kMainWindow) return nullptr;
    return main;
  }

  Result<std::shared_ptr<helpers::DesktopTray>> build_tray(helpers::TrayIconSpec spec) override {
    if (auto e = failures.of("build_tray")) return fail(*e);
    auto tray = std::make_shared<FakeTray>(journal, failures, std::move(spec));
    // Reads from tray->spec because the parameter was moved into the tray above.
    journal.add(fmt::format("build_tray {} {}x{} {}", tray->spec.id, tray->spec.icon.width,
                            tray->spec.icon.height, tray->spec.tooltip));
    std::lock_guard lock(mutex);
    // A second tray with the same id takes the first one's place in the map without a remove_tray
    // entry. The older tray lives on while someone still holds it.
    trays[tray->spec.id] = tray;
    return std::shared_ptr<helpers::DesktopTray>(tray);
  }
  std::shared_ptr<helpers::DesktopTray> tray_by_id(std::string_view id) override { return fake_tray(id); }
  std::shared_ptr<helpers::DesktopTray> remove_tray_by_id(std::string_view id) override {
    std::lock_guard lock(mutex);
    auto it = trays.find(std::string(id));
    // An unknown id gives null and leaves no journal entry, so the number of remove_tray entries
    // is the number of real removals.
    if (it == trays.end()) return nullptr;
    auto tray = it->second;
    trays.erase(it);
    journal.add("remove_tray " + std::string(id));
    return tray;
  }
  Result<webapp::RgbaImage> decode_image(std::span<const uint8_t> bytes) override {
    return webapp::decode_image(bytes);
  }

  Status run_on_main_thread(std::function<void()> fn) override {
    // The order is failure, drop, gate, job. The desktop's mutex is not held at any of these
    // steps, so the job may call the desktop freely. It has finished by the time this returns
    // success, unless jobs are being dropped.
    if (auto e = failures.of("run_on_main_thread")) return fail(*e);
    if (drop_main_thread_jobs) return {};  // queued, then dropped unrun as by a loop that ended
    if (main_thread_gate) main_thread_gate();
    fn();
    return {};
  }
  rt::JoinHandle<void> spawn(std::function<void()> fn) override {
    // Recorded before the task is started, so "spawn" comes ahead of whatever the task itself
    // records.
    journal.add("spawn");
    auto task = (runtime ? *runtime : rt::Runtime::current()).spawn(std::move(fn));
    std::lock_guard lock(mutex);
    tasks.push_back(task);
    return task;
  }
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    if (auto e = failures.of("emit")) return fail(*e);
    // The payload is written as compact JSON in the order its keys were inserted, so a test can
    // match the entry as one exact string.
    journal.add(fmt::format("emit {} {}", event, payload.dump()));
    return {};
  }
  void once(std::string event, std::function<void()> handler) override {
    std::lock_guard lock(mutex);
    // Handlers are only stored here, and no method of this class runs them; a test that wants the
    // event takes the handler from the list and calls it.
    once_listeners.emplace_back(std::move(event), std::move(handler));
  }
  uint32_t register_window_message(std::string_view name) override {
    journal.add("register_window_message " + std::string(name));
    // Each name gets the same id, so a test passes kTaskbarCreatedId to FakeWindow::deliver() to
    // imitate the message.
    return kTaskbarCreatedId;
  }
  Status allow_read_directory(const std::filesystem::path& dir) override {
    if (auto e = failures.of("allow_read_directory")) return fail(*e);
    journal.add("allow_read_directory " + dir.string());
    return {};
  }
  bool manage_tray_holder(std::shared_ptr<helpers::TrayHolder> h) override {
    std::lock_guard lock(mutex);
    // The first holder stays: a later one is turned down with false and is not kept.
    if (holder) return false;
    holder = std::move(h);
    return true;
  }
  std::shared_ptr<helpers::TrayHolder> tray_holder() override {
    std::lock_guard lock(mutex);
    return holder;
  }

  // Gives tests the concrete type, with its icon, rectangle and spec. tray_by_id() returns the
  // same object through the interface.
  std::shared_ptr<FakeTray> fake_tray(std::string_view id = helpers::kTrayId) {
    std::lock_guard lock(mutex);
    auto it = trays.find(std::string(id));
    return it == trays.end() ? nullptr : it->second;
  }

  static constexpr uint32_t kTaskbarCreatedId = 0xC123;

  std::mutex mutex;
  Journal journal;
  Failures failures;
  // The first monitor is the primary one (while `primary` is true).
  std::vector<webapp::Monitor> monitors{{"one", 0, 0, 1920, 1080, 1.0}};
  bool primary = true;
  webapp::PhysicalPosition cursor{800, 600};
  // The default work area is 40 shorter than the 1080 high monitor. Tests with fixed window
  // positions depend on these numbers.
  webapp::Rect work{0, 0, 1920, 1040};
  bool tray_host = true;
  // Has to stay below `journal` and `failures`: it is built with references to them, and members
  // are destroyed in reverse order.
  std::shared_ptr<FakeWindow> main = std::make_shared<FakeWindow>(journal, failures);
  std::map<std::string, std::shared_ptr<FakeTray>> trays;
  std::shared_ptr<helpers::TrayHolder> holder;
  std::vector<std::pair<std::string, std::function<void()>>> once_listeners;
  // Tasks run on this runtime when set (a test's, on manual time), else on the caller's; each is kept.
  std::shared_ptr<rt::Runtime> runtime;
  std::vector<rt::JoinHandle<void>> tasks;
  std::chrono::milliseconds double_click{0};
  // Atomic because run_on_main_thread reads it without taking the mutex.
  std::atomic<bool> drop_main_thread_jobs{false};
  // Runs before each main-thread job (a test may block in it).
  std::function<void()> main_thread_gate;
};

}  // namespace tolvane::test
