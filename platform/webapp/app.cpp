// The application: the main-thread queue, the handle's state, events and tasks, the builder and the
// event loop. Windows, tray icons, images, page operations and X11 live in their own files.
#include <cstdio>
#include <cstdlib>

#include "tracing/tracing.h"
#include "webapp/internal.h"
#include "webapp/shell.h"

namespace tolvane::webapp {

// post() returns this once close_queue() has run, which gives callers the Unavailable kind that
// app.h promises after the loop ends.
Error unavailable() {
  return Error(ErrorKind::Unavailable, "the event loop is not running");
}

// A call from the wrong thread ends the process instead of returning an error; `where` names the
// operation in the message.
void MainThread::check(const char* where) const {
  if (here()) return;
  std::fprintf(stderr, "%s must run on the GTK main thread\n", where);
  std::abort();
}

// ---------------------------------------------------------------------------------------------------
// Main-thread queue

Status Core::post(std::function<void()> job) {
  // The closed test and the push share one lock, so a job is either refused or already queued when
  // close_queue() empties the queue. None can be added afterwards.
  std::lock_guard lock(queue_mu);
  if (queue_closed) return fail(unavailable());
  queue.push_back(std::move(job));
  // One idle source serves a whole batch: three posts before drain() runs add one source, which
  // takes all three jobs. The source holds a plain pointer, so the core must outlive it.
  if (!queue_scheduled) {
    queue_scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, &Core::drain, this, nullptr);
  }
  return {};
}

gboolean Core::drain(gpointer data) {
  auto* self = static_cast<Core*>(data);
  std::deque<std::function<void()>> jobs;
  {
    std::lock_guard lock(self->queue_mu);
    // Swapping the queue out lets jobs run unlocked, so a job may call post() without deadlocking.
    // Because the flag is cleared under the same lock, such a post schedules a new source and its
    // job runs in a later pass.
    jobs.swap(self->queue);
    self->queue_scheduled = false;
  }
  for (auto& job : jobs)
    job();
  return G_SOURCE_REMOVE;
}

void Core::close_queue() {
  // Declared before the guard so that it is destroyed after the mutex is released; a job's
  // destructor may then call back into the queue.
  std::deque<std::function<void()>> dropped;  // destroyed unlocked: their waiters learn the loop ended
  std::lock_guard lock(queue_mu);
  queue_closed = true;
  dropped.swap(queue);
}

bool Core::loop_closed() {
  std::lock_guard lock(queue_mu);
  return queue_closed;
}

// ---------------------------------------------------------------------------------------------------
// App handle

const AppConfig& AppHandle::config() const {
  return core_->config;
}

rt::Runtime& AppHandle::runtime() const {
  return *core_->runtime;
}

void AppHandle::log_task_failure(const char* what) {
  TLOG_ERROR(kTarget, "a framework task failed: {}", what);
}

Status AppHandle::run_on_main_thread(std::function<void()> fn) const {
  return core_->post(std::move(fn));
}

Status AppHandle::emit(std::string_view event, Json payload) const {
  return core_->router->emit(event, std::move(payload));
}

ListenerId AppHandle::listen(std::string event, EventHandler handler) const {
  return core_->router->bus().listen(std::move(event), std::move(handler), false);
}

ListenerId AppHandle::once(std::string event, EventHandler handler) const {
  return core_->router->bus().listen(std::move(event), std::move(handler), true);
}

void AppHandle::unlisten(ListenerId id) const {
  core_->router->bus().unlisten(id);
}

bool AppHandle::manage_any(std::type_index type, std::shared_ptr<void> value) const {
  std::lock_guard lock(core_->state_mu);
  // emplace leaves an existing entry untouched and reports false, so the first value for a type
  // wins.
  return core_->state.emplace(type, std::move(value)).second;
}

std::shared_ptr<void> AppHandle::state_any(std::type_index type) const {
  std::lock_guard lock(core_->state_mu);
  auto it = core_->state.find(type);
  return it == core_->state.end() ? nullptr : it->second;
}

std::shared_ptr<FileScope> AppHandle::file_scope() const {
  return core_->scope;
}

Status AppHandle::open_url(std::string_view url) const {
  if (!core_->shell_plugin) return fail(ErrorKind::Unsupported, "the shell plugin is not registered");
  return webapp::open_url(url);
}

void AppHandle::exit(int code) const {
  // The lambda captures this copy, so a queued quit keeps the core alive even if the handle is
  // gone.
  auto core = core_;
  core->exit_code = code;
  auto quit = [core] {
    // The loop exists only while run() is active; at other times there is nothing to quit.
    if (core->loop) g_main_loop_quit(core->loop.get());
  };
  if (core->main_thread.here())
    quit();
  else
    (void)core->post(quit);
}

// ---------------------------------------------------------------------------------------------------
// Builder and event loop

AppBuilder& AppBuilder::command(std::string name, CommandFn fn, CommandThread thread) {
  commands_.push_back(Named{std::move(name), std::move(fn), thread});
  return *this;
}

// The set-up step, command bodies and dispatcher are moved out of the builder, so one builder
// makes one app.
Result<App> AppBuilder::build(AppConfig config) {
  TRY(validate(config));
  TRY(init_gtk());

  auto core = std::make_shared<Core>();
  core->setup = std::move(setup_);
  core->shell_plugin = shell_;
  core->runtime = rt::Runtime::create(rt::RuntimeOptions{.name = "webapp", .time = {}, .random = {}});
  if (fs_) {
    std::filesystem::path resource_dir = config.resource_dir;
    if (resource_dir.empty()) {
      // With an error code, a failed link read gives an empty path instead of throwing. On
      // success, /opt/demo/bin/app gives /opt/demo/bin.
      std::error_code ec;
      resource_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    }
    // The grants are merged into one scope, so a deny entry from one capability sits beside the
    // allow entries of all the others.
    ReadScope read;
    for (const auto& cap : config.capabilities) {
      read.allow.insert(read.allow.end(), cap.read_scope.allow.begin(), cap.read_scope.allow.end());
      read.deny.insert(read.deny.end(), cap.read_scope.deny.begin(), cap.read_scope.deny.end());
    }
    core->scope = std::make_shared<FileScope>(std::move(read), resource_dir);
  }
  // Moved only now because the block above still reads the resource folder and capabilities; the
  // router below takes them from the core's copy.
  core->config = std::move(config);

  // The router and the closures it keeps refer to the core by plain pointer: the core owns the router.
  Core* raw = core.get();
  core->router = std::make_unique<Router>(
      core->config.capabilities,
      [raw](std::function<void()> job) { (void)raw->runtime->spawn(std::move(job)); },
      [raw](std::vector<std::string> windows, std::string script) {
        return raw->deliver(std::move(windows), std::move(script));
      });
  for (auto& c : commands_) {
    core->router->add_command(
        c.name,
        [raw, fn = std::move(c.fn)](const Call& call) {
          return fn(Invocation{call.command, call.args, call.window, raw->handle(), call.responder});
        },
        c.thread);
  }
  if (dispatcher_) {
    core->router->set_fallback([raw, fn = std::move(dispatcher_)](const Call& call) {
      return fn(Invocation{call.command, call.args, call.window, raw->handle(), call.responder});
    });
  }
  core->register_operations();

  core->web_context = new_web_context(false);
  register_asset_scheme(*core);

  if (core->config.default_window_icon) {
    gtk_window_set_default_icon(pixbuf_from(*core->config.default_window_icon).get());
  }
  App app(core);
  if (core->scope) app.manage<FileScope>(core->scope);
  return app;
}

void App::set_exit_on_last_window_closed(bool on) const {
  core_->exit_on_last = on;
}

int App::run(RunCallback callback) {
  auto core = core_;
  if (!core->main_thread.here()) {
    std::fprintf(stderr, "the event loop must run on the thread that built the app\n");
    return 101;
  }
  core->callback = std::move(callback);
  core->loop.reset(g_main_loop_new(nullptr, FALSE));
  core->watch_tray_hosts();
  // Posted rather than called, so it runs inside the loop, where g_main_loop_quit takes effect.
  // Jobs posted before run() go first.
  auto ready = [core] {
    for (const auto& wc : core->config.windows) {
      if (wc.create_at_start) core->create_window(wc);
    }
    if (core->setup) {
      Status st = fail("set-up failed");
      try {
        st = core->setup(core->handle());
      } catch (const std::exception& e) {
        // A thrown std::exception is treated like a returned failure: exit code 1 and no Ready
        // callback, though Exit is still reported.
        st = fail(e.what());
      }
      if (!st) {
        std::fprintf(stderr, "error while running the set-up step: %s\n", st.error().chain().c_str());
        core->exit_code = 1;
        g_main_loop_quit(core->loop.get());
        return;
      }
    }
    if (core->callback) core->callback(core->handle(), RunEvent::Ready);
  };
  (void)core->post(ready);
  g_main_loop_run(core->loop.get());
  core->unwatch_tray_hosts();
  if (core->callback) core->callback(core->handle(), RunEvent::Exit);
  // Closed after the Exit callback and before teardown: jobs still queued are dropped unrun, and
  // later posts fail.
  core->close_queue();
  // Entries are copied so that the web views are destroyed without holding windows_mu, which code
  // triggered by their destruction may need.
  std::vector<std::shared_ptr<WindowEntry>> remaining;
  {
    std::lock_guard lock(core->windows_mu);
    for (auto& [label, entry] : core->windows)
      remaining.push_back(entry);
  }
  for (auto& entry : remaining)
    entry->webview.reset();
  core->destroy_all_trays();
  // Dispatches events left by the teardown without blocking, until none is ready. A leftover
  // drain() finds an empty queue.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  core->loop.reset();
  return core->exit_code;
}

}  // namespace tolvane::webapp
