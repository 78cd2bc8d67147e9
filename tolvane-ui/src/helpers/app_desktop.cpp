/*
 * Adapts the framework's handles to the Desktop, DesktopWindow and DesktopTray interfaces.
 * AppDesktop wraps the application handle and hands out AppWindow and AppTray wrappers, each
 * owning the handle it was given; the plain calls pass straight through with their errors
 * untouched. An absent window or tray becomes a null pointer, and framework callbacks are narrowed
 * to the handler types of desktop.h. Tray events come back through a lambda installed by
 * build_tray, which gives the handler a fresh AppDesktop for the length of one call.
 */
#include "src/helpers/app_desktop.h"

namespace tolvane::helpers {
namespace {

// Each lookup makes a new wrapper, so two pointers to the same window differ and must not be
// compared for identity.
class AppWindow final : public DesktopWindow {
 public:
  explicit AppWindow(webapp::Window window) : window_(std::move(window)) {}
  Result<bool> is_visible() override { return window_.is_visible(); }
  Result<bool> is_minimized() override { return window_.is_minimized(); }
  Status show() override { return window_.show(); }
  Status hide() override { return window_.hide(); }
  Status set_focus() override { return window_.set_focus(); }
  Status unminimize() override { return window_.unminimize(); }
  Status set_position(int32_t x, int32_t y) override { return window_.set_position(x, y); }
  Status set_size(webapp::LogicalSize size) override { return window_.set_size(size); }
  Result<webapp::PhysicalSize> outer_size() override { return window_.outer_size(); }
  Result<unsigned long> native_handle() override { return window_.native_handle(); }
  Status add_message_handler(WindowMessageHandler handler) override {
    // Only a failure is passed on, since the interface returns a bare Status.
    TRY(window_.add_message_handler(std::move(handler)));
    return {};
  }

 private:
  webapp::Window window_;
};

class AppTray final : public DesktopTray {
 public:
  explicit AppTray(webapp::TrayIcon tray) : tray_(std::move(tray)) {}
  Status set_icon(webapp::RgbaImage image) override { return tray_.set_icon(std::move(image)); }
  Result<std::optional<webapp::Rect>> rect() override { return tray_.rect(); }

 private:
  webapp::TrayIcon tray_;
};

class AppDesktop final : public Desktop {
 public:
  explicit AppDesktop(webapp::AppHandle app) : app_(std::move(app)) {}

  // The handle is copied, so the clone stays usable after this object is gone.
  std::shared_ptr<Desktop> clone() const override { return std::make_shared<AppDesktop>(app_); }

  Result<std::optional<webapp::Monitor>> primary_monitor() override { return app_.primary_monitor(); }
  Result<webapp::PhysicalPosition> cursor_position() override { return app_.cursor_position(); }
  Result<std::optional<webapp::Monitor>> monitor_from_point(int32_t x, int32_t y) override {
    return app_.monitor_from_point(x, y);
  }
  Result<webapp::Rect> work_area() override { return app_.work_area(); }
  Result<bool> tray_host_present() override { return app_.tray_host_present(); }
  std::chrono::milliseconds double_click_time() override {
    // Once the event loop has ended no click comes any more; GTK's default then.
    return app_.double_click_time().value_or(std::chrono::milliseconds(400));
  }

  std::shared_ptr<DesktopWindow> window(std::string_view label) override {
    auto window = app_.get_window(label);
    if (!window) return nullptr;
    return std::make_shared<AppWindow>(std::move(*window));
  }

  Result<std::shared_ptr<DesktopTray>> build_tray(TrayIconSpec spec) override {
    // Taken out of the spec so that the lambda below can keep its own copy; the spec itself ends
    // with this call.
    auto handler = std::move(spec.on_event);
    // A named builder: GCC 12 with the address sanitizer takes the moved image in a chained temporary
    // for uninitialised.
    webapp::TrayIconBuilder builder(spec.id);
    builder.icon(std::move(spec.icon))
        .tooltip(std::move(spec.tooltip))
        .on_event([handler](const webapp::AppHandle& app, const webapp::TrayEvent& event) {
          // Calling an empty std::function would throw std::bad_function_call, so a spec without a
          // handler gives an icon that ignores its events.
          if (!handler) return;
          // Built from the handle that comes with the event instead of capturing this, because the
          // icon can outlive this AppDesktop. It lives on the stack, so a handler that defers work
          // must take a clone(), as handle_tray_click does.
          AppDesktop desktop(app);
          handler(desktop, event);
        });
    ASSIGN_OR_RETURN(auto tray, builder.build(app_));
    return std::shared_ptr<DesktopTray>(std::make_shared<AppTray>(std::move(tray)));
  }
  std::shared_ptr<DesktopTray> tray_by_id(std::string_view id) override {
    auto tray = app_.tray_by_id(id);
    if (!tray) return nullptr;
    return std::make_shared<AppTray>(std::move(*tray));
  }
  std::shared_ptr<DesktopTray> remove_tray_by_id(std::string_view id) override {
    auto tray = app_.remove_tray_by_id(id);
    if (!tray) return nullptr;
    return std::make_shared<AppTray>(std::move(*tray));
  }
  Result<webapp::RgbaImage> decode_image(std::span<const uint8_t> bytes) override {
    return webapp::decode_image(bytes);
  }

  Status run_on_main_thread(std::function<void()> fn) override {
    return app_.run_on_main_thread(std::move(fn));
  }
  rt::JoinHandle<void> spawn(std::function<void()> fn) override { return app_.spawn(std::move(fn)); }
  Status emit(std::string_view event, const nlohmann::ordered_json& payload) override {
    return app_.emit(event, payload);
  }
  // The event's payload is not passed on. The handler is called unchecked, so it must not be
  // empty.
  void once(std::string event, std::function<void()> handler) override {
    (void)app_.once(std::move(event), [handler = std::move(handler)](const webapp::Event&) { handler(); });
  }
  uint32_t register_window_message(std::string_view name) override {
    return webapp::register_window_message(name);
  }

  Status allow_read_directory(const std::filesystem::path& dir) override {
    auto scope = app_.file_scope();
    // Without the plugin there is no scope to extend; the caller gets an error instead of a null
    // dereference below.
    if (!scope) return fail(ErrorKind::Internal, "the file-read plugin is not registered");
    return scope->allow_directory(dir, true);
  }
  // The state is stored and looked up by its type, so tray_holder must ask for exactly TrayHolder
  // to find what is registered here.
  bool manage_tray_holder(std::shared_ptr<TrayHolder> holder) override {
    return app_.manage<TrayHolder>(std::move(holder));
  }
  std::shared_ptr<TrayHolder> tray_holder() override { return app_.state<TrayHolder>(); }

 private:
  webapp::AppHandle app_;
};

}  // namespace

std::shared_ptr<Desktop> app_desktop(const webapp::AppHandle& app) {
  return std::make_shared<AppDesktop>(app);
}

}  // namespace tolvane::helpers
