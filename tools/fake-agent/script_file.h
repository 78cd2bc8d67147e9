#pragma once
// The fake agent's JSON script file (format in README.md): what it answers to HealthCheck, the
// notification batches and commands every new stream receives, and what an acceptance does.

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent_v1_pb/agent.pb.h"
#include "base/error.h"
#include "fake-agent/fake_agent.h"

namespace tolvane::fake_agent {

struct TimedBatch {
  std::chrono::milliseconds delay{0};
  ::agent::v1::WatchNotificationsResponse batch;
};

struct TimedCommand {
  std::chrono::milliseconds delay{0};
  ::agent::v1::WatchCommandsResponse command;
};

struct ScriptFile {
  ::agent::v1::HealthCheckResponse health;
  std::vector<TimedBatch> batches;
  std::vector<TimedCommand> commands;
};

// `now` (Unix seconds) resolves the relative times ("deadline_in" and the like).
Result<ScriptFile> parse_script_file(const nlohmann::json& doc, int64_t now);

// Serves a script file: HealthCheck answers its health; every new notification stream gets its batches
// and every new command stream its commands, each after its delay, and both then stay open. An accepted
// notification is taken out of the latest batch, which then goes to every open notification stream and
// to every later one. Each acceptance is written as one line to `log`.
class ScriptedAgent {
 public:
  ScriptedAgent(FakeAgent& agent, ScriptFile script, std::ostream& log);

 private:
  void accepted(const RecordedRequest& request);
  void install_notification_script();

  FakeAgent& agent_;
  std::mutex mu_;
  ScriptFile script_;
  std::ostream& log_;
  bool accepted_any_ = false;
};

}  // namespace tolvane::fake_agent
