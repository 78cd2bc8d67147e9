// Runtimes, tasks and the random source.

#include <random>
#include <system_error>
#include <thread>

#include "runtime/runtime.h"
#include "runtime/thread_context.h"

namespace tolvane::rt {
namespace detail {
namespace {

// Shared by the whole process, so ids are distinct across runtimes as well; the first is 1.
std::atomic<uint64_t> g_next_task_id{1};

std::string task_text(uint64_t id) {
  return "task " + std::to_string(id);
}

}  // namespace

uint64_t next_task_id() {
  return g_next_task_id.fetch_add(1);
}

TaskCore::TaskCore(uint64_t id, std::shared_ptr<Runtime> runtime)
    : id_(id), runtime_(std::move(runtime)), waiter_(std::make_shared<Waiter>()) {}

TaskCore::~TaskCore() = default;

// The task is counted as live before its thread exists, so that the decrement in finish() can't
// come first. The thread's lambda holds a shared_ptr, which keeps the task alive through run()
// even if every handle has been dropped.
void TaskCore::start(const std::shared_ptr<TaskCore>& task) {
  task->runtime_->live_.fetch_add(1);
  try {
    std::thread([task] { run(task); }).detach();
  } catch (const std::system_error& e) {
    // With no thread there is no run() to end the task, so its closing steps are done here in the
    // same order. Joiners then get an error and don't wait forever.
    task->drop_body();
    task->set_error(Error(ErrorKind::Internal, task_text(task->id_) + " could not start: " + e.what()));
    task->finish();
  }
}

void TaskCore::run(const std::shared_ptr<TaskCore>& task) {
  ThreadContext& ctx = context();
  // From here on Runtime::current() on this thread returns the task's runtime. The bare pointer
  // stays valid because the task holds a shared_ptr to it.
  ctx.runtime = task->runtime_.get();
  ctx.abort_flag = &task->abort_requested_;
  ctx.waiter = task->waiter_;

  // For task 7 and an exception whose what() is "boom", the error reads: task 7 panicked with
  // message "boom".
  auto panicked = [&](const std::string& message) {
    task->set_error(
        Error(ErrorKind::Internal, task_text(task->id_) + " panicked with message \"" + message + "\""));
  };
  if (task->abort_requested_.load()) {
    // Aborted before it ever ran: none of its code runs.
    task->set_error(Error(ErrorKind::Cancelled, task_text(task->id_) + " was cancelled"));
  } else {
    // Nothing may escape from here: an exception that leaves a thread's function ends the whole
    // process. Each kind is turned into the task's error instead.
    try {
      task->run_body();
    } catch (const Aborted&) {
      task->set_error(Error(ErrorKind::Cancelled, task_text(task->id_) + " was cancelled"));
    } catch (const DeadlineExceeded&) {
      panicked("deadline exceeded outside any timeout");
    } catch (const std::exception& e) {
      panicked(e.what());
    } catch (...) {
      panicked("unknown exception");
    }
  }
  // What the body captured is released on the task's own thread, before joiners learn of the end.
  task->drop_body();
  // Cleared after drop_body, so that destructors of captured objects still see this runtime as the
  // current one.
  ctx.runtime = nullptr;
  ctx.abort_flag = nullptr;
  task->finish();
}

// Call this last, once the result or error is set, since a joiner may read it as soon as finished_
// is true. The live count drops first, so whoever sees the task finished no longer finds it in
// live_tasks().
void TaskCore::finish() {
  runtime_->live_.fetch_sub(1);
  std::lock_guard lock(m_);
  finished_ = true;
  joiners_.wake_all();
}

bool TaskCore::is_finished() const {
  std::lock_guard lock(m_);
  return finished_;
}

// A request, not a forced stop. The flag is stored before the wake, so that a woken wait can find
// it; a task that has not begun its body sees it in run().
void TaskCore::abort() {
  abort_requested_.store(true);
  waiter_->wake();
}

void TaskCore::wait_finished() {
  JoinBranch branch(*this);
  wait_one(branch);
}

bool JoinBranch::poll(Waiter& w) {
  // The same mutex as in finish(), so the end can't slip in between the test and the registration.
  std::lock_guard lock(task_.m_);
  if (task_.finished_) return true;
  if (!registered_) {
    task_.joiners_.add(&w);
    registered_ = &w;
  }
  return false;
}

void JoinBranch::unregister(Waiter& w) {
  if (!registered_) return;
  std::lock_guard lock(task_.m_);
  task_.joiners_.remove(&w);
  registered_ = nullptr;
}

namespace {

class SystemRandom final : public RandomSource {
 public:
  SystemRandom() : engine_(std::random_device{}()) {}
  // n must be at least 1. The distribution includes both bounds, so n = 3 draws 0, 1 or 2. The
  // mutex is needed because threads of several runtimes can share this engine.
  uint32_t below(uint32_t n) override {
    std::lock_guard lock(m_);
    return std::uniform_int_distribution<uint32_t>(0, n - 1)(engine_);
  }

 private:
  std::mutex m_;
  std::mt19937_64 engine_;
};

}  // namespace
}  // namespace detail

std::shared_ptr<RandomSource> system_random() {
  // Built on first use and never destroyed, so that no detached thread outlives it.
  static auto* random = new std::shared_ptr<RandomSource>(std::make_shared<detail::SystemRandom>());
  return *random;
}

Runtime::Runtime(Private, RuntimeOptions options)
    : name_(std::move(options.name)),
      time_(options.time ? std::move(options.time) : system_time()),
      random_(options.random ? std::move(options.random) : system_random()) {}

std::shared_ptr<Runtime> Runtime::create(RuntimeOptions options) {
  return std::make_shared<Runtime>(Private{}, std::move(options));
}

// On a task's thread this is the task's runtime; elsewhere it is one default for the process,
// built on first use with the system's time and random source.
Runtime& Runtime::current() {
  if (Runtime* rt = detail::context().runtime) return *rt;
  static auto* process_default = new std::shared_ptr<Runtime>(create({"default", nullptr, nullptr}));
  return **process_default;
}

TimeSource& Runtime::time() {
  return *time_;
}
RandomSource& Runtime::random() {
  return *random_;
}
std::shared_ptr<TimeSource> Runtime::time_source() const {
  return time_;
}
std::shared_ptr<RandomSource> Runtime::random_source() const {
  return random_;
}
const std::string& Runtime::name() const {
  return name_;
}
size_t Runtime::live_tasks() const {
  return live_.load();
}

}  // namespace tolvane::rt
