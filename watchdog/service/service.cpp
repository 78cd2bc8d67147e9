/*
 * Hosts a program's Start and Stop either in a terminal or as a service, and provides the matching
 * logger. Initialize must come first: it picks the service system, finds out which of the two
 * modes applies and blocks the signals that Run later waits for. New then hands out a
 * windowsService. As a service, Run keeps the calling thread as dispatcher and puts Execute on a
 * task; stop requests travel to it through a channel, and status reports come back through a
 * callback. Errors from Start and Stop are kept by setError and become Run's result.
 */
#include "service/service.h"

#include <cerrno>
#include <csignal>
#include <cstring>

#include <poll.h>
#include <sys/signalfd.h>

#include <fmt/format.h>
#include <unistd.h>

#include "base/civil_time.h"
#include "base/fd.h"
#include "windows/event_log.h"
#include "windows/service_host.h"

namespace watchdog::service {

using tolvane::Result;

tolvane::Error ErrNameFieldRequired() {
  return tolvane::Error(tolvane::ErrorKind::InvalidInput, "Config.Name field is required.");
}
tolvane::Error ErrNoServiceSystemDetected() {
  return tolvane::Error(tolvane::ErrorKind::Unsupported, "No service system detected.");
}

std::string values_text(const std::vector<LogValue>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    bool text = std::holds_alternative<std::string>(values[i]);
    // A space goes only between two neighbours that are both not strings: the values 1, 2, "a", 3
    // give "1 2a3".
    if (i > 0 && !text && !std::holds_alternative<std::string>(values[i - 1])) out += ' ';
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, std::string>) {
            out += v;
          } else if constexpr (std::is_same_v<T, tolvane::Error>) {
            out += v.chain();
          } else {
            out += std::to_string(v);
          }
        },
        values[i]);
  }
  return out;
}

namespace {

class consoleLogger : public Logger {
 public:
  tolvane::Status Error(const std::vector<LogValue>& values) override {
    const tolvane::SysTime now = std::chrono::system_clock::now();
    std::string line =
        "E: " + tolvane::format_time("%H:%M:%S", now, tolvane::local_offset(now)) + " " + values_text(values);
    // The fixed prefix means the line is never empty, so back() is valid.
    if (line.back() != '\n') line += '\n';
    // The finished line goes out in a single write under the lock, so that lines from several
    // threads do not mix.
    std::lock_guard lock(mutex_);
    (void)!::write(2, line.data(), line.size());
    return {};
  }

 private:
  std::mutex mutex_;
};

class WindowsLogger : public Logger {
 public:
  WindowsLogger(tolvane::win::EventSource ev, ErrorQueue errs) : ev_(std::move(ev)), errs_(std::move(errs)) {}
  // A failed report is both queued and returned, so it can be noticed even where the caller
  // ignores the status. The outcome of the send itself does not change the result.
  tolvane::Status Error(const std::vector<LogValue>& values) override {
    auto st = ev_.report_error(3, values_text(values));
    if (!st) {
      (void)errs_.send(st.error());
      return st;
    }
    return {};
  }

 private:
  tolvane::win::EventSource ev_;
  ErrorQueue errs_;
};

class windowsSystem : public System {
 public:
  bool Detect() override { return true; }
  Result<std::shared_ptr<Service>> New(Interface& i, Config* c) override {
    return std::shared_ptr<Service>(std::make_shared<windowsService>(i, c));
  }
  std::string String() const override { return "windows-service"; }
};

struct PackageState {
  std::shared_ptr<Logger> console = std::make_shared<consoleLogger>();
  std::vector<std::shared_ptr<System>> systemRegistry;
  std::shared_ptr<System> system;
  bool interactive = true;
};

PackageState& state() {
  // Created on first use and never destroyed, so it stays usable while other static objects are
  // being torn down at exit.
  static auto* s = new PackageState();
  return *s;
}

sigset_t signals_of(std::initializer_list<int> sigs) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : sigs)
    sigaddset(&set, s);
  return set;
}

// How a status report reaches the service manager.
void report(const Status& s) {
  switch (s.State) {
    case SERVICE_START_PENDING:
      (void)tolvane::win::service_notify("STATUS=Starting");
      break;
    case SERVICE_RUNNING:
      (void)tolvane::win::service_notify("READY=1\nSTATUS=Running");
      break;
    case SERVICE_STOP_PENDING:
      (void)tolvane::win::service_notify("STOPPING=1\nSTATUS=Stopping");
      break;
    // Other states, SERVICE_STOPPED among them, send nothing here; Run sends the final "Stopped"
    // text itself, together with the error code.
    default:
      break;
  }
}

}  // namespace

// The first system that detects itself wins, so order matters. If none does, the pointer stays
// null and New returns ErrNoServiceSystemDetected.
void ChooseSystem(std::vector<std::shared_ptr<System>> systems) {
  auto& s = state();
  s.systemRegistry = std::move(systems);
  s.system = nullptr;
  for (const auto& candidate : s.systemRegistry) {
    if (candidate->Detect()) {
      s.system = candidate;
      break;
    }
  }
}

// Call this before any other thread is created: pthread_sigmask changes only the calling thread,
// and new threads inherit its mask. If the mode cannot be determined, the process ends with code
// 2.
void Initialize() {
  ChooseSystem({std::make_shared<windowsSystem>()});
  auto service = tolvane::win::runs_as_service();
  if (!service) {
    std::string text = service.error().chain() + "\n";
    (void)!::write(2, text.data(), text.size());
    ::_exit(2);
  }
  state().interactive = !*service;
  // The waits use sigwait, so the signals they take are blocked in every thread from the start.
  sigset_t set = state().interactive ? signals_of({SIGINT, SIGQUIT}) : signals_of({SIGTERM});
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool Interactive() {
  return state().interactive;
}

std::shared_ptr<Logger> ConsoleLogger() {
  return state().console;
}

// The config must not be null. The name is checked before the system, so an empty name is the
// error reported when both are wrong.
Result<std::shared_ptr<Service>> New(Interface& i, Config* c) {
  if (c->Name.empty()) return tolvane::fail(ErrNameFieldRequired());
  if (!state().system) return tolvane::fail(ErrNoServiceSystemDetected());
  return state().system->New(i, c);
}

Result<std::shared_ptr<Logger>> windowsService::Logger(ErrorQueue errs) {
  if (Interactive()) return ConsoleLogger();
  return SystemLogger(std::move(errs));
}

Result<std::shared_ptr<Logger>> windowsService::SystemLogger(ErrorQueue errs) {
  ASSIGN_OR_RETURN(auto ev, tolvane::win::EventSource::open(config_->Name));
  return std::shared_ptr<service::Logger>(std::make_shared<WindowsLogger>(std::move(ev), std::move(errs)));
}

std::string windowsService::String() const {
  return config_->DisplayName.empty() ? config_->Name : config_->DisplayName;
}

// Execute calls this from its task while Run works on another thread, hence the lock here and in
// getError.
void windowsService::setError(std::optional<tolvane::Error> e) {
  std::lock_guard lock(errSync_);
  stopStartErr_ = std::move(e);
}

std::optional<tolvane::Error> windowsService::getError() {
  std::lock_guard lock(errSync_);
  return stopStartErr_;
}

tolvane::Status windowsService::Run() {
  // Clears the error of an earlier run, which would otherwise be returned again at the end of this
  // one.
  setError(std::nullopt);
  if (Interactive()) {
    // When Start fails, Run returns at once and Stop is not called.
    TRY(i_.Start(*this));
    sigset_t set = signals_of({SIGINT, SIGQUIT});
    int sig = 0;
    // sigwait returns 0 once it has taken a signal; any other result is an error, and the wait is
    // repeated.
    while (::sigwait(&set, &sig) != 0) {
    }
    // Later interrupts stay blocked and pending: absorbed.
    return i_.Stop(*this);
  }

  // The dispatcher: Execute runs on a task; this thread turns SIGTERM into stop requests, one at a time
  // (a further one waits until Execute has taken the one before), and each status report is passed on
  // before anything else is taken.
  sigset_t set = signals_of({SIGTERM});
  // signalfd delivers SIGTERM only because Initialize has blocked it; otherwise the default action
  // would end the process. Non-blocking mode lets the read loop below finish once the descriptor
  // is empty.
  tolvane::UniqueFd stop_signal(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!stop_signal) return tolvane::fail(tolvane::Error::from_errno(errno, "signalfd"));
  std::mutex status_mutex;
  Status current{SERVICE_STOPPED, 0, 0, 0};
  auto changes = [&](Status s) {
    // Reporting and storing happen under one lock, so the stored status is always the one last
    // reported.
    std::lock_guard lock(status_mutex);
    report(s);
    current = s;
  };
  auto [requests, received] = tolvane::rt::channel<ChangeRequest>(1);
  auto execute = tolvane::rt::Runtime::current().spawn(
      [this, r = std::move(received), &changes]() mutable { return Execute({}, r, changes); });
  // Index 1 means the descriptor is readable; index 0 means Execute has ended, which leaves the
  // loop.
  while (tolvane::rt::select(tolvane::rt::on_join(execute), tolvane::rt::on_fd(stop_signal.get(), POLLIN)) ==
         1) {
    signalfd_siginfo info;
    while (::read(stop_signal.get(), &info, sizeof info) == sizeof info) {
    }
    Status now;
    {
      // The status is copied out so that the lock is free during the send. Execute needs it for
      // its own reports, and a send that waits while holding it could block both sides.
      std::lock_guard lock(status_mutex);
      now = current;
    }
    (void)requests.send({SERVICE_CONTROL_STOP, 0, now});
  }
  auto executed = execute.join();
  if (!executed) {
    // An exception out of Start or Stop ended it: a failed stop.
    setError(executed.error());
    executed = ExecuteResult{true, 2};
  }
  const ExecuteResult result = *executed;
  // Execute's {true, 1} for a failed start and {true, 2} for a failed stop both become
  // ERROR_SERVICE_SPECIFIC_ERROR; {false, 0} stays 0.
  std::uint32_t code =
      result.Code == 0 ? 0 : (result.ServiceSpecific ? ERROR_SERVICE_SPECIFIC_ERROR : result.Code);
  (void)tolvane::win::service_notify(code == 0 ? "STATUS=Stopped"
                                               : fmt::format("STATUS=Stopped\nERRNO={}", code));
  if (auto e = getError()) return tolvane::fail(*e);
  return {};
}

ExecuteResult windowsService::Execute(const std::vector<std::string>&,
                                      tolvane::rt::Receiver<ChangeRequest>& r,
                                      const std::function<void(Status)>& changes) {
  changes({SERVICE_START_PENDING, 0, 0, 0});
  // Start has to return before requests are served. A stop that arrives meanwhile waits in the
  // channel and is taken after the running report.
  if (auto st = i_.Start(*this); !st) {
    setError(st.error());
    return {true, 1};
  }
  changes({SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, 0, 0});
  for (;;) {
    // No dispatcher left to send requests: nothing will ever ask again, so this is the stop.
    ChangeRequest c = r.recv().value_or(ChangeRequest{SERVICE_CONTROL_STOP, 0, {}});
    switch (c.Cmd) {
      case SERVICE_CONTROL_INTERROGATE:
        // Answers with the status that came with the request, leaving the state as it is.
        changes(c.CurrentStatus);
        break;
      case SERVICE_CONTROL_STOP:
      case SERVICE_CONTROL_SHUTDOWN: {
        changes({SERVICE_STOP_PENDING, 0, 0, 0});
        tolvane::Status st;
        // Shutdown handling is optional: the cast gives null if the program does not implement
        // Shutdowner, and a shutdown request then takes the ordinary Stop path.
        auto* shutdowner = dynamic_cast<Shutdowner*>(&i_);
        if (c.Cmd == SERVICE_CONTROL_SHUTDOWN && shutdowner) {
          st = shutdowner->Shutdown(*this);
        } else {
          st = i_.Stop(*this);
        }
        // The error text goes through setError because ExecuteResult has room only for a code.
        if (!st) {
          setError(st.error());
          return {true, 2};
        }
        return {false, 0};
      }
      default:
        break;
    }
  }
}

}  // namespace watchdog::service
