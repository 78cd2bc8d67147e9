#pragma once
// The command stream task: reads the agent's WatchCommands stream and puts every command, unchanged, on
// the command channel.

#include <memory>

#include "base/error.h"
#include "src/connection/grpc/streams/reader.h"
#include "src/connection/grpc/streams/registry.h"

namespace tolvane::connection::streams {

inline constexpr char kCommandTarget[] = "tolvane_ui_lib::connection::grpc::streams::command";

// Same ends and exit-action rule as the notification stream task.
Status run_command_stream(std::shared_ptr<ChannelPair<agent::v1::Command>> pair, rt::CancellationToken token,
                          OnStreamExit on_exit, const StreamOpener<agent::v1::WatchCommandsResponse>& open);

}  // namespace tolvane::connection::streams
