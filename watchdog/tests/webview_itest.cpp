// The WebView2 installation against a local HTTPS server with its own test CA, installers signed at run
// time by a throwaway code-signing CA, and a runner script in place of the PE loader.

#include "internal/agent_resources/tolvane_ui/webview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "base/fd.h"
#include "base/handle.h"
#include "internal/agent_resources/tolvane_ui/staging.h"
#include "slog/slog.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"
#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/registry.h"
#include "windows/tests/signing_fixture.h"

namespace watchdog::tolvane_ui {

namespace slog = tolvane::slog;
namespace {

namespace fs = std::filesystem;
using namespace tolvane::test::signing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using tolvane::test::IsErrorWith;
using tolvane::test::IsOk;

// ---- a small HTTPS (or plain HTTP) server on 127.0.0.1, one thread per connection

// OpenSSL's socket BIO writes with write(), which raises SIGPIPE once the peer has gone and so would end
// the whole test run with a client that cancels. This one sends with MSG_NOSIGNAL: the write fails
// instead. The socket stays the caller's.
int socket_of(BIO* bio) {
  // The data pointer holds the descriptor number itself, put there by quiet_socket_bio, and not an
  // address.
  return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio)));
}

BIO* quiet_socket_bio(int fd) {
  // Built once, on first use, and kept for the whole run because BIOs go on referring to their
  // method. A function-local static is initialised by one thread at a time, which matters as
  // connection threads may get here together.
  static BIO_METHOD* const method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "socket without SIGPIPE");
    // Neither this callback nor the read one sets a retry flag, so a timeout or a reset reaches
    // OpenSSL as a plain failure and ends the connection.
    BIO_meth_set_write(m, [](BIO* bio, const char* data, int size) {
      return static_cast<int>(::send(socket_of(bio), data, size_t(size), MSG_NOSIGNAL));
    });
    BIO_meth_set_read(m, [](BIO* bio, char* data, int size) {
      return static_cast<int>(::recv(socket_of(bio), data, size_t(size), 0));
    });
    // Nothing is buffered, so a flush has nothing to do; no other control is needed.
    BIO_meth_set_ctrl(m, [](BIO*, int cmd, long, void*) -> long { return cmd == BIO_CTRL_FLUSH ? 1 : 0; });
    return m;
  }();
  BIO* bio = BIO_new(method);
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
  // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
  BIO_set_init(bio, 1);
  return bio;
}

// One thread accepts, and each connection is served on its own thread. mutex_ guards the routes,
// the handler list and the two records that tests read. stop_ is an eventfd that nobody reads, so
// a single write keeps it readable and wakes the acceptor and every stalled handler alike.
class HttpsServer {
 public:
  struct Route {
    int status = 200;
    std::string reason = "OK";
    std::string location;
    std::string body;
    // Sends the headers and part of the body, waits for the client to go, then sends the rest: a server
    // that has not noticed yet.
    bool stall = false;
  };

  // HTTPS with the identity's certificate; plain HTTP without one.
  explicit HttpsServer(const Identity* id) : stop_(::eventfd(0, EFD_CLOEXEC)) {
    if (id) {
      ctx_ = SSL_CTX_new(TLS_server_method());
      SSL_CTX_use_certificate(ctx_, id->cert.get());
      SSL_CTX_use_PrivateKey(ctx_, id->key.get());
    }
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free one, and getsockname below reads back which; test runs
    // side by side then do not collide.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started in the constructor's body, when every member has been built, including the mutex and
    // the handler list declared after acceptor_.
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~HttpsServer() {
    uint64_t one = 1;
    (void)!::write(stop_, &one, sizeof one);
    // The acceptor goes first: once it has ended, no further handler can be added to the list
    // taken below.
    acceptor_.join();
    std::vector<std::thread> handlers;
    {
      std::lock_guard lock(mutex_);
      // Taken out under the lock but joined without it, since a handler needs mutex_ to record its
      // request or late write and joining under the lock could deadlock.
      handlers.swap(handlers_);
    }
    for (auto& t : handlers)
      t.join();
    ::close(listener_);
    ::close(stop_);
    // Freed after all handlers have ended, as they create their sessions from it. For plain HTTP
    // it is null, which the call accepts.
    SSL_CTX_free(ctx_);
  }

  std::string url(const std::string& path) const {
    return std::string(ctx_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
  }

  void route(const std::string& path, Route r) {
    std::lock_guard lock(mutex_);
    // Replaces a route of the same path. Handlers copy the route under the lock, so a response
    // already being sent is not affected.
    routes_[path] = std::move(r);
  }

  std::vector<std::string> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  // For each stalled request whose client went: its path, and whether the rest still went out.
  std::vector<std::string> late_writes() const {
    std::lock_guard lock(mutex_);
    return late_writes_;
  }

  uint16_t port() const { return port_; }

  bool wait_for_request(const std::string& path) {
    std::unique_lock lock(mutex_);
    // A request that came before the call counts as well, because the condition is checked before
    // waiting. After 20 seconds without one the result is false.
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] {
      return std::find(requests_.begin(), requests_.end(), path) != requests_.end();
    });
  }

 private:
  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before the listener, so connections still in the queue at shutdown are not taken
      // up.
      if (fds[1].revents) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard lock(mutex_);
      // Finished threads stay in the list until the destructor joins them.
      handlers_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    // Bounds each read and write to 10 seconds, so a client that stays silent cannot hold up the
    // join in the destructor.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (!ctx_) {
      handle(nullptr, fd);
    } else {
      SSL* ssl = SSL_new(ctx_);
      BIO* bio = quiet_socket_bio(fd);
      // The same BIO serves both directions and the session takes it over, so SSL_free releases
      // it. The BIO has no destroy callback, so the socket stays open until the close below.
      SSL_set_bio(ssl, bio, bio);
      // A client that rejects the certificate fails here, and its connection leaves no entry in
      // the list of requests.
      if (SSL_accept(ssl) == 1) handle(ssl, fd);
      SSL_free(ssl);
    }
    ::close(fd);
  }

  // Through TLS, or on the socket itself when `ssl` is null.
  static int read_some(SSL* ssl, int fd, char* buffer, int size) {
    return ssl ? SSL_read(ssl, buffer, size) : static_cast<int>(::read(fd, buffer, size_t(size)));
  }
  static bool write_whole(SSL* ssl, int fd, const std::string& out) {
    // In OpenSSL's default mode a blocking SSL_write succeeds once the whole buffer is out, so a
    // positive result is enough; the plain path has to compare the count.
    if (ssl) return SSL_write(ssl, out.data(), static_cast<int>(out.size())) > 0;
    return ::send(fd, out.data(), out.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(out.size());
  }

  void handle(SSL* ssl, int fd) {
    std::string request;
    char buffer[4096];
    // Reads to the blank line that ends the headers and gives up growing at 16 KiB. A client that
    // leaves or times out before that is not recorded.
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384) {
      int n = read_some(ssl, fd, buffer, sizeof buffer);
      if (n <= 0) return;
      request.append(buffer, static_cast<size_t>(n));
    }
    // The path stands between the first two spaces: "GET /slow HTTP/1.1" gives "/slow".
    size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Route r;
    {
      std::lock_guard lock(mutex_);
      // Recorded before the reply and for unknown paths too, so a test sees each request even if
      // it gets a 404 or the client leaves.
      requests_.push_back(path);
      auto it = routes_.find(path);
      if (it != routes_.end()) {
        r = it->second;
      } else {
        r.status = 404;
        r.reason = "Not Found";
        r.body = "no such file";
      }
    }
    cv_.notify_all();
    // A stalled route announces 1 MiB more than its body, so the client goes on waiting: for
    // "part" the length is 4 + 1048576 = 1048580.
    size_t length = r.body.size() + (r.stall ? (1u << 20) : 0);
    std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason +
                       "\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n";
    if (!r.location.empty()) head += "Location: " + r.location + "\r\n";
    head += "\r\n";
    std::string out = head + r.body;
    if (!write_whole(ssl, fd, out)) return;
    if (r.stall) {
      // The client's socket turns readable when it closes, the stop event when the server is being
      // destroyed. In the latter case alone nothing more is sent and no late write is recorded.
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
      (void)::poll(fds, 2, -1);
      if (fds[0].revents != 0) {
        // A first write to a closed peer may still be taken by the system. The remaining 1 MiB
        // goes out in many TLS records, so later ones meet the reset and the whole write fails.
        const bool sent = write_whole(ssl, fd, std::string(length - r.body.size(), 'y'));
        std::lock_guard lock(mutex_);
        late_writes_.push_back(path + (sent ? " sent" : " refused"));
      }
    }
    if (ssl) SSL_shutdown(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int stop_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::thread> handlers_;
  std::map<std::string, Route> routes_;
  std::vector<std::string> requests_;
  std::vector<std::string> late_writes_;
};

HttpsServer::Route ok(std::string body) {
  HttpsServer::Route r;
  r.body = std::move(body);
  return r;
}
HttpsServer::Route redirect(std::string location) {
  HttpsServer::Route r;
  r.status = 302;
  r.reason = "Found";
  r.location = std::move(location);
  return r;
}
HttpsServer::Route stalled(std::string body) {
  HttpsServer::Route r = ok(std::move(body));
  r.stall = true;
  return r;
}

class WebviewTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so the root, the identity signed by it and the
  // server using that identity must stay declared in this order.
  WebviewTest()
      : tls_root_(make_root("Test TLS Root")),
        server_identity_(make_server_identity(tls_root_)),
        server_(&server_identity_) {}

  static Identity make_server_identity(const Identity& root) {
    CertSpec spec;
    spec.subject = {{"CN", "127.0.0.1"}};
    spec.extended_usage = "serverAuth";
    // The client connects to an address and not to a host name, so it is the IP entry that has to
    // match.
    spec.subject_alt_name = "IP:127.0.0.1";
    return make_identity(spec, &root);
  }

  void SetUp() override {
    code_root_ = make_root("Test Code Signing Root");
    CertSpec publisher;
    publisher.subject = {{"CN", "Microsoft Corporation"}};
    publisher_ = make_identity(publisher, &code_root_);
    // Each file holds one root: the server's CA does not vouch for signatures, and the
    // code-signing CA does not vouch for the server.
    write_certs(dir_ / "tls-roots.pem", {&tls_root_});
    write_certs(dir_ / "code-roots.pem", {&code_root_});
    env_.set("SSL_CERT_FILE", (dir_ / "tls-roots.pem").string());
    env_.set("TOLVANE_CODESIGN_ROOTS", (dir_ / "code-roots.pem").string());
    // A proxy set on the host would draw the requests away from the local server.
    for (const char* proxy : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "http_proxy"})
      env_.unset(proxy);
    fs::create_directories(dir_ / "tmp");
    env_.set("TMPDIR", (dir_ / "tmp").string());
    auto folder = secureTempDir();
    ASSERT_TRUE(folder.has_value());
    staging_ = *folder;

    write_all(dir_ / "setup.exe", make_pe(7));
    SignOptions o;
    o.chain = {&publisher_};
    ASSERT_EQ(sign_file(dir_.path(), dir_ / "setup.exe", dir_ / "signed.exe", o), 0);
    // Kept in memory both as the body to serve and for comparing with the copy that the runner
    // makes.
    installer_ = read_all(dir_ / "signed.exe");
    server_.route("/installer", ok(installer_));

    // The defaults describe an installation that succeeds; a test then changes the one setting it
    // is about.
    options_.download_url = server_.url("/installer");
    options_.pe_runner = runner("exit 0");
  }

  // A runner script: records its arguments and a copy of the file it was given, then runs `body`.
  std::string runner(const std::string& body) {
    // Every script gets its own number, but all of them write to the same args and ran.exe, so
    // these show the latest run. The copy is made before `body` runs, because the staged file is
    // gone once set-up returns.
    fs::path script = dir_ / ("runner" + std::to_string(++runners_) + ".sh");
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir_ / "args").string()
                          << "'\ncp \"$1\" '" << (dir_ / "ran.exe").string() << "'\n"
                          << body << "\n";
    fs::permissions(script, fs::perms::owner_all);
    return script.string();
  }

  std::vector<std::string> staged_files() const {
    std::vector<std::string> out;
    // Expected to be empty after each attempt, whether it succeeded, failed or was cancelled.
    for (const auto& e : fs::directory_iterator(staging_))
      out.push_back(e.path().string());
    return out;
  }

  // Each script writes this file first and nothing deletes it, so it proves that no runner has
  // started since the test began.
  bool runner_ran() const { return fs::exists(dir_ / "args"); }

  tolvane::test::PlatformRoot platform_;
  tolvane::test::TempDir dir_;
  tolvane::test::ScopedEnv env_;
  Identity tls_root_;
  Identity server_identity_;
  HttpsServer server_;
  Identity code_root_, publisher_;
  std::string installer_;
  std::string staging_;
  WebviewOptions options_;
  int runners_ = 0;
  tolvane::test::LogCapture log_;
};

TEST_F(WebviewTest, ClientKeyInAnyPlaceSendsNoRequest) {
  struct Place {
    tolvane::win::Hive hive;
    const char* path;
  };
  for (const Place& place : {Place{tolvane::win::Hive::LocalMachine, kWebView2ClientKey},
                             Place{tolvane::win::Hive::LocalMachine, kWebView2ClientKeyWow64},
                             Place{tolvane::win::Hive::CurrentUser, kWebView2ClientKey}}) {
    SCOPED_TRACE(place.path);
    ASSERT_TRUE(tolvane::win::RegKey::create(place.hive, place.path).has_value());
    EXPECT_THAT(checkWebViewInstalled(nullptr), tolvane::test::IsOkAndHolds(true));
    EXPECT_THAT(setUpWebviewWith(nullptr, options_), IsOk());
    auto root = tolvane::win::RegKey::open(place.hive, "");
    ASSERT_TRUE(root.has_value());
    // Taken away again, or the next round would find this key and prove nothing about its own.
    ASSERT_TRUE(root->delete_tree(place.path).has_value());
  }
  EXPECT_THAT(server_.requests(), IsEmpty());
  EXPECT_THAT(staged_files(), IsEmpty());
  EXPECT_FALSE(runner_ran());
  // Three places, each asked about by two calls, give six lines.
  EXPECT_EQ(log_.entries(true), std::vector<std::string>(6, "INFO WebView2 is already installed"));
}

TEST_F(WebviewTest, EmptyRegistryIsNotInstalled) {
  // A platform root whose registry was never written: the roots still open.
  EXPECT_THAT(checkWebViewInstalled(nullptr), tolvane::test::IsOkAndHolds(false));
}

TEST_F(WebviewTest, InstallsThroughRedirectsWithinTheLimit) {
  // Each hop leads to the one below it and hop 1 to the installer, so starting at /hop/n takes n
  // redirects.
  for (int n = 1; n <= 10; ++n)
    server_.route("/hop/" + std::to_string(n),
                  redirect(n == 1 ? "/installer" : "/hop/" + std::to_string(n - 1)));
  options_.download_url = server_.url("/hop/9");
  ASSERT_THAT(setUpWebviewWith(nullptr, options_), IsOk());

  // Nine redirects and the installer itself. Starting at /hop/10 below needs a tenth redirect, and
  // that is where the client stops.
  EXPECT_EQ(server_.requests().size(), 10u);
  std::ifstream args_file(dir_ / "args");
  std::vector<std::string> args;
  for (std::string line; std::getline(args_file, line);)
    args.push_back(line);
  ASSERT_EQ(args.size(), 3u);
  // The name is appended to staging_ directly, so the folder string ends with its separator.
  EXPECT_THAT(args[0], StartsWith(staging_ + "MicrosoftEdgeWebview2Setup-"));
  EXPECT_THAT(args[0], ::testing::EndsWith(".exe"));
  EXPECT_EQ(args[1], "/silent");
  EXPECT_EQ(args[2], "/install");
  EXPECT_EQ(read_all(dir_ / "ran.exe"), installer_);
  EXPECT_THAT(staged_files(), IsEmpty());
  EXPECT_THAT(log_.entries(true),
              ElementsAre("INFO WebView2 is not installed. Downloading and installing...",
                          "INFO WebView2 installer downloaded filename=" + args[0],
                          "INFO WebView2 installer signature verified filename=" + args[0],
                          "INFO WebView2 installer executed successfully output=bytes:"));

  options_.download_url = server_.url("/hop/10");
  EXPECT_THAT(
      setUpWebviewWith(nullptr, options_),
      IsErrorWith("failed to download WebView2 installer: failed to download webview2 dependencies Get \"" +
                  options_.download_url + "\": stopped after 10 redirects"));
  EXPECT_THAT(staged_files(), IsEmpty());
}

TEST_F(WebviewTest, FilesThatMustNotRun) {
  std::string tampered = installer_;
  // Flips one bit of section data after signing: the file keeps its form and its signature, but
  // its digest no longer matches.
  tampered[kSectionDataOffset + 3] ^= 0x10;
  server_.route("/empty", ok(""));
  server_.route("/tampered", ok(tampered));
  server_.route("/big", ok(std::string(4096, 'x')));
  struct Case {
    std::string path;
    std::string error;
    // 256 << 20 is 256 MiB, far above the files served here; the /big case lowers it to 1000 so
    // that a 4096-byte body goes over it.
    uint64_t max_bytes = uint64_t{256} << 20;
  };
  const std::string refused =
      "refusing to run unverified WebView2 installer: installer failed Authenticode verification: ";
  std::vector<Case> cases = {
      {"/missing",
       "failed to download WebView2 installer: webview download failed with status: 404 Not Found"},
      {"/empty", refused + "The form specified for the subject is not one supported or known by the "
                           "specified trust provider."},
      {"/tampered", refused + "The digital signature of the object did not verify."},
      {"/big",
       "failed to download WebView2 installer: failed to create installer from response: installer download "
       "exceeds 1000 bytes",
       1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    WebviewOptions o = options_;
    o.download_url = server_.url(c.path);
    o.max_download_bytes = c.max_bytes;
    EXPECT_THAT(setUpWebviewWith(nullptr, o), IsErrorWith(c.error));
    EXPECT_THAT(staged_files(), IsEmpty());
    EXPECT_FALSE(runner_ran());
  }
  // Clean-up after a refusal has to succeed as well, without leaving a warning.
  for (const auto& line : log_.entries(true))
    EXPECT_THAT(line, ::testing::Not(HasSubstr("failed to remove")));
}

TEST_F(WebviewTest, RunnerFailuresCarryTheOutput) {
  struct Case {
    std::string runner;
    std::string error;
  };
  // The first script writes to both streams, and the error line appears between the two others, so
  // both are captured as one stream in the order written. The second is ended by its own signal,
  // and the third never starts, which leaves the output empty.
  std::vector<Case> cases = {
      {runner("echo installing\necho 'no network' >&2\necho done\nexit 1"),
       "WebView2 installer failed to run. Output: installing\nno network\ndone\n, reason: exit status 1"},
      {runner("echo before\nkill -TERM $$"),
       "WebView2 installer failed to run. Output: before\n, reason: signal: terminated"},
      {(dir_ / "no-such-runner").string(), "WebView2 installer failed to run. Output: , reason: fork/exec " +
                                               (dir_ / "no-such-runner").string() +
                                               ": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runner);
    WebviewOptions o = options_;
    o.pe_runner = c.runner;
    const auto result = setUpWebviewWith(nullptr, o);
    EXPECT_THAT(result, IsErrorWith(c.error));
    // What a log line prints: the reason once, though it is kept as the cause.
    if (!result) {
      EXPECT_EQ(result.error().chain(), c.error);
    }
    EXPECT_THAT(staged_files(), IsEmpty());
  }
}

TEST_F(WebviewTest, FailedRemovalIsLoggedAndChangesNothing) {
  // The script deletes the staged file itself, so the removal afterwards finds nothing. The
  // installation has still succeeded and only a warning is left.
  options_.pe_runner = runner("rm -f \"$1\"");
  EXPECT_THAT(setUpWebviewWith(nullptr, options_), IsOk());
  auto lines = log_.entries(true);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines.back(), StartsWith("WARN failed to remove temporary installer file name=" + staging_ +
                                       "MicrosoftEdgeWebview2Setup-"));
  EXPECT_THAT(lines.back(), HasSubstr("No such file or directory"));
}

// Waits (bounded) until /proc shows the process gone or a zombie.
::testing::AssertionResult process_ended(pid_t pid) {
  return tolvane::test::eventually([&] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The file cannot be read once the process is gone, which counts as ended.
    if (!std::getline(stat, line)) return true;
    // The command name stands in parentheses and may contain spaces or brackets itself, so the
    // last one is sought. In "123 (sleep) Z" it is at index 10 and the state letter at 12.
    size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  });
}

// A client that cancels leaves the server writing to a closed connection: the server must live on.
TEST_F(WebviewTest, TheServerOutlivesAClientThatLeavesMidResponse) {
  server_.route("/slow", stalled("part"));
  // A TLS client that reads what the server has sent so far and goes without a word, so its side closes
  // cleanly and the server's next writes meet a connection that is gone.
  {
    tolvane::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(server_.port());
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // A new client context does not check the peer's certificate by default, so no root is loaded
    // for this client.
    tolvane::UniqueHandle<SSL_CTX, SSL_CTX_free> ctx(SSL_CTX_new(TLS_client_method()));
    tolvane::UniqueHandle<SSL, SSL_free> ssl(SSL_new(ctx.get()));
    SSL_set_fd(ssl.get(), fd.get());
    ASSERT_EQ(SSL_connect(ssl.get()), 1);
    const std::string request = "GET /slow HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ASSERT_EQ(SSL_write(ssl.get(), request.data(), int(request.size())), int(request.size()));
    std::string response;
    // Stops as soon as the partial body is in. The announced length promises more, but the server
    // sends nothing further while the client stays, so another read would just block.
    while (!response.ends_with("\r\n\r\npart")) {
      char buffer[4096];
      const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
      ASSERT_GT(n, 0) << response;
      response.append(buffer, size_t(n));
    }
  }

  // The handler records the outcome on its own thread after the client has gone, so the test has
  // to poll for it.
  ASSERT_TRUE(tolvane::test::eventually([&] { return !server_.late_writes().empty(); }));
  EXPECT_THAT(server_.late_writes(), ElementsAre("/slow refused"));
}

TEST_F(WebviewTest, CancellationStopsASlowDownload) {
  server_.route("/slow", stalled(std::string(1000, 'x')));
  options_.download_url = server_.url("/slow");
  auto ctx = Context::with_cancel(Context::background());
  tolvane::Status result;
  std::thread worker([&] { result = setUpWebviewWith(ctx, options_); });
  // Cancelling only after the request has arrived makes sure a download is under way and not still
  // about to start.
  ASSERT_TRUE(server_.wait_for_request("/slow"));
  ctx->cancel();
  worker.join();
  // The cancellation can land before or after the response headers have been read, and the two
  // moments give different messages.
  EXPECT_THAT(
      result,
      IsErrorWith(::testing::AnyOf(
          "failed to download WebView2 installer: failed to create installer from response: context canceled",
          "failed to download WebView2 installer: failed to download webview2 dependencies Get \"" +
              options_.download_url + "\": context canceled")));
  EXPECT_THAT(staged_files(), IsEmpty());
  EXPECT_FALSE(runner_ran());
}

TEST_F(WebviewTest, CancellationKillsASlowInstaller) {
  fs::path fifo = dir_ / "started";
  // The FIFO tells the test when the script is running. The script writes the child's PID to its
  // file before writing here, so that file is complete by the time the poll below returns.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The helper it starts shares its output: the kill must reach it too, or the output never ends.
  options_.pe_runner = runner("sleep 60 &\necho $! > '" + (dir_ / "child").string() + "'\necho started > '" +
                              fifo.string() + "'\nwait");
  auto ctx = Context::with_cancel(Context::background());
  tolvane::Status result;
  std::thread worker([&] { result = setUpWebviewWith(ctx, options_); });
  // Non-blocking, so the open returns even with no writer yet; the poll then gives the script up
  // to 20 seconds to write.
  int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  ::close(fd);
  ctx->cancel();
  worker.join();
  // The output is empty because both echo lines of the script go to files.
  EXPECT_THAT(result, IsErrorWith("WebView2 installer failed to run. Output: , reason: context canceled"));
  EXPECT_THAT(staged_files(), IsEmpty());
  pid_t child = std::stoi(tolvane::test::read_file(dir_ / "child"));
  // The helper has been left without its parent shell, so it may linger for a moment as a zombie,
  // which counts as ended.
  EXPECT_TRUE(process_ended(child));
}

TEST_F(WebviewTest, BoundsOfTheDownloadAndTheRun) {
  server_.route("/slow", stalled(std::string(1000, 'x')));
  WebviewOptions slow = options_;
  slow.download_url = server_.url("/slow");
  // Asks for 1 MiB per second over one second, while the server sends 1000 bytes and then falls
  // silent.
  slow.low_speed_bytes_per_second = 1 << 20;
  slow.low_speed_time = std::chrono::seconds(1);
  EXPECT_THAT(setUpWebviewWith(nullptr, slow),
              IsErrorWith(StartsWith(
                  "failed to download WebView2 installer: failed to create installer from response: "
                  "Operation too slow")));

  WebviewOptions long_run = options_;
  long_run.pe_runner = runner("echo working\nsleep 60");
  // Long enough for the script to print its line, which must appear in the error, and far short of
  // its 60-second sleep.
  long_run.installer_timeout = std::chrono::milliseconds(1500);
  EXPECT_THAT(
      setUpWebviewWith(nullptr, long_run),
      IsErrorWith("WebView2 installer failed to run. Output: working\n, reason: installer did not finish "
                  "within 1500ms"));
  EXPECT_THAT(staged_files(), IsEmpty());
}

TEST_F(WebviewTest, OnlyHttpsIsFetched) {
  // A plain HTTP server that would serve the installer.
  HttpsServer plain(nullptr);
  plain.route("/installer", ok(installer_));
  fs::path secret = dir_ / "installer-on-disk.exe";
  // A copy of the properly signed installer: were it fetched, it would pass verification, so the
  // refusal can come from the scheme alone.
  write_all(secret, installer_);
  server_.route("/to-http", redirect(plain.url("/installer")));
  server_.route("/to-file", redirect("file://" + secret.string()));
  struct Case {
    std::string name, url;
  };
  const Case cases[] = {
      {"plain HTTP", plain.url("/installer")},
      {"a redirect to plain HTTP", server_.url("/to-http")},
      {"a redirect to a file", server_.url("/to-file")},
  };
  WebviewOptions o = options_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    o.download_url = c.url;
    EXPECT_THAT(setUpWebviewWith(nullptr, o),
                IsErrorWith(StartsWith(
                    "failed to download WebView2 installer: failed to download webview2 dependencies")));
  }
  // The refusal comes before a request is sent, both for the direct link and for the redirect.
  EXPECT_THAT(plain.requests(), IsEmpty());
  EXPECT_FALSE(runner_ran());
  o.download_url = "not a link";
  EXPECT_THAT(
      setUpWebviewWith(nullptr, o),
      IsErrorWith(StartsWith("failed to download WebView2 installer: failed to format request to download "
                             "webview ")));
  EXPECT_THAT(staged_files(), IsEmpty());
  // The redirects themselves are asked for once each, but their targets are not followed. The
  // malformed link fails while the request is being built and adds nothing.
  EXPECT_THAT(server_.requests(), ElementsAre("/to-http", "/to-file"));
}

TEST_F(WebviewTest, SettingsComeFromTheEnvironment) {
  env_.set("TOLVANE_WEBVIEW2_URL", server_.url("/installer"));
  env_.set("TOLVANE_PE_RUNNER", options_.pe_runner);
  // Takes no options, so the link and the runner can reach it only through the two variables set
  // above.
  EXPECT_THAT(setUpWebview(nullptr), IsOk());
  EXPECT_THAT(server_.requests(), ElementsAre("/installer"));
  EXPECT_EQ(read_all(dir_ / "ran.exe"), installer_);
  env_.unset("TOLVANE_WEBVIEW2_URL");
  // With the variable gone, a new read of the environment falls back to the built-in link; it is
  // compared here and not fetched.
  EXPECT_EQ(WebviewOptions::from_environment().download_url, kDefaultWebView2Url);
}

}  // namespace
}  // namespace watchdog::tolvane_ui
