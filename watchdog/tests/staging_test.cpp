/*
 * Checks how the temporary folder for staging is found. Lookup functions with fixed answers test
 * how callGetTempPath treats errors, lengths and odd characters. Then the environment decides
 * through the older lookup, and finally the newer lookup is run for the current account, where
 * root gets a private folder below the temporary platform root.
 */
#include "internal/agent_resources/tolvane_ui/staging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "testing/matchers.h"
#include "testing/test_env.h"
#include "windows/temp_path.h"

namespace watchdog::tolvane_ui {
namespace {

namespace fs = std::filesystem;
using tolvane::test::IsErrorWith;
using tolvane::test::IsOkAndHolds;

// Lookups of the GetTempPath2W form with fixed answers.
uint32_t fails(uint32_t, char16_t*) {
  // The return value 0 signals the failure; the reason is left in the last error, from where it
  // reaches the message.
  tolvane::win::SetLastError(tolvane::Error("Access is denied."));
  return 0;
}
// Writes nothing to the buffer, so the reported length alone has to lead to the error.
uint32_t too_long(uint32_t, char16_t*) {
  return 300;
}
uint32_t answers(uint32_t length, char16_t* buffer) {
  std::u16string text = u"C:\\Temp\\";
  // copy adds no terminating zero; the returned count, 8 here, says how much of the buffer is
  // valid.
  text.copy(buffer, std::min<size_t>(length, text.size()));
  return static_cast<uint32_t>(text.size());
}
uint32_t answers_with_zero(uint32_t, char16_t* buffer) {
  // The explicit length 9 keeps the zero and the text after it in the string. The result is
  // expected to end at that zero, as "C:\A".
  std::u16string text(u"C:\\A\0junk", 9);
  text.copy(buffer, text.size());
  return static_cast<uint32_t>(text.size());
}
uint32_t answers_surrogate(uint32_t, char16_t* buffer) {
  std::u16string text = u"C:\\x";
  // Half of a surrogate pair has no UTF-8 form; it is expected as U+FFFD, the bytes EF BF BD.
  text += char16_t(0xD800);
  text += u"\\";
  text.copy(buffer, text.size());
  return static_cast<uint32_t>(text.size());
}

TEST(Staging, AnswersOfTheLookup) {
  EXPECT_THAT(callGetTempPath(fails), IsErrorWith("GetTempPath2W failed: Access is denied."));
  EXPECT_THAT(callGetTempPath(too_long),
              IsErrorWith("GetTempPath2W reported an unexpectedly long path (300 chars)"));
  EXPECT_THAT(callGetTempPath(answers), IsOkAndHolds("C:\\Temp\\"));
  EXPECT_THAT(callGetTempPath(answers_with_zero), IsOkAndHolds("C:\\A"));
  EXPECT_THAT(callGetTempPath(answers_surrogate), IsOkAndHolds("C:\\x\xEF\xBF\xBD\\"));
}

TEST(Staging, WithoutTheNewerLookupTheOlderOneAnswers) {
  tolvane::test::TempDir dir;
  tolvane::test::ScopedEnv env;
  env.set("TMPDIR", dir.path().string());
  EXPECT_THAT(secureTempDir([]() -> TempPathProc { return nullptr; }),
              IsOkAndHolds(dir.path().string() + "/"));
  EXPECT_THAT(legacyTempDir(), IsOkAndHolds(dir.path().string() + "/"));
  // The value has 301 characters; the trailing slash and the terminating zero bring the needed
  // size to 303.
  env.set("TMPDIR", "/" + std::string(300, 'd'));
  EXPECT_THAT(legacyTempDir(), IsErrorWith("GetTempPath reported an unexpectedly long path (303 chars)"));
  env.unset("TMPDIR");
  EXPECT_THAT(legacyTempDir(), IsOkAndHolds("/tmp/"));
}

TEST(Staging, SystemAccountGetsAFolderOnlyItCanWrite) {
  tolvane::test::PlatformRoot root;
  tolvane::test::TempDir dir;
  tolvane::test::ScopedEnv env;
  env.set("TMPDIR", dir.path().string());
  // Any account but root is given the TMPDIR folder, and the checks below need root.
  if (::geteuid() != 0) {
    EXPECT_THAT(secureTempDir(), IsOkAndHolds(dir.path().string() + "/"));
    return;
  }
  fs::path system_temp = root.path() / "drive" / "Windows" / "SystemTemp";
  EXPECT_THAT(secureTempDir(), IsOkAndHolds(system_temp.string() + "/"));
  struct stat st {};
  ASSERT_EQ(::stat(system_temp.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, 0u);

  // A folder others may write to, or a link planted in its place, is not used.
  ASSERT_EQ(::chmod(system_temp.c_str(), 0777), 0);
  // TMPDIR still names a usable folder, yet the result is an error and not a fallback to it.
  EXPECT_THAT(secureTempDir(), IsErrorWith(::testing::StartsWith("GetTempPath2W failed: ")));
  fs::remove(system_temp);
  // The link leads to an existing folder, so the refusal does not come from a missing target.
  fs::create_directory_symlink(dir.path(), system_temp);
  EXPECT_THAT(secureTempDir(), IsErrorWith(::testing::StartsWith("GetTempPath2W failed: ")));
}

}  // namespace
}  // namespace watchdog::tolvane_ui
