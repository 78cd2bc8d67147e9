/*
 * Checks the per-thread apartment count and the text form of result codes. The first test walks
 * one thread through entering, refused changes of mode and leaving, so its calls depend on the
 * state left by those before them.
 */
#include <thread>

#include <gtest/gtest.h>

#include "windows/com.h"

namespace tolvane::win {
namespace {

// Each case runs on a fresh thread: apartments are per thread.
template <class F>
void on_new_thread(F&& f) {
  std::thread(std::forward<F>(f)).join();
}

TEST(ComTest, ApartmentsAreCountedPerThread) {
  on_new_thread([] {
    EXPECT_EQ(co_initialize(Apartment::SingleThreaded), S_OK);
    EXPECT_EQ(co_initialize(Apartment::SingleThreaded), S_FALSE);
    EXPECT_EQ(co_initialize(Apartment::MultiThreaded), RPC_E_CHANGED_MODE);
    on_new_thread([] { EXPECT_EQ(current_apartment(), Apartment::None); });
    // Two calls were counted, the S_OK and the S_FALSE one, and the refused one was not: this
    // release leaves one, and the next ends the apartment.
    co_uninitialize();
    EXPECT_EQ(current_apartment(), Apartment::SingleThreaded);
    co_uninitialize();
    EXPECT_EQ(current_apartment(), Apartment::None);
    co_uninitialize();  // one too many: no effect
    EXPECT_EQ(co_initialize(Apartment::MultiThreaded), S_OK);
    EXPECT_EQ(co_initialize(Apartment::SingleThreaded), RPC_E_CHANGED_MODE);
    EXPECT_EQ(current_apartment(), Apartment::MultiThreaded);
  });
}

TEST(ComTest, CodesAreWrittenAsEightUpperCaseHexDigits) {
  EXPECT_EQ(hresult_text(RPC_E_CHANGED_MODE), "HRESULT(0x80010106)");
  EXPECT_EQ(hresult_text(S_FALSE), "HRESULT(0x00000001)");
  // The top bit is set, so the value is written unsigned and cast to the signed type.
  EXPECT_EQ(hresult_text(static_cast<HRESULT>(0x8007000Eu)), "HRESULT(0x8007000E)");
  auto error = hresult_error(RPC_E_CHANGED_MODE);
  EXPECT_EQ(error.os_code(), RPC_E_CHANGED_MODE);
  EXPECT_EQ(error.message(), "Cannot change thread mode after it is set. (HRESULT(0x80010106))");
}

}  // namespace
}  // namespace tolvane::win
