#pragma once
// The relaunch's platform operations on this system's stand-ins (platform/windows).

#include <string>
#include <vector>

#include "src/relaunch.h"

namespace halvorn {

// A command line that the system's parser splits back into exactly `args`: the program name in quotes
// when it holds a blank, every other entry quoted and escaped only where it needs to be.
std::string QuoteCommandLine(const std::vector<std::string>& args);

class PlatformRelaunchSystem : public RelaunchSystem {
 public:
  // `args`: this program's argument list, the program path first.
  explicit PlatformRelaunchSystem(std::vector<std::string> args) : args_(std::move(args)) {}

  tolvane::Result<std::vector<SessionEntry>> EnumerateSessions() override;
  tolvane::Result<std::vector<ProcessEntry>> ProcessSnapshot() override;
  tolvane::Result<std::uint32_t> ProcessIdToSessionId(std::uint32_t pid) override;
  tolvane::Result<std::unique_ptr<UserTokenHandle>> QueryUserToken(std::uint32_t session_id) override;
  tolvane::Result<std::string> ModuleFileName() override;
  std::string CommandLine() override;
  tolvane::Result<std::unique_ptr<ChildProcess>> CreateProcessAsUser(
      const UserTokenHandle& token, const std::string& application, const std::string& command_line) override;
  void Sleep(std::chrono::milliseconds duration) override;

 private:
  std::vector<std::string> args_;
};

}  // namespace halvorn
