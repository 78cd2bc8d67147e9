/*
 * Checks the capability that main_window_capability returns for the page in window "main": whom it
 * applies to, which operations it grants and which files may be read. The expected operations and
 * patterns are written out here, so a change to the granted set has to be made in both places. The
 * last test goes further and hands the read scope to webapp::FileScope, with real files in a
 * temporary folder, to see what the patterns admit.
 */
#include "src/bundle/permissions.h"

#include "webapp/scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace tolvane::ui {
namespace {

// Groups "module:operation" names by module, split at the first colon: "tray:set_icon" puts
// "set_icon" under "tray". Without a colon, find gives npos and npos + 1 wraps to 0, so
// "get_demo_mode" would become both module and operation and still show up in a comparison.
std::map<std::string, std::set<std::string>> by_module(const std::vector<std::string>& operations) {
  std::map<std::string, std::set<std::string>> out;
  for (const auto& op : operations) {
    auto colon = op.find(':');
    out[op.substr(0, colon)].insert(op.substr(colon + 1));
  }
  return out;
}

TEST(MainWindowCapabilityTest, GrantsTheLocalPagesOfWindowMainOnlyAndDeniesNothing) {
  auto c = main_window_capability();
  EXPECT_EQ(c.windows, std::vector<std::string>{"main"});
  EXPECT_TRUE(c.local);
  EXPECT_TRUE(c.deny.empty());
  EXPECT_FALSE(c.identifier.empty());
}

TEST(MainWindowCapabilityTest, ResolvesToExactlyTheGrantedOperations) {
  auto c = main_window_capability();
  // The sum of the groups below: 5 app, 4 event, 5 image, 22 menu, 8 path, 1 resources, 11 tray, 4
  // webview, 32 window, 1 fs and 1 shell.
  EXPECT_EQ(c.allow.size(), 94u);
  // The sets built by by_module would swallow a repeated name, so duplicates are looked for here,
  // on the raw list.
  EXPECT_EQ(std::set<std::string>(c.allow.begin(), c.allow.end()).size(), c.allow.size()) << "duplicates";

  const std::map<std::string, std::set<std::string>> expected = {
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
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"}},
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
        "title",
        "hide",
        "show",
        "set_focus",
        "minimize",
        "unminimize",
        "start_dragging"}},
      {"fs", {"read_file"}},
      {"shell", {"open"}},
  };
  // Equality works in both directions: an operation missing from the capability fails, and so does
  // one added to it without an entry above.
  EXPECT_EQ(by_module(c.allow), expected);
}

TEST(MainWindowCapabilityTest, CoversWhatThePageCallsAndNotWhatItMustNot) {
  auto c = main_window_capability();
  const std::set<std::string> allowed(c.allow.begin(), c.allow.end());
  for (const char* used : {"event:listen", "event:emit", "tray:get_by_id", "tray:set_icon",
                           "tray:set_tooltip", "image:from_bytes", "fs:read_file", "window:hide",
                           "window:minimize", "window:start_dragging", "window:internal_toggle_maximize"}) {
    EXPECT_TRUE(allowed.contains(used)) << used;
  }
  // A granted module does not bring its other operations along: "fs:read_file" is in,
  // "fs:read_dir" is out.
  for (const char* refused : {"window:set_size", "window:close", "window:destroy", "window:set_position",
                              "fs:write_file", "fs:read_dir", "shell:execute", "get_demo_mode"}) {
    EXPECT_FALSE(allowed.contains(refused)) << refused;
  }
}

TEST(MainWindowCapabilityTest, ReadScopeAllowsTheTwoIconFoldersInOrder) {
  auto c = main_window_capability();
  // Vectors compare in order, so swapping the two patterns fails the test.
  EXPECT_EQ(c.read_scope.allow, (std::vector<std::string>{"/Library/Application Support/Velmora/icons/**",
                                                          "$RESOURCE/icons/**"}));
  EXPECT_TRUE(c.read_scope.deny.empty());
}

TEST(MainWindowCapabilityTest, ReadScopeAdmitsFilesBelowTheResourceIconsFolderOnly) {
  namespace fs = std::filesystem;
  const fs::path resources = fs::path(::testing::TempDir()) / "capability-resources";
  // A run that broke off may have left the folder behind.
  fs::remove_all(resources);
  fs::create_directories(resources / "icons" / "deep");
  for (const char* name : {"icons/a.png", "icons/deep/b.png", "secret.png"})
    std::ofstream(resources / name) << "x";
  // This sibling begins with the same text as the granted folder; comparing bare prefixes without
  // the separator would let c.png through.
  fs::create_directories(resources / "icons-other");
  std::ofstream(resources / "icons-other" / "c.png") << "x";

  // The second argument takes the place of $RESOURCE in the patterns.
  webapp::FileScope scope(main_window_capability().read_scope, resources);
  EXPECT_TRUE(scope.is_allowed(resources / "icons" / "a.png"));
  EXPECT_TRUE(scope.is_allowed(resources / "icons" / "deep" / "b.png"));
  EXPECT_FALSE(scope.is_allowed(resources / "secret.png"));
  // By its text this path starts inside icons, yet it leads to secret.png, so ".." has to be
  // resolved before matching.
  EXPECT_FALSE(scope.is_allowed(resources / "icons" / ".." / "secret.png"));
  EXPECT_FALSE(scope.is_allowed(resources / "icons-other" / "c.png"));
  EXPECT_FALSE(scope.is_allowed("/etc/passwd"));
  fs::remove_all(resources);
}

}  // namespace
}  // namespace tolvane::ui
