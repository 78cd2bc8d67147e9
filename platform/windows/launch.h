#pragma once
// Starting a program as another user, the way a session user's process is created: a new session,
// the user's groups, gid and uid (each change checked), exactly the given environment, the given
// working folder, standard descriptors on /dev/null and no other descriptor. The program and its
// arguments come from a command line split by Windows' rules. The child is handed to init (double
// fork), so the caller keeps no zombie; only its process id is returned.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "windows/sessions.h"

namespace tolvane::win {

// Splits a command line into argv as the system's parser does: the program name runs to the closing
// quote (no escapes) or the first blank; other arguments honour quotes, 2n backslashes before a
// quote give n backslashes, 2n+1 give n and a literal quote.
std::vector<std::string> split_command_line(std::string_view line);

// Starts the program named by the head of `command_line`; `environment` holds "NAME=value" entries.
Result<std::uint32_t> launch_as_user(const UserToken& token, std::string_view command_line,
                                     const std::vector<std::string>& environment,
                                     const std::string& working_folder);

}  // namespace tolvane::win
