#pragma once
// COM apartments as a per-thread state. Linux has no COM; the programs still pair every initialisation
// with an uninitialisation per thread, so the stand-in keeps the apartment kind and the count of
// successful initialisations for each thread and answers with the codes the real calls give.

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tolvane::win {

using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);

inline bool failed(HRESULT hr) {
  return hr < 0;
}

enum class Apartment { None, SingleThreaded, MultiThreaded };

// S_OK when this call put the thread into the apartment, S_FALSE when the thread is in that apartment
// already (the count still goes up), RPC_E_CHANGED_MODE when it is in the other kind.
HRESULT co_initialize(Apartment apartment);
// Undoes one successful co_initialize (S_OK or S_FALSE); the thread leaves its apartment with the last.
void co_uninitialize();
// The calling thread's apartment.
Apartment current_apartment();

// "HRESULT(0x80010106)": the code as eight upper-case hexadecimal digits.
std::string hresult_text(HRESULT hr);
// An error carrying the code (as its OS code) and a short text that names it.
Error hresult_error(HRESULT hr);

}  // namespace tolvane::win
