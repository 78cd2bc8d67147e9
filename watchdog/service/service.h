#pragma once
// Runs one program either as a service (its parent is the init system) or as a console program, with the
// same Start and Stop. In service mode status reports go to the service manager's notify socket and
// SIGTERM is the stop request; in console mode the program runs until SIGINT or SIGQUIT.

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "runtime/runtime.h"

namespace watchdog::service {

class Service;

class Interface {
 public:
  virtual ~Interface() = default;
  virtual tolvane::Status Start(Service& s) = 0;
  virtual tolvane::Status Stop(Service& s) = 0;
};

// An Interface that also handles the system's shutdown.
class Shutdowner : public Interface {
 public:
  virtual tolvane::Status Shutdown(Service& s) = 0;
};

// A value handed to a logger: a text, an error or a number.
using LogValue = std::variant<std::string, tolvane::Error, std::int64_t>;
// Each value's text, concatenated; a blank only between two neighbouring values that are not texts.
std::string values_text(const std::vector<LogValue>& values);

// Where a logger also puts each failure to write an event (waiting while the channel is full); a sender
// that refers to no channel stands for none.
using ErrorQueue = tolvane::rt::Sender<tolvane::Error>;

class Logger {
 public:
  virtual ~Logger() = default;
  virtual tolvane::Status Error(const std::vector<LogValue>& values) = 0;
};

using KeyValue = std::map<std::string, std::any>;

struct Config {
  std::string Name;
  std::string DisplayName;
  std::string Description;
  std::string UserName;
  std::vector<std::string> Arguments;
  std::string Executable;
  std::vector<std::string> Dependencies;
  std::string WorkingDirectory;
  std::string ChRoot;
  KeyValue Option;
  std::map<std::string, std::string> EnvVars;
};

class Service {
 public:
  virtual ~Service() = default;
  virtual tolvane::Result<std::shared_ptr<service::Logger>> Logger(ErrorQueue errs) = 0;
  virtual tolvane::Status Run() = 0;
  virtual std::string String() const = 0;
  virtual tolvane::Result<std::shared_ptr<service::Logger>> SystemLogger(ErrorQueue errs) = 0;
};

class System {
 public:
  virtual ~System() = default;
  virtual bool Detect() = 0;
  virtual tolvane::Result<std::shared_ptr<Service>> New(Interface& i, Config* c) = 0;
  virtual std::string String() const = 0;
};

tolvane::Error ErrNameFieldRequired();
tolvane::Error ErrNoServiceSystemDetected();

// The package's start-up: the console logger, the host, and the mode. Ends the process with exit code 2
// when the mode cannot be told. Run before any other thread starts (it fixes the signal mask).
void Initialize();
// Console mode (true) or service mode (false).
bool Interactive();

void ChooseSystem(std::vector<std::shared_ptr<System>> systems);
tolvane::Result<std::shared_ptr<Service>> New(Interface& i, Config* c);

// The console logger: "E: hh:mm:ss <text>" lines on standard error.
std::shared_ptr<Logger> ConsoleLogger();

// ---- the service control handler, exposed for tests

inline constexpr std::uint32_t SERVICE_STOPPED = 1;
inline constexpr std::uint32_t SERVICE_START_PENDING = 2;
inline constexpr std::uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr std::uint32_t SERVICE_RUNNING = 4;
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr std::uint32_t SERVICE_ACCEPT_SHUTDOWN = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_CONTROL_SHUTDOWN = 5;
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR = 1066;

struct Status {
  std::uint32_t State = 0;
  std::uint32_t Accepts = 0;
  std::uint32_t CheckPoint = 0;
  std::uint32_t WaitHint = 0;
  bool operator==(const Status&) const = default;
};

struct ChangeRequest {
  std::uint32_t Cmd = 0;
  std::uint32_t EventType = 0;
  Status CurrentStatus;
};

struct ExecuteResult {
  bool ServiceSpecific = false;
  std::uint32_t Code = 0;
};

// The handler the dispatcher drives: reads control requests from `r` (a closed channel counts as a stop
// request), writes status reports through `changes` (which returns once the report has been passed on).
class windowsService : public Service {
 public:
  windowsService(Interface& i, Config* c) : i_(i), config_(c) {}
  tolvane::Result<std::shared_ptr<service::Logger>> Logger(ErrorQueue errs) override;
  tolvane::Status Run() override;
  std::string String() const override;
  tolvane::Result<std::shared_ptr<service::Logger>> SystemLogger(ErrorQueue errs) override;

  ExecuteResult Execute(const std::vector<std::string>& args, tolvane::rt::Receiver<ChangeRequest>& r,
                        const std::function<void(Status)>& changes);

 private:
  void setError(std::optional<tolvane::Error> e);
  std::optional<tolvane::Error> getError();

  Interface& i_;
  Config* config_;
  std::mutex errSync_;
  std::optional<tolvane::Error> stopStartErr_;
};

}  // namespace watchdog::service
