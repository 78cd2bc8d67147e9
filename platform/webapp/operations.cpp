// The framework operations that pages reach through invoke ("<module>:<command>"), registered in the
// router's table. They run on the main thread, where page messages arrive; the events module lives in
// the router itself.
#include "webapp/internal.h"
#include "webapp/shell.h"

namespace tolvane::webapp {

namespace {

// The icon is looked up by id on each call, so an id with no icon behind it ends the operation
// with NotFound before anything is set.
Result<TrayIcon> tray_arg(Core& core, const Call& call) {
  ASSIGN_OR_RETURN(auto id, arg<std::string>(call, "id"));
  auto tray = core.handle().tray_by_id(id);
  if (!tray) return fail(ErrorKind::NotFound, "tray icon \"" + id + "\" not found");
  return *tray;
}

// The label comes from the router, not from the page's arguments, so these operations act on the
// window that sent the message.
Result<Window> calling_window(Core& core, const Call& call) {
  auto w = core.handle().get_window(call.window);
  if (!w) return fail(ErrorKind::NotFound, "window \"" + call.window + "\" does not exist");
  return *w;
}

// An operation on the calling window that answers null.
Router::CallFn window_op(Core& core, Status (Window::*method)() const) {
  // `core` is held by reference and must outlive the router's table; `method` is copied, as the
  // parameter is gone once window_op returns.
  return [&core, method](const Call& call) -> Result<Json> {
    ASSIGN_OR_RETURN(Window w, calling_window(core, call));
    TRY((w.*method)());
    return nullptr;
  };
}

}  // namespace

// `scope` and `shell_plugin` are tested once, here, so both must be set before this runs. An
// operation left out is answered with "not found" even where the grants allow it.
void Core::register_operations() {
  Core& core = *this;

  router->add_operation("tray:get_by_id", [&core](const Call& call) -> Result<Json> {
    ASSIGN_OR_RETURN(auto id, arg<std::string>(call, "id"));
    // An unknown id is a null result here, not the error that tray_arg gives.
    if (core.handle().tray_by_id(id)) return id;
    return nullptr;
  });
  router->add_operation("tray:set_icon", [&core](const Call& call) -> Result<Json> {
    ASSIGN_OR_RETURN(TrayIcon tray, tray_arg(core, call));
    std::optional<RgbaImage> image;
    // `args` is const, and indexing a const JSON object by a missing key is undefined, so
    // contains() must come first. A missing or null rid passes an empty optional to set_icon.
    if (call.args.contains("rid") && !call.args["rid"].is_null()) {
      ASSIGN_OR_RETURN(auto rid, arg<uint64_t>(call, "rid"));
      auto held = core.images.get(call.window, rid);
      if (!held) return fail(ErrorKind::NotFound, "image resource not found");
      image = *held;  // the icon keeps a copy: the resource may be closed at once
    }
    TRY(tray.set_icon(std::move(image)));
    return nullptr;
  });
  router->add_operation("tray:set_tooltip", [&core](const Call& call) -> Result<Json> {
    ASSIGN_OR_RETURN(TrayIcon tray, tray_arg(core, call));
    std::optional<std::string> text;
    if (call.args.contains("tooltip") && !call.args["tooltip"].is_null()) {
      ASSIGN_OR_RETURN(text, arg<std::string>(call, "tooltip"));
    }
    TRY(tray.set_tooltip(std::move(text)));
    return nullptr;
  });

  router->add_operation("image:from_bytes", [&core](const Call& call) -> Result<Json> {
    // Each item must be an integer from 0 to 255: [137, 256] is refused with "item 1: number 256
    // is out of range 0 to 255".
    ASSIGN_OR_RETURN(auto bytes, arg<std::vector<uint8_t>>(call, "bytes"));
    ASSIGN_OR_RETURN(auto added, core.images.add(call.window, bytes));
    Json out = Json::object();
    out["rid"] = added.rid;
    out["width"] = added.width;
    out["height"] = added.height;
    return out;
  });
  router->add_operation("resources:close", [&core](const Call& call) -> Result<Json> {
    ASSIGN_OR_RETURN(auto rid, arg<uint64_t>(call, "rid"));
    if (!core.images.close(call.window, rid)) return fail(ErrorKind::NotFound, "resource not found");
    return nullptr;
  });

  router->add_operation("window:hide", window_op(core, &Window::hide));
  router->add_operation("window:minimize", window_op(core, &Window::minimize));
  router->add_operation("window:start_dragging", window_op(core, &Window::start_dragging));
  router->add_operation("window:internal_toggle_maximize", [&core](const Call& call) -> Result<Json> {
    TRY(toggle_maximize(core, call.window));
    return nullptr;
  });

  if (scope) {
    // A read waits on the disk (or on a stalled network folder): never on the GTK thread.
    router->add_operation(
        "fs:read_file",
        [&core](const Call& call) -> Result<Json> {
          // This body runs on a worker and dereferences `core.scope` only then, so the scope must
          // stay in place while reads are pending.
          ASSIGN_OR_RETURN(auto path, arg<std::string>(call, "path"));
          ASSIGN_OR_RETURN(auto bytes, core.scope->read_file(path));
          // The page receives an array of numbers, one for each byte: a file holding "Hi" arrives
          // as [72,105].
          return Json(std::move(bytes));
        },
        CommandThread::Worker);
  }
  if (shell_plugin) {
    router->add_operation("shell:open", [](const Call& call) -> Result<Json> {
      ASSIGN_OR_RETURN(auto url, arg<std::string>(call, "path"));
      // A null "with" counts as absent; any other value is refused before the address is opened.
      if (call.args.contains("with") && !call.args["with"].is_null())
        return fail(ErrorKind::Unsupported, "opening with a chosen program is not supported");
      TRY(open_url(url));
      return nullptr;
    });
  }
}

}  // namespace tolvane::webapp
