#pragma once
// Known folders. The machine-wide ones live under the platform root's "drive" folder; Profile is the
// user's home folder.
//
// Every installation has the system drive and its machine folders (ProgramData, Program Files,
// Program Files (x86), Windows), so a fresh platform root has them too: the lookups below make those
// that are missing (and the root folder, when its parent exists), mode 0755 less the umask. Below the
// root they are made one component at a time, never through a link (a link planted in the root is not
// followed either, as base/safe_file.h says), and what another process made first is left as it is.
// What cannot be made is for the caller's use of the path to report.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace tolvane::win {

enum class KnownFolder { ProgramData, ProgramFiles, ProgramFilesX86, Profile };

// The folder as UTF-8 text:
//   ProgramData     <root>/drive/ProgramData
//   ProgramFiles    <root>/drive/Program Files
//   ProgramFilesX86 <root>/drive/Program Files (x86)
//   Profile         HOME when set and not empty, else the home folder of the password database's entry
//                   for the calling user
// An error (kind InvalidData, "Not valid unicode") when the text is not valid UTF-8, and (kind NotFound,
// carrying E_FAIL) when the calling user has no home folder.
Result<std::string> known_folder_path(KnownFolder folder);

// ALLUSERSPROFILE as the programs read it; unset or empty, the ProgramData folder (which Windows sets it
// to), never a path from the file system's root.
std::string all_users_profile();

// The root of the system drive: <root>/drive.
std::filesystem::path system_drive();

// Expands "%NAME%" references with the process environment (exact name first, then ignoring letter
// case, as the platform's names are case-insensitive); an undefined name or a lone "%" stays as it is.
Result<std::string> expand_environment_strings(std::string_view text);

}  // namespace tolvane::win
