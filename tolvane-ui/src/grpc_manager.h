#pragma once
// The agent link's manager task: runs the bridge loop as a task of its own and logs how it ended.

#include "src/log_target.h"

namespace tolvane::lib {

struct AppState;

// Runs on the runtime of the calling task until the bridge loop ends (for the life of the process).
void grpc_manager();
void grpc_manager(AppState& state);

}  // namespace tolvane::lib
