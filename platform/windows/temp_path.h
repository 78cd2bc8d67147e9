#pragma once
// The temporary-folder lookups: GetTempPathW and GetTempPath2W. Both write the folder, ending in a
// separator, as UTF-16 with a terminating zero and answer its length without the zero; a buffer that is
// too small gets nothing and the answer is the size needed, zero included; 0 means failure, with the
// error in GetLastError().
//
// GetTempPathW: TMPDIR when set and not empty, else /tmp. GetTempPath2W: for root (the system account)
// the system's own temporary folder, <root>/drive/Windows/SystemTemp, which only root may write to
// (made on first use, mode 0700; a folder there that is not a root-owned directory closed to others is
// refused); for everyone else what GetTempPathW answers.

#include <cstdint>

#include "base/error.h"

namespace tolvane::win {

uint32_t GetTempPathW(uint32_t buffer_length, char16_t* buffer);
uint32_t GetTempPath2W(uint32_t buffer_length, char16_t* buffer);

// The error of the last failed call on this thread, and its setter.
Error GetLastError();
void SetLastError(Error error);

}  // namespace tolvane::win
