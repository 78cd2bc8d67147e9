#pragma once
// The calling user's logon name and display name, from the password database.

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::win {

// pw_name of the calling user. Errors: "Not valid unicode" (InvalidData); no entry: the system's text.
Result<std::string> user_name();

// The full name: the first comma-separated field of the calling user's GECOS. Errors: "Missing record"
// (NotFound) when it is empty, "Not valid unicode" (InvalidData); no entry: the system's text.
Result<std::string> user_display_name();

// The display name within a GECOS text, by the rules above.
Result<std::string> display_name_from_gecos(std::string_view gecos);

}  // namespace tolvane::win
