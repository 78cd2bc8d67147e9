#pragma once
// Where the stand-ins keep the state that Linux has no place for: TOLVANE_PLATFORM_ROOT, or
// /var/lib/tolvane when unset or empty.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace tolvane::win {

std::filesystem::path platform_root();

// The variables that place the emulated machine: the platform root and the code-signing root store. They
// belong to the machine, not to a program's environment block, so a program started on it gets them as
// its starter has them.
inline constexpr std::string_view kMachineVariables[] = {"TOLVANE_PLATFORM_ROOT", "TOLVANE_CODESIGN_ROOTS"};
// "NAME=value" for each machine variable that is set in this process's environment.
std::vector<std::string> machine_environment();

// A named pipe name as the programs spell it: "\\.\pipe\A\B" (either slash, prefix case-insensitive)
// maps to the Unix socket <root>/pipe/A/B; any other name is used as a path as given.
std::filesystem::path pipe_path(std::string_view pipe_name);

// "S-1-5-18" for uid 0, "S-1-22-1-<uid>" for every other user.
std::string sid_for_uid(uid_t uid);

}  // namespace tolvane::win
