/*
 * Downloads the installer over HTTPS into a descriptor the caller has opened, with a size limit,
 * time limits and cancellation. downloadWebView2Installer prepares a Transfer and fetch runs it on
 * curl's multi-socket interface: curl names its sockets and timer through CurlEvents, the loop
 * waits for these or for cancellation, and curl then calls on_header and on_body. Those two record
 * the status, write the file and note why they stopped, and the outcome is worded from that state
 * afterwards.
 */
#include "internal/agent_resources/tolvane_ui/download.h"

#include <cerrno>
#include <mutex>
#include <optional>

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <curl/curl.h>

#include "base/env.h"
#include "base/handle.h"
#include "base/safe_file.h"
#include "runtime/runtime.h"
#include "slog/slog.h"

namespace watchdog::tolvane_ui {

namespace slog = tolvane::slog;

using tolvane::Error;
using tolvane::ErrorKind;

namespace {

void curl_global() {
  // curl's global set-up must come before its other calls and run once, even when several threads
  // download.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Reason phrases for responses that carry none (HTTP/2).
std::string status_text(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    // An unlisted code has no phrase, so the status line is then the number alone.
    default:
      return "";
  }
}

struct Transfer {
  // Borrowed from the caller's UniqueFd; nothing here closes it through this field.
  int fd = -1;
  uint64_t written = 0;
  uint64_t limit = 0;
  long status = 0;          // of the latest response
  std::string status_line;  // "404 Not Found"
  bool in_body = false;     // the final response is a 200 and its body is coming
  bool wrong_status = false;
  bool unbuildable = false;  // the request could not be made from the link
  std::optional<Error> write_error;
};

// curl calls this for each header line of each response, redirects included, so status and
// status_line end up describing the last one. Returning anything but the full size would abort the
// transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") {
    // "HTTP/1.1 404 Not Found\r\n" or "HTTP/2 404\r\n"
    size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n'))
      rest.remove_suffix(1);
    long code = 0;
    size_t i = 0;
    // "404 Not Found" gives 404 and stops with i at 3, so the reason starts at 4. A bare "404"
    // leaves nothing after the digits, and status_text supplies the phrase.
    for (; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i)
      code = code * 10 + (rest[i] - '0');
    t->status = code;
    std::string reason(i < rest.size() ? rest.substr(i + 1) : "");
    if (reason.empty()) reason = status_text(code);
    t->status_line = std::to_string(code) + (reason.empty() ? "" : " " + reason);
  } else if (line == "\r\n" || line == "\n") {
    // The blank line ends a response's headers. After a redirect's headers this stays false, so a
    // failure on the way to the final response is still worded as a failed request.
    t->in_body = t->status == 200;
  }
  return size * count;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t->status >= 300 && t->status < 400) return n;  // a redirect's own body
  // Returning 0 for a non-empty chunk makes curl stop, so an error page never reaches the
  // installer file.
  if (t->status != 200) {
    t->wrong_status = true;
    return 0;
  }
  // Checked before writing, so the file never grows past the limit. With a limit of 100 and 90
  // written, a chunk of 10 is accepted, while one of 11 is refused and the file stays at 90.
  if (t->written + n > t->limit) {
    t->write_error =
        Error(ErrorKind::InvalidData, "installer download exceeds " + std::to_string(t->limit) + " bytes");
    return 0;
  }
  if (auto written = tolvane::write_all(t->fd, std::string_view(data, n)); !written) {
    // Kept here because curl itself would report only a general write error.
    t->write_error = written.error();
    return 0;
  }
  t->written += n;
  return n;
}

// The sockets curl asks to have watched, kept in an epoll set, and the moment its timer is due.
struct CurlEvents {
  int epoll;
  std::optional<tolvane::rt::Instant> timer;

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* self = static_cast<CurlEvents*>(user);
    if (what == CURL_POLL_REMOVE) {
      ::epoll_ctl(self->epoll, EPOLL_CTL_DEL, socket, nullptr);
      return 0;
    }
    epoll_event ev{};
    ev.events = ((what & CURL_POLL_IN) ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) ? EPOLLOUT : 0u);
    ev.data.fd = socket;
    // curl uses the same call for a new socket and for a change of interest. MOD serves the
    // second; ENOENT means that the socket is not in the set yet and has to be added.
    if (::epoll_ctl(self->epoll, EPOLL_CTL_MOD, socket, &ev) != 0 && errno == ENOENT)
      ::epoll_ctl(self->epoll, EPOLL_CTL_ADD, socket, &ev);
    return 0;
  }
  // A negative timeout cancels the timer and zero means due at once. The due moment is stored, not
  // the delay, so a wake-up for a socket does not push the timer back.
  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<CurlEvents*>(user);
    if (timeout_ms < 0) {
      self->timer.reset();
    } else {
      self->timer = tolvane::rt::Runtime::current().time().now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }
};

// Sends the request and streams the final response's body into t.fd. The returned error is the cause
// only; the caller words it by the phase it failed in.
tolvane::Status fetch(const ContextPtr& ctx, const WebviewOptions& options, Transfer& t) {
  curl_global();
  // curl tells which of its sockets to watch, and when its timer is due; the wait watches the sockets
  // through one epoll descriptor, together with the cancellation. Both outlive the multi handle, whose
  // clean-up still reports sockets it closes.
  tolvane::UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll) return tolvane::fail(Error::from_errno(errno, "epoll_create1"));
  CurlEvents events{epoll.get(), std::nullopt};
  // Set while the link is parsed and the handles are made, so that a failure there is worded as a
  // request that could not be formatted.
  t.unbuildable = true;
  // Declared before the easy handle, which uses it during the transfer, and so released after it.
  tolvane::UniqueHandle<CURLU, curl_url_cleanup> url(curl_url());
  if (!url) return tolvane::fail("out of memory");
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, options.download_url.c_str(), 0); rc != CURLUE_OK)
    return tolvane::fail(std::string(curl_url_strerror(rc)));
  tolvane::UniqueHandle<CURL, curl_easy_cleanup> easy(curl_easy_init());
  tolvane::UniqueHandle<CURLM, curl_multi_cleanup> multi(curl_multi_init());
  if (!easy || !multi) return tolvane::fail("out of memory");
  t.unbuildable = false;

  char error_text[CURL_ERROR_SIZE] = {};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_CURLU, url.get());
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects are held to https as well, so a redirect to plain http fails.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  // Nine redirects are followed and the tenth ends the transfer, which is why the message below
  // speaks of 10.
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 9L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, static_cast<long>(options.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options.low_speed_bytes_per_second);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.low_speed_time.count()));
  curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(options.download_timeout.count()));
  // Keeps curl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // The system's certificate store, which OpenSSL lets these two variables name.
  if (auto file = tolvane::env_var("SSL_CERT_FILE"); file.is_set() && !file.value.empty())
    curl_easy_setopt(e, CURLOPT_CAINFO, file.value.c_str());
  if (auto dir = tolvane::env_var("SSL_CERT_DIR"); dir.is_set() && !dir.value.empty())
    curl_easy_setopt(e, CURLOPT_CAPATH, dir.value.c_str());

  // The callbacks must be in place before the handle is added: adding it sets the timer whose
  // expiry starts the transfer.
  curl_multi_setopt(multi.get(), CURLMOPT_SOCKETFUNCTION, CurlEvents::on_socket);
  curl_multi_setopt(multi.get(), CURLMOPT_SOCKETDATA, &events);
  curl_multi_setopt(multi.get(), CURLMOPT_TIMERFUNCTION, CurlEvents::on_timer);
  curl_multi_setopt(multi.get(), CURLMOPT_TIMERDATA, &events);

  const tolvane::rt::CancellationToken cancel = tolvane::rt::token_of(ctx);
  if (cancel.is_cancelled()) return tolvane::fail(tolvane::rt::context_canceled());
  curl_multi_add_handle(multi.get(), e);
  // Takes the easy handle out of the multi handle on every return. Being declared last of the
  // three, it runs before either handle is cleaned up.
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), e};
  tolvane::rt::TimeSource& time = tolvane::rt::Runtime::current().time();
  CURLcode result = CURLE_OK;
  for (bool done = false; !done;) {
    auto wait = [&] {
      return tolvane::rt::select(tolvane::rt::on_cancel(cancel), tolvane::rt::on_fd(epoll.get(), POLLIN));
    };
    // 0 is cancellation, 1 is a ready socket, and empty means that curl's timer ran out first.
    std::optional<size_t> woke;
    if (events.timer) {
      // A timer already overdue gives a wait of zero rather than a negative one.
      auto waited =
          tolvane::rt::timeout(std::max(tolvane::rt::Duration::zero(), *events.timer - time.now()), wait);
      if (waited) woke = *waited;
    } else {
      woke = wait();
    }
    if (woke == 0) return tolvane::fail(tolvane::rt::context_canceled());
    int running = 0;
    CURLMcode mc = CURLM_OK;
    if (!woke) {
      events.timer.reset();  // the action may set the next one
      mc = curl_multi_socket_action(multi.get(), CURL_SOCKET_TIMEOUT, 0, &running);
    } else {
      epoll_event ready[8];
      // Does not block, as the set was just reported ready. Sockets beyond the eight stay ready
      // and wake the next wait.
      const int n = ::epoll_wait(epoll.get(), ready, 8, 0);
      for (int i = 0; i < n && mc == CURLM_OK; ++i) {
        const int mask = ((ready[i].events & EPOLLIN) ? CURL_CSELECT_IN : 0) |
                         ((ready[i].events & EPOLLOUT) ? CURL_CSELECT_OUT : 0) |
                         ((ready[i].events & (EPOLLERR | EPOLLHUP)) ? CURL_CSELECT_ERR : 0);
        mc = curl_multi_socket_action(multi.get(), ready[i].data.fd, mask, &running);
      }
    }
    if (mc != CURLM_OK) return tolvane::fail(std::string(curl_multi_strerror(mc)));
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        // Only one transfer is attached, so its completion message ends the loop.
        result = msg->data.result;
        done = true;
      }
    }
  }

  // The callbacks' own findings come first: by returning 0 they also make curl fail, and its
  // result would hide the real cause.
  if (t.wrong_status) return {};  // the caller reports the status
  if (t.write_error) return tolvane::fail(*t.write_error);
  if (result == CURLE_TOO_MANY_REDIRECTS) return tolvane::fail("stopped after 10 redirects");
  if (result != CURLE_OK)
    return tolvane::fail(Error(result == CURLE_OPERATION_TIMEDOUT ? ErrorKind::TimedOut : ErrorKind::Io,
                               error_text[0] ? error_text : curl_easy_strerror(result)));
  return {};
}

}  // namespace

// On success the file is written and closed, and out is empty. If the transfer fails or the status
// is wrong, out still owns the open descriptor, possibly with part of the body written.
tolvane::Status downloadWebView2Installer(const ContextPtr& ctx, tolvane::UniqueFd& out,
                                          const WebviewOptions& options) {
  Transfer t;
  t.fd = out.get();
  t.limit = options.max_download_bytes;
  // Where the transfer stopped names the failure.
  TRY_CONTEXT(t.unbuildable ? std::string("failed to format request to download webview ")
              : t.in_body   ? std::string("failed to create installer from response: ")
                            : "failed to download webview2 dependencies Get " +
                                slog::quote(options.download_url) + ": ",
              fetch(ctx, options, t));
  // The status is tested as well because a response without a body, such as a 204, never reaches
  // on_body and leaves wrong_status false.
  if (t.status != 200 || t.wrong_status)
    return tolvane::fail("webview download failed with status: " + t.status_line);
  // Released first so that UniqueFd does not close the number a second time. The close is checked
  // because it can report a write error that surfaced late.
  int fd = out.release();
  if (::close(fd) != 0)
    return tolvane::fail(Error::wrap("failed to close installer file: ", Error::from_errno(errno, "close")));
  return {};
}

}  // namespace watchdog::tolvane_ui
