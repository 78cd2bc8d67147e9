/*
 * Looks up service entries in the services folder, reports their state and starts their commands.
 * connect() yields a ServiceManager that holds the folder, and open_service() turns a name into a
 * ServiceHandle with its own descriptor and the matched file name. The handle keeps no parsed
 * state: query_status() and start() read the entry from disk on each call, and start() writes it
 * back through write_entry(). Where an entry names a process, recorded_process_start() checks it
 * against the running processes before the state is reported.
 */
#include "windows/service_manager.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "windows/launch.h"
#include "windows/numbers.h"
#include "windows/platform_root.h"
#include "windows/process.h"
#include "windows/stand_in_file.h"

// Stays at global scope: declared inside the namespace it would name a different variable from the
// C library's.
extern char** environ;

namespace tolvane::win {

namespace {

constexpr std::string_view kSuffix = ".service";

// Only the four codes listed have a text; another code is still carried as the OS code but reads
// "Unknown error.", so a new one needs its own case.
Error service_error(int code) {
  switch (code) {
    case 5:
      return Error(ErrorKind::PermissionDenied, "Access is denied.").with_os_code(code);
    case ERROR_SERVICE_ALREADY_RUNNING:
      return Error(ErrorKind::AlreadyExists, "An instance of the service is already running.")
          .with_os_code(code);
    case ERROR_SERVICE_DISABLED:
      return Error(
                 ErrorKind::Unavailable,
                 "The service cannot be started, either because it is disabled or because it has no enabled "
                 "devices associated with it.")
          .with_os_code(code);
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return Error(ErrorKind::NotFound, "The specified service does not exist as an installed service.")
          .with_os_code(code);
    default:
      return Error(ErrorKind::Other, "Unknown error.").with_os_code(code);
  }
}

Error bad_entry(const std::string& file, const std::string& what) {
  return Error(ErrorKind::InvalidData, "the service entry " + file + " " + what);
}

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::uint32_t> parse_state(const std::string& text) {
  static const std::map<std::string, std::uint32_t> names{{"stopped", SERVICE_STOPPED},
                                                          {"start_pending", SERVICE_START_PENDING},
                                                          {"stop_pending", SERVICE_STOP_PENDING},
                                                          {"running", SERVICE_RUNNING},
                                                          {"continue_pending", SERVICE_CONTINUE_PENDING},
                                                          {"pause_pending", SERVICE_PAUSE_PENDING},
                                                          {"paused", SERVICE_PAUSED}};
  if (text.empty()) return SERVICE_STOPPED;
  if (auto it = names.find(text); it != names.end()) return it->second;
  auto n = parse_decimal(text, SERVICE_PAUSED);
  if (n && *n >= SERVICE_STOPPED) return std::uint32_t(*n);
  return std::nullopt;
}

std::optional<std::uint32_t> parse_start_type(const std::string& text) {
  if (text.empty() || text == "demand") return SERVICE_DEMAND_START;
  if (text == "auto") return SERVICE_AUTO_START;
  if (text == "disabled") return SERVICE_DISABLED;
  auto n = parse_decimal(text, SERVICE_DISABLED);
  if (n) return std::uint32_t(*n);
  return std::nullopt;
}

// The map is what gets rewritten; the typed fields are checked readings of it. Code that changes
// an entry must change values, as start() does, since write_entry() is given only the map.
struct Entry {
  std::map<std::string, std::string> values;  // every line, unknown keys kept on rewrite
  std::uint32_t state = SERVICE_STOPPED;
  std::uint32_t start_type = SERVICE_DEMAND_START;
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start_time;
};

Result<Entry> read_entry(int folder, const std::string& file) {
  ASSIGN_OR_RETURN(std::string text, read_stand_in_file_at(folder, file));
  Entry e;
  e.values = parse_key_values(text);
  auto get = [&](const char* key) {
    auto it = e.values.find(key);
    return it == e.values.end() ? std::string() : it->second;
  };
  auto state = parse_state(get("STATE"));
  if (!state) return fail(bad_entry(file, "has an unknown STATE: " + get("STATE")));
  auto type = parse_start_type(get("START_TYPE"));
  if (!type) return fail(bad_entry(file, "has an unknown START_TYPE: " + get("START_TYPE")));
  // An absent or empty PID becomes 0, meaning no process, while text that is no process id fails
  // the read instead of passing for a service without one.
  auto pid = get("PID").empty() ? std::optional<std::uint64_t>(0) : parse_decimal(get("PID"), UINT32_MAX);
  if (!pid) return fail(bad_entry(file, "has a PID that is no process id: " + get("PID")));
  if (!get("START_TIME").empty()) {
    e.start_time = parse_decimal(get("START_TIME"));
    if (!e.start_time)
      return fail(bad_entry(file, "has a START_TIME that is no number: " + get("START_TIME")));
  }
  e.state = *state;
  e.start_type = *type;
  e.pid = std::uint32_t(*pid);
  return e;
}

// The start time of the process the entry records when it still runs (a zombie has ended).
std::optional<std::uint64_t> recorded_process_start(const Entry& e) {
  auto entry = process_entry(e.pid);
  if (!entry) return std::nullopt;
  // A process id can be used again, so a recorded start time must match as well. With PID=812 and
  // START_TIME=5000, a process 812 that started at 9000 is another one and the result is nullopt.
  // Without START_TIME the id alone picks the process.
  if (e.start_time) {
    if (entry->start_time != *e.start_time) return std::nullopt;
  }
  auto p = Process::open(*entry);
  if (!p || p->has_ended()) return std::nullopt;
  return entry->start_time;
}

Status write_entry(int folder, const std::string& file, const std::map<std::string, std::string>& values) {
  static std::atomic<std::uint64_t> counter{0};
  std::string text;
  for (const auto& [k, v] : values)
    text += k + "=" + v + "\n";
  // The process id keeps names apart between processes and the atomic counter between threads, as
  // in ".spooler.service.812.0.tmp". The ".tmp" ending also keeps open_service() from taking a
  // leftover for an entry.
  const std::string temp =
      "." + file + "." + std::to_string(::getpid()) + "." + std::to_string(counter++) + ".tmp";
  UniqueFd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return fail(Error::from_errno(errno, "write the service entry " + file));
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because unlinkat() may overwrite errno.
      int err = errno;
      ::unlinkat(folder, temp.c_str(), 0);
      return fail(Error::from_errno(err, "write the service entry " + file));
    }
    done += size_t(n);
  }
  fd.reset();
  // The rename replaces the entry in one step, so a reader opens either the old text or the new
  // one, not a half-written file.
  if (::renameat(folder, temp.c_str(), folder, file.c_str()) != 0) {
    int err = errno;
    ::unlinkat(folder, temp.c_str(), 0);
    return fail(Error::from_errno(err, "write the service entry " + file));
  }
  return {};
}

}  // namespace

Result<ServiceManager> ServiceManager::connect(std::uint32_t access) {
  // Bits beyond SC_MANAGER_CONNECT need root: SC_MANAGER_ALL_ACCESS leaves 0xF003E after the mask,
  // SC_MANAGER_CONNECT leaves 0.
  if ((access & ~SC_MANAGER_CONNECT) != 0 && ::geteuid() != 0) return fail(service_error(5));
  UniqueFd folder(::open((platform_root() / "services").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // A missing folder is no error: the manager then holds an empty descriptor, and open_service()
  // answers that the service does not exist.
  if (!folder && errno != ENOENT) return fail(Error::from_errno(errno, "open the service database"));
  return ServiceManager(std::move(folder));
}

Result<ServiceHandle> ServiceManager::open_service(std::string_view name, std::uint32_t) const {
  if (!folder_ || name.empty() || name.find('/') != std::string_view::npos)
    return fail(service_error(ERROR_SERVICE_DOES_NOT_EXIST));
  std::string found;
  TRY_CONTEXT("list the service database: ", for_each_entry(folder_.get(), [&](const dirent& e) {
                const std::string_view file = e.d_name;
                if (file.size() <= kSuffix.size() || file.substr(file.size() - kSuffix.size()) != kSuffix)
                  return true;
                if (!same_ascii_case_insensitive(file.substr(0, file.size() - kSuffix.size()), name))
                  return true;
                found = std::string(file);
                return false;
              }));
  if (found.empty()) return fail(service_error(ERROR_SERVICE_DOES_NOT_EXIST));
  // A second descriptor for the same folder lets the handle go on working after the manager is
  // closed or destroyed.
  UniqueFd folder(::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return fail(Error::from_errno(errno, "open the service database"));
  return ServiceHandle(std::move(folder), std::move(found));
}

Status ServiceManager::close() {
  // Ownership is given up before closing, so the destructor does not close the same number again,
  // and a repeated close() finds nothing to do and succeeds.
  int fd = folder_.release();
  if (fd >= 0 && ::close(fd) != 0) return fail(Error::from_errno(errno));
  return {};
}

Result<ServiceStatusProcess> ServiceHandle::query_status() const {
  ASSIGN_OR_RETURN(Entry e, read_entry(folder_.get(), file_));
  ServiceStatusProcess status{e.state, e.pid, 0};
  // A state other than stopped holds only while the recorded process runs. If STATE=running and
  // process 812 has ended, the answer is stopped with id 0, but the file is left as it was. With
  // process id 0 the recorded state is returned unchecked.
  if (e.state != SERVICE_STOPPED && e.pid != 0) {
    auto start = recorded_process_start(e);
    status =
        start ? ServiceStatusProcess{e.state, e.pid, *start} : ServiceStatusProcess{SERVICE_STOPPED, 0, 0};
  }
  return status;
}

Status ServiceHandle::start(const std::vector<std::string>& args) const {
  ASSIGN_OR_RETURN(Entry e, read_entry(folder_.get(), file_));
  if (e.start_type == SERVICE_DISABLED) return fail(service_error(ERROR_SERVICE_DISABLED));
  // Asks query_status() rather than e.state, so an entry still marked running after its process
  // ended can be started again. Pending and paused states are refused here like a running one.
  ASSIGN_OR_RETURN(ServiceStatusProcess status, query_status());
  if (status.current_state != SERVICE_STOPPED) return fail(service_error(ERROR_SERVICE_ALREADY_RUNNING));
  std::string line = e.values["COMMAND"];
  if (line.empty()) return fail(Error::from_errno(ENOENT));
  for (const auto& a : args)
    line += " " + quote_argument(a);
  ASSIGN_OR_RETURN(UserToken token, token_for_uid(::geteuid()));
  std::vector<std::string> environment;
  for (char** v = environ; *v != nullptr; ++v)
    environment.emplace_back(*v);
  ASSIGN_OR_RETURN(Process process, launch_as_user(token, line, environment, "/"));
  // The id and start time are known only after the launch. Keys other than these three go back as
  // they were read.
  e.values["STATE"] = "running";
  e.values["PID"] = std::to_string(process.pid());
  e.values["START_TIME"] = std::to_string(process.start_time());
  return write_entry(folder_.get(), file_, e.values);
}

Status ServiceHandle::close() {
  int fd = folder_.release();
  if (fd >= 0 && ::close(fd) != 0) return fail(Error::from_errno(errno));
  return {};
}

}  // namespace tolvane::win
