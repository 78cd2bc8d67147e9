#include "src/dialog.h"

#include <cstdio>
#include <filesystem>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "src/layout.h"
#include "src/timeout.h"
#include "src/variant_text.h"
#include "webapp/webview.h"
#include "webapp/x11.h"

namespace halvorn {

namespace webapp = tolvane::webapp;
using tolvane::Error;
using tolvane::ErrorKind;
using tolvane::fail;

namespace {

constexpr const char* kCompleteChannel = "halvornComplete";

// Defines `window.external` in every frame at document start. `Complete(value)` describes the value for
// VariantText (src/variant_text.h), with what it needs of the page's objects taken before any page script
// runs. The description is sent once the calling script has run to its end, so the last of several calls
// in one go wins.
constexpr const char* kExternalScript = R"JS(
(() => {
  const channel = window.webkit.messageHandlers.halvornComplete;
  const apply = Reflect.apply;
  const objectToString = Object.prototype.toString;
  const getTime = Date.prototype.getTime;
  const isFinite = Number.isFinite;
  const toWellFormed = String.prototype.toWellFormed;
  const StringOf = String;
  // A lone surrogate has no character; as U+FFFD it stops the output file's write like any character
  // above U+00FF.
  const text = (s) => (toWellFormed ? apply(toWellFormed, s, []) : s);
  const describe = (value) => {
    switch (typeof value) {
      case 'string': return ['string', text(value)];
      case 'undefined': return ['empty'];
      case 'boolean': return ['boolean', value];
      case 'number': return isFinite(value) ? ['number', value] : ['text', StringOf(value)];
      default:
        if (value === null) return ['null'];
        try {
          if (apply(objectToString, value, []) === '[object Date]') {
            const time = apply(getTime, value, []);
            return isFinite(time) ? ['date', time] : ['null'];
          }
          return ['text', text(StringOf(value))];
        } catch (e) {
          return ['null'];
        }
    }
  };
  let pending = null;
  const external = Object.freeze({
    Complete(value) {
      const first = pending === null;
      pending = describe(value);
      if (first) {
        queueMicrotask(() => {
          const answer = pending;
          pending = null;
          channel.postMessage(answer);
        });
      }
    },
  });
  Object.defineProperty(window, 'external', { value: external, writable: false, configurable: false });
})();
)JS";

// The body's size attributes, read once the page has loaded.
constexpr const char* kReadSizeScript = R"JS(
(() => {
  const body = document.body;
  return body ? [body.getAttribute('width'), body.getAttribute('height')] : null;
})()
)JS";

std::optional<std::string> string_at(const nlohmann::json& array, size_t i) {
  if (!array.is_array() || array.size() <= i || !array[i].is_string()) return std::nullopt;
  return array[i].get<std::string>();
}

}  // namespace

tolvane::Result<PageAddress> PageAddressOf(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
  if (ec) return fail(Error(ErrorKind::Io, "absolute path of " + path + ": " + ec.message()));
  const std::string& bytes = absolute.native();
  if (!tolvane::is_valid_utf8(bytes)) {
    tolvane::UniqueFd fd(::open(bytes.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // A page that cannot be opened fails to load from its file address like any missing page.
    if (fd) {
      std::string uri = fmt::format("file:///proc/{}/fd/{}", ::getpid(), fd.get());
      return PageAddress{std::move(uri), std::move(fd)};
    }
  }
  ASSIGN_OR_RETURN(std::string uri, webapp::file_uri(absolute));
  return PageAddress{std::move(uri), {}};
}

// Shared with the callbacks of the window and the page, which may come after the dialog has ended.
struct CHalvornDlg::Native {
  std::unique_ptr<webapp::WebViewWindow> window;
  tolvane::UniqueFd page;  // the page's descriptor, when the web view reaches it through one
  webapp::TimerId timer = 0;
  bool ended = false;
  Size size = kDefaultDialogSize;  // physical pixels
};

CHalvornDlg::CHalvornDlg(LogWriter log) : log_(std::move(log)) {}
CHalvornDlg::~CHalvornDlg() = default;

bool CHalvornDlg::DoModal(bool quit_pending) {
  if (quit_pending) return true;
  if (auto st = OnInitDialog(); !st) {
    std::fprintf(stderr, "halvorn: %s\n", st.error().chain().c_str());
    native_.reset();
    return false;
  }
  webapp::run_main_loop();
  native_->ended = true;
  if (native_->timer) webapp::cancel_timer(native_->timer);
  native_->window.reset();
  return true;
}

tolvane::Status CHalvornDlg::OnInitDialog() {
  TRY(webapp::init_gtk());
  ASSIGN_OR_RETURN(PageAddress page, PageAddressOf(m_htmlFile));
  native_ = std::make_shared<Native>();
  native_->page = std::move(page.held);
  std::weak_ptr<Native> alive = native_;

  webapp::WebViewOptions options;
  options.document_start_scripts.push_back(kExternalScript);
  options.scripts_in_all_frames = true;
  options.message_handlers[kCompleteChannel] = [this, alive](const std::string& json) {
    if (alive.expired()) return;
    Complete(VariantText(nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false)));
  };
  options.on_load_finished = [this, alive](std::string_view) {
    if (!alive.expired()) OnDocumentComplete();
  };
  // Neither the window manager's close nor a key ends the dialog: only the page's answer or the timer.
  options.on_close_request = [] { return true; };
  // The page is dead from here on and only the timer ends the dialog: the log says why.
  options.on_web_process_terminated = [this, alive](std::string_view reason) {
    if (!alive.expired()) log_("ERROR: Web process of the notification page " + std::string(reason));
  };

  webapp::WindowConfig config;
  config.label = "halvorn";
  config.title = "Halvorn";
  config.width = kDefaultDialogSize.width;
  config.height = kDefaultDialogSize.height;
  config.visible = false;
  config.decorations = false;
  config.resizable = false;
  config.always_on_top = true;
  config.skip_taskbar = true;
  // Nothing of a notification is kept on disk, and the copy started for a session user needs no writable
  // folder of its own.
  config.incognito = true;
  ASSIGN_OR_RETURN(native_->window, webapp::WebViewWindow::create(config, std::move(options)));

  // Placed before it is first shown, so the window never appears elsewhere.
  Place();
  native_->window->load_uri(page.uri);
  native_->timer = webapp::add_timer(std::chrono::milliseconds(TimerPeriodMs(m_timeoutMs)), [this, alive] {
    if (alive.expired()) return;
    alive.lock()->timer = 0;
    OnTimer();
  });
  native_->window->show();
  return {};
}

void CHalvornDlg::Place() {
  Native& n = *native_;
  // The primary screen is the monitor that holds the point 0, 0.
  GdkMonitor* monitor = gdk_display_get_monitor_at_point(gdk_display_get_default(), 0, 0);
  GdkRectangle r{};
  gdk_monitor_get_geometry(monitor, &r);
  const int scale = gdk_monitor_get_scale_factor(monitor);
  const Area whole{r.x * scale, r.y * scale, (r.x + r.width) * scale, (r.y + r.height) * scale};
  std::optional<Area> published;
  if (auto w = webapp::work_area())
    published = Area{w->x, w->y, w->x + std::int32_t(w->width), w->y + std::int32_t(w->height)};
  const Placement p = ScaledPlacement(MonitorWorkArea(whole, published), n.size, scale);
  (void)n.window->resize({double(p.size.width), double(p.size.height)});
  n.window->move(p.corner.x * scale, p.corner.y * scale);
}

void CHalvornDlg::OnDocumentComplete() {
  if (native_->ended) return;
  std::weak_ptr<Native> alive = native_;
  native_->window->evaluate(kReadSizeScript, [this, alive](tolvane::Result<std::string> json) {
    auto n = alive.lock();
    if (!n || n->ended) return;
    nlohmann::json attributes;
    if (json) attributes = nlohmann::json::parse(*json, nullptr, /*allow_exceptions=*/false);
    n->size = PageSize(string_at(attributes, 0), string_at(attributes, 1), n->size);
    Place();
  });
}

void CHalvornDlg::Complete(std::string text) {
  // The first of the page's answer and the timer ends the dialog; nothing changes the result after it.
  if (native_->ended) return;
  if (native_->timer) {
    webapp::cancel_timer(native_->timer);
    native_->timer = 0;
  }
  // A text stops at its first zero character, as the platform's text formatting does.
  text.resize(std::char_traits<char>::length(text.c_str()));
  m_result = std::move(text);
  EndDialog();
}

void CHalvornDlg::OnTimer() {
  if (native_->ended) return;
  m_result = "TIMEOUT";
  EndDialog();
}

void CHalvornDlg::EndDialog() {
  native_->ended = true;
  webapp::quit_main_loop();
}

}  // namespace halvorn
