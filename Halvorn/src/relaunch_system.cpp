#include "src/relaunch_system.h"

#include <thread>

#include <unistd.h>

extern char** environ;

#include "base/utf8.h"
#include "src/log_relay.h"
#include "windows/launch.h"
#include "windows/process.h"
#include "windows/sessions.h"

namespace halvorn {

using tolvane::Error;
using tolvane::ErrorKind;
using tolvane::fail;

namespace {

constexpr size_t kModulePathBuffer = 260;

class Token : public UserTokenHandle {
 public:
  explicit Token(tolvane::win::UserToken token) : token(std::move(token)) {}
  tolvane::win::UserToken token;
};

class Child : public ChildProcess {
 public:
  Child(tolvane::win::Process process, tolvane::UniqueFd relay)
      : process_(std::move(process)), relay_(std::move(relay)) {}
  void Wait(const LogWriter& log) override {
    RelayLog(relay_.get(), process_.fd(), log);
    (void)process_.wait();
  }

 private:
  tolvane::win::Process process_;
  tolvane::UniqueFd relay_;
};

}  // namespace

std::string QuoteCommandLine(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i == 0) {
      // The program name ends at its closing quote; it has no escapes.
      const bool quote = args[0].empty() || args[0].find_first_of(" \t") != std::string::npos;
      out += quote ? '"' + args[0] + '"' : args[0];
      continue;
    }
    out += ' ';
    out += tolvane::win::quote_argument(args[i]);
  }
  return out;
}

tolvane::Result<std::vector<SessionEntry>> PlatformRelaunchSystem::EnumerateSessions() {
  ASSIGN_OR_RETURN(auto sessions, tolvane::win::enumerate_sessions());
  std::vector<SessionEntry> out;
  out.reserve(sessions.size());
  for (const auto& s : sessions)
    out.push_back({s.id, s.active});
  return out;
}

tolvane::Result<std::vector<ProcessEntry>> PlatformRelaunchSystem::ProcessSnapshot() {
  ASSIGN_OR_RETURN(auto processes, tolvane::win::process_snapshot());
  std::vector<ProcessEntry> out;
  out.reserve(processes.size());
  for (auto& p : processes)
    out.push_back({p.pid, std::move(p.exe_name)});
  return out;
}

tolvane::Result<std::uint32_t> PlatformRelaunchSystem::ProcessIdToSessionId(std::uint32_t pid) {
  return tolvane::win::process_session_id(pid);
}

tolvane::Result<std::unique_ptr<UserTokenHandle>> PlatformRelaunchSystem::QueryUserToken(
    std::uint32_t session_id) {
  // Only the system account may have a session user's token.
  if (::geteuid() != 0)
    return fail(Error(ErrorKind::PermissionDenied, "A required privilege is not held by the client."));
  ASSIGN_OR_RETURN(auto token, tolvane::win::query_user_token(session_id));
  return std::unique_ptr<UserTokenHandle>(std::make_unique<Token>(std::move(token)));
}

tolvane::Result<std::string> PlatformRelaunchSystem::ModuleFileName() {
  std::error_code ec;
  const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(Error(ErrorKind::Io, "read /proc/self/exe: " + ec.message()));
  // The path must fit the platform's buffer with its terminating zero.
  if (tolvane::utf16_length(path.string()) >= kModulePathBuffer)
    return fail(ErrorKind::InvalidInput, "The data area passed to a system call is too small.");
  return path.string();
}

std::string PlatformRelaunchSystem::CommandLine() {
  return QuoteCommandLine(args_);
}

tolvane::Result<std::unique_ptr<ChildProcess>> PlatformRelaunchSystem::CreateProcessAsUser(
    const UserTokenHandle& token, const std::string& application, const std::string& command_line) {
  // No environment block of its own: the copy gets this process's environment (with the session's display
  // attachment, which the launch adds from the token, and the relay for its log lines) and this process's
  // working folder.
  const std::string relay_entry = std::string(kLogRelayVariable) + "=";
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with(relay_entry)) environment.emplace_back(*e);
  // The copy may not write the log: it hands its lines over (log_relay.h).
  ASSIGN_OR_RETURN(LogRelay relay, MakeLogRelay());
  environment.push_back(relay_entry + std::to_string(tolvane::win::kInheritedFd));
  tolvane::win::LaunchOptions options;
  options.application = application;
  // The job that ends the copy with this process: the main thread starts it and lives as long as this
  // process does.
  options.die_with_parent = true;
  options.inherited_fd = relay.theirs.get();
  ASSIGN_OR_RETURN(
      tolvane::win::Process process,
      tolvane::win::launch_as_user(static_cast<const Token&>(token).token, command_line, environment,
                                   /*working_folder=*/"", options));
  return std::unique_ptr<ChildProcess>(std::make_unique<Child>(std::move(process), std::move(relay.ours)));
}

void PlatformRelaunchSystem::Sleep(std::chrono::milliseconds duration) {
  std::this_thread::sleep_for(duration);
}

}  // namespace halvorn
