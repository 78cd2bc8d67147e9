#pragma once
// The named-pipe transport: the client end of the pipe that pipe_path() maps a pipe name to (a Unix
// stream socket).

#include <string_view>

#include "grpc/channel.h"

namespace tolvane::grpc {

// One connection attempt, no waiting and no retry: a missing pipe, a server with a full backlog or a
// refused access fail at once with the OS error. The server end must belong to root or to the user this
// process runs as; any other owner is refused with a PermissionDenied error.
Result<UniqueFd> open_pipe(std::string_view pipe_name);

}  // namespace tolvane::grpc
