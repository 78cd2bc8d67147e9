#pragma once
// The Authenticode check of a downloaded installer: the system's trust verification must accept the
// file's embedded signature and chain, and the name of the file's first signer must contain the
// publisher word "Microsoft" in any letter case. Stateless; logs nothing; each error names the step
// that failed.

#include <string>

#include "base/error.h"

namespace watchdog::tolvane_ui {

inline constexpr const char* kExpectedPublisher = "Microsoft";

// No error: the file at `path` is trusted and signed by the expected publisher.
tolvane::Status verifyAuthenticode(const std::string& path);

// The system's trust verification of the file (the verification state is released on every path).
tolvane::Status verifyTrustChain(const std::string& path);

// The subject's simple display name of the first signer's certificate, as UTF-8, up to its first zero.
tolvane::Result<std::string> signerName(const std::string& path);

// Unicode simple lower-casing, one code point at a time; invalid UTF-8 becomes U+FFFD.
std::string lower_case(const std::string& text);

}  // namespace watchdog::tolvane_ui
