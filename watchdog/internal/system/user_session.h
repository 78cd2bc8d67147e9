#pragma once
// A session in which a resource runs: its id, and once needed, its user's token and SID text.

#include <optional>

#include "internal/system/system.h"
#include "windows/sessions.h"

namespace watchdog::system {

class userSession : public ProcessCreator {
 public:
  explicit userSession(std::uint32_t sessionID) : sessionID_(sessionID) {}
  void Close(const ContextPtr& ctx) override;
  tolvane::Result<ProcessPtr> CreateUserProcess(const ContextPtr& ctx, const std::string& cmd,
                                                const std::vector<std::string>& args,
                                                const std::map<std::string, std::string>& envVars) override;
  std::vector<tolvane::slog::Attr> LogAttributes() const override;
  tolvane::Result<ProcessPtr> StartServiceProcess(const ContextPtr& ctx, const std::string& serviceName,
                                                  const std::vector<std::string>& args) override;
  tolvane::Result<std::string> UserID() override;

 private:
  tolvane::Status getUserToken();
  tolvane::Result<std::string> getUserProfileDirectory();

  std::uint32_t sessionID_;
  std::optional<tolvane::win::UserToken> userToken_;
  std::string sid_;
};

// The check a command path must pass: valid UTF-8; cut at every "/", no element empty, "." or "..";
// "." alone passes, and so does a leading "/" (an absolute path here).
bool valid_command_path(const std::string& cmd);

}  // namespace watchdog::system
