/*
 * Tracks one apartment kind and one nesting count per thread, so threads never affect each other
 * and no lock is needed. The kind is None exactly while the count is 0, which lets a thread choose
 * another apartment after its last uninitialise.
 */
#include "windows/com.h"

#include <fmt/format.h>

namespace tolvane::win {

namespace {

struct ThreadApartment {
  Apartment kind = Apartment::None;
  int count = 0;
};

ThreadApartment& this_thread() {
  thread_local ThreadApartment state;
  return state;
}

}  // namespace

HRESULT co_initialize(Apartment apartment) {
  auto& state = this_thread();
  if (apartment == Apartment::None) return E_FAIL;
  if (state.kind == Apartment::None) {
    state.kind = apartment;
    state.count = 1;
    return S_OK;
  }
  if (state.kind != apartment) return RPC_E_CHANGED_MODE;
  ++state.count;
  return S_FALSE;
}

void co_uninitialize() {
  auto& state = this_thread();
  // An unmatched call changes nothing, so the count cannot drop below 0.
  if (state.count == 0) return;
  if (--state.count == 0) state.kind = Apartment::None;
}

Apartment current_apartment() {
  return this_thread().kind;
}

std::string hresult_text(HRESULT hr) {
  // Without the unsigned cast a failure code, being negative, would print with a minus sign.
  return fmt::format("HRESULT(0x{:08X})", static_cast<uint32_t>(hr));
}

Error hresult_error(HRESULT hr) {
  std::string text;
  switch (hr) {
    case RPC_E_CHANGED_MODE:
      text = "Cannot change thread mode after it is set.";
      break;
    case E_FAIL:
      text = "Unspecified error";
      break;
    default:
      text = "COM call failed";
  }
  return Error(ErrorKind::Other, fmt::format("{} ({})", text, hresult_text(hr))).with_os_code(hr);
}

}  // namespace tolvane::win
