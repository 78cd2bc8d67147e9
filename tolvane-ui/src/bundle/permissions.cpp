/*
 * Assembles the permission grant for the page of the main window. Two constant tables hold command
 * names grouped by module: the framework's default sets and the additions this application needs.
 * main_window_capability flattens both into one list of "module:command" strings, then adds the
 * file patterns for reading. The function keeps no state, so each call builds an equal value, and
 * changing what the page may do means editing the tables or the read scope.
 */
#include "src/bundle/permissions.h"

#include <initializer_list>
#include <string>

namespace tolvane::ui {

namespace {

// One module with the commands granted for it, kept apart so that a table names the module once
// and append adds it to each command.
struct ModuleGrant {
  std::string_view module;
  // An initializer_list only refers to its elements. The tables below are namespace-scope
  // constants, so their elements live as long as the program; a grant built in a local variable
  // would lose them with that variable.
  std::initializer_list<std::string_view> commands;
};

// The default set of each framework module, in the framework's module order.
const ModuleGrant kDefaultSets[] = {
    {"app", {"bundle_type", "identifier", "name", "version", "framework_version"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
      "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"available_monitors",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "theme",
      "title"}},
};

// Granted beyond the default sets: what the title bar's buttons, the drag region and the reminder need,
// the shell's default and the file read with its own scope.
const ModuleGrant kExtraGrants[] = {
    {"window", {"hide", "show", "set_focus", "minimize", "unminimize", "start_dragging"}},
    {"fs", {"read_file"}},
    {"shell", {"open"}},
};

// Adds one string per command in table order: module "window" with command "hide" gives
// "window:hide". Nothing is checked for duplicates, so a command listed in both tables would
// appear twice.
void append(std::vector<std::string>& out, const ModuleGrant& grant) {
  for (std::string_view command : grant.commands) {
    out.push_back(std::string(grant.module) + ":" + std::string(command));
  }
}

}  // namespace

webapp::Capability main_window_capability() {
  webapp::Capability capability;
  capability.identifier = std::string(kMainCapabilityId);
  // Has to equal the label that main_window in app_context.cpp gives the window.
  capability.windows = {"main"};
  capability.local = true;
  // Default sets go first and the extras after them, so the list keeps the order of the tables.
  for (const auto& grant : kDefaultSets)
    append(capability.allow, grant);
  for (const auto& grant : kExtraGrants)
    append(capability.allow, grant);
  // The allow list names the command fs:read_file but no paths; these patterns are its separate
  // read scope, limited to two icon directories. Another place to read from needs a pattern here,
  // not another command.
  capability.read_scope.allow = {"/Library/Application Support/Velmora/icons/**", "$RESOURCE/icons/**"};
  return capability;
}

}  // namespace tolvane::ui
