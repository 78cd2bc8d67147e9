/*
 * Creates the tray icon, takes it down again and turns clicks on it into showing or hiding the
 * main window. create_tray builds the icon with the built-in image, tries to replace that with the
 * user's custom one and parks the handle in the shared TrayHolder, which unload_tray later
 * empties. A left press does not act at once: handle_tray_click starts a task that waits out the
 * double-click time and calls toggle_main_window only if no double click cancelled it. The token
 * in PendingClicks, guarded by its mutex, links presses to that cancellation.
 */
#include "src/helpers/tray_icon/lifecycle.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd.h"
#include "src/bundle/assets.h"
#include "src/helpers/focus.h"
#include "src/helpers/tray_icon/commands.h"
#include "src/helpers/window_positioner.h"
#include "src/utils/known_paths.h"
#include "tracing/tracing.h"

namespace tolvane::helpers::tray_icon {
namespace {

Result<webapp::RgbaImage> decode_default_image(Desktop& desktop) {
  auto bytes = ui::AssetTable::embedded().lookup_asset(kDefaultImageAsset);
  if (!bytes) return fail(ErrorKind::NotFound, std::string("the built-in tray image is missing"));
  return desktop.decode_image(*bytes);
}

Result<webapp::RgbaImage> custom_image(Desktop& desktop) {
  // The theme is read on each call, so a later tray creation can pick the other file: a dark theme
  // loads notification_dark.png.
  const bool dark = system_is_dark();
  ASSIGN_OR_RETURN(auto folder, utils::tray_icons_dir());
  ASSIGN_OR_RETURN(
      auto bytes,
      read_custom_icon(folder /
                       ("notification_" +
                        std::string(file_word(dark ? TrayIconType::Dark : TrayIconType::Light)) + ".png")));
  return desktop.decode_image(bytes);
}

}  // namespace

Result<webapp::RgbaImage> default_tray_image(Desktop& desktop) {
  // Decoded once, on the first call; that outcome, image or error, is what later calls copy,
  // whatever desktop they pass.
  static const Result<webapp::RgbaImage> image = decode_default_image(desktop);
  return image;
}

Result<std::vector<uint8_t>> read_custom_icon(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO with no writer; the
  // regular-file check below then rejects it.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(Error::from_errno(errno));
  struct stat st {};
  // Asks about the open descriptor, not the path, so type and size belong to the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(ErrorKind::InvalidInput, path.string() + " is not a regular file");
  if (static_cast<uint64_t>(st.st_size) > kMaxCustomIconBytes)
    return fail(ErrorKind::InvalidData,
                path.string() + " is larger than " + std::to_string(kMaxCustomIconBytes) + " bytes");
  std::vector<uint8_t> bytes(static_cast<size_t>(st.st_size));
  size_t filled = 0;
  // A read may return less than asked: for a 10-byte file, 4 bytes and then 6 take two rounds. The
  // buffer is fixed at the size from fstat, so bytes appended later are not read and the size
  // limit holds.
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd.get(), bytes.data() + filled, bytes.size() - filled);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno));
    if (n == 0) break;  // the file shrank meanwhile
    filled += static_cast<size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

Status create_tray(Desktop& desktop) {
  ASSIGN_OR_RETURN(auto image, default_tray_image(desktop));
  TrayIconSpec spec{std::string(kTrayId), std::move(image), kTrayTooltip,
                    [](Desktop& d, const webapp::TrayEvent& event) { handle_tray_click(d, event); }};
  ASSIGN_OR_RETURN(auto tray, desktop.build_tray(std::move(spec)));

  // Applied after the icon exists, so a missing or broken custom file costs only a warning and the
  // built-in image stays.
  auto custom = custom_image(desktop);
  Status applied = custom ? tray->set_icon(std::move(*custom)) : Status(fail(custom.error()));
  if (!applied)
    TLOG_WARN(kSetupHelpersTarget, "Could not apply custom tray icon at startup: {}", applied.error());

  if (auto holder = desktop.tray_holder()) {
    // Declared before the lock so that it is destroyed after it: the old icon is released with the
    // mutex already free.
    std::shared_ptr<DesktopTray> previous;
    std::lock_guard lock(holder->mutex);
    previous = std::exchange(holder->icon, std::move(tray));
  }
  return {};
}

void unload_tray(Desktop& desktop, rt::OneshotSender<Unloaded> done) {
  if (!desktop.remove_tray_by_id(kTrayId))
    TLOG_DEBUG(kLifecycleTarget, "remove_tray_by_id: no tray found \u2014 may have already been unloaded");
  if (auto holder = desktop.tray_holder()) {
    std::shared_ptr<DesktopTray> previous;
    std::lock_guard lock(holder->mutex);
    previous = std::move(holder->icon);
  }
  // Sent last, when the icon is unregistered and the holder's reference dropped, so the receiver
  // can go on to create a new one.
  if (!done.send(Unloaded{}))
    TLOG_WARN(kLifecycleTarget, "Tray unload completion signal dropped \u2014 task was cancelled");
}

PendingClicks& process_pending_clicks() {
  // Never deleted, so click tasks still running at exit do not touch a destroyed mutex.
  static PendingClicks* pending = new PendingClicks();
  return *pending;
}

void handle_tray_click(Desktop& desktop, const webapp::TrayEvent& event) {
  handle_tray_click(desktop, event, process_pending_clicks());
}

void handle_tray_click(Desktop& desktop, const webapp::TrayEvent& event, PendingClicks& pending) {
  using Kind = webapp::TrayEvent::Kind;
  if (event.button != webapp::MouseButton::Left) return;
  if (event.kind == Kind::DoubleClick) {
    // Its two presses came before it: neither is a click.
    std::lock_guard lock(pending.mutex);
    // Cancels the presses still waiting on this token. A fresh token must follow, because a
    // cancelled one would suppress all later single clicks too.
    pending.token.cancel();
    pending.token = rt::CancellationToken();
    return;
  }
  if (event.kind != Kind::Click || event.state != webapp::ButtonState::Pressed) return;
  // Copied under the lock, so the task keeps the token that was current at its press even after a
  // double click installs a new one. The task also gets its own desktop clone, since the reference
  // passed in may end with this call.
  rt::CancellationToken token;
  {
    std::lock_guard lock(pending.mutex);
    token = pending.token;
  }
  (void)desktop.spawn([app = desktop.clone(), token, wait = desktop.double_click_time()] {
    // Cancelled within the double-click time: the press was the first of a double click.
    if (rt::timeout(wait, [&] { token.cancelled(); })) return;
    toggle_main_window(*app);
  });
}

void toggle_main_window(Desktop& desktop) {
  constexpr auto kTarget = kSetupHelpersTarget;
  auto window = desktop.window(kMainWindow);
  if (!window) return;
  auto visible = window->is_visible();
  if (!visible) {
    TLOG_ERROR(kTarget, "Failed to query window visibility \u2014 window may no longer exist: {}",
               visible.error());
    return;
  }
  if (*visible) {
    auto minimized = window->is_minimized();
    // A minimized window can still report itself visible, so it is restored instead of hidden. If
    // the minimized query fails, the window is hidden.
    if (minimized && *minimized) {
      if (auto restored = window->unminimize(); !restored)
        TLOG_DEBUG(kTarget, "Failed to unminimize main window: {}", restored.error());
    } else if (auto hidden = window->hide(); !hidden) {
      TLOG_DEBUG(kTarget, "Failed to hide main window: {}", hidden.error());
    }
    return;
  }
  auto position = window_position(desktop);
  // Unlike in display_reminder, a failed placement does not stop the window from being shown; it
  // then appears wherever it was.
  if (auto placed = window->set_position(round_to_i32(position.x), round_to_i32(position.y)); !placed)
    TLOG_WARN(kTarget, "Failed to set main window position: {}", placed.error());
  if (auto shown = window->show(); !shown)
    TLOG_ERROR(kTarget, "Failed to show main window: {}", shown.error());
  if (auto focused = window->set_focus(); !focused)
    TLOG_ERROR(kTarget, "Failed to focus main window: {}", focused.error());
}

}  // namespace tolvane::helpers::tray_icon
