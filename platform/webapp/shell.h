#pragma once
// The shell service: opens a URL with the desktop's default handler for its scheme (GIO), within a scope.
// With the shell plugin on (AppBuilder::shell_plugin), pages reach it as "shell:open", and a script routes
// clicks on external links meant for a new window to it.

#include <string_view>

#include "base/error.h"

namespace tolvane::webapp {

// The shell's default scope: web links ("http://" or "https://" followed by a letter, digit or
// underscore), mail links ("mailto:" and one of those) and telephone links ("tel:" and one of those), with
// at least one more character after that. File paths, file URLs, script URLs and other schemes are out.
bool shell_scope_allows(std::string_view url);

// Opens `url` with the default handler when the scope allows it. A refused URL is a PermissionDenied
// error naming it; a missing handler or a failed start is the launcher's error. Any thread.
Status open_url(std::string_view url);

// The page script, injected at document start with the shell plugin: a left click on a link to another
// origin that targets a new window ("_blank"), or is clicked with Ctrl, Shift or Meta, goes to
// "shell:open" instead of the web view.
const char* shell_link_script();

}  // namespace tolvane::webapp
