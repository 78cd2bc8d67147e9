/*
 * Hands a URL to the desktop's default handler after testing how its text begins. open_url asks
 * shell_scope_allows first and calls GIO just for a URL that passes, so the page script need not
 * look at the scheme. The script cancels the click, invokes "shell:open", and logs a refusal that
 * comes back as a rejected promise.
 */
#include "webapp/shell.h"

#include <gio/gio.h>

#include <string>

#include "webapp/glib.h"

namespace tolvane::webapp {

namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// `url` starts with `prefix`, then a word character, then at least one more character.
bool prefixed(std::string_view url, std::string_view prefix) {
  // The size test runs first, so that url[prefix.size()] exists. With "tel:" (4 characters) a URL
  // needs six: "tel:12" passes, "tel:1" is too short.
  return url.size() >= prefix.size() + 2 && url.substr(0, prefix.size()) == prefix &&
         word_char(url[prefix.size()]);
}

}  // namespace

bool shell_scope_allows(std::string_view url) {
  return prefixed(url, "http://") || prefixed(url, "https://") || prefixed(url, "mailto:") ||
         prefixed(url, "tel:");
}

Status open_url(std::string_view url) {
  // A string_view need not end in a NUL; the copy gives the launcher a terminated string.
  const std::string text(url);
  // A NUL or a line break would be cut or split by the launcher; nothing in scope carries one.
  if (!shell_scope_allows(url) || text.find_first_of(std::string("\0\r\n", 3)) != std::string::npos)
    return fail(ErrorKind::PermissionDenied, "the shell may not open \"" + text + "\"");
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(text.c_str(), nullptr, &error))
    return fail(ErrorKind::Unavailable,
                "failed to open \"" + text + "\": " + take_message(error, "unknown error"));
  return {};
}

const char* shell_link_script() {
  return R"JS((function () {
  'use strict';
  if (window.__appShellLinks) return;
  Object.defineProperty(window, '__appShellLinks', { value: true });
  document.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || !window.__app) return;
    var link = e.target instanceof Element ? e.target.closest('a[href]') : null;
    if (!link) return;
    var url;
    try { url = new URL(link.href, location.href); } catch (_) { return; }
    if (url.origin === location.origin) return;
    if (link.target !== '_blank' && !e.ctrlKey && !e.shiftKey && !e.metaKey) return;
    e.preventDefault();
    window.__app.invoke('shell:open', { path: url.href }).catch(function (err) { console.error(err); });
  });
})();
)JS";
}

}  // namespace tolvane::webapp
