/*
 * Makes a real account through TestUser and compares what the object reports with the user
 * database and the file system, then destroys it and checks that account, group and home are gone.
 * Making an account needs root, so the test is skipped for other users.
 */
#include "testing/test_user.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "testing/matchers.h"

namespace tolvane::test {
namespace {

namespace fs = std::filesystem;

TEST(TestUser, IsMadeWithItsHomeAndGroupAndRemovedWithThem) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  auto user = std::make_unique<TestUser>("kt", true);
  ASSERT_THAT(user->made(), IsOk());
  // Copies, because the checks after reset() need them when the object is gone.
  const std::string name = user->name(), group = user->group();
  const fs::path home = user->home();
  EXPECT_EQ(name, "ktu" + std::to_string(::getpid()));

  const passwd* pw = ::getpwnam(name.c_str());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, user->uid());
  EXPECT_EQ(pw->pw_gid, user->gid());
  EXPECT_EQ(fs::path(pw->pw_dir), home);
  struct stat st {};
  ASSERT_EQ(::stat(home.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user->uid());
  ASSERT_EQ(::stat(home.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u) << "the user reaches its home";
  gid_t groups[64];
  int count = 64;
  // getgrouplist returns -1 when the array is too small; otherwise count becomes the number of
  // groups filled in.
  ASSERT_GE(::getgrouplist(name.c_str(), user->gid(), groups, &count), 0);
  EXPECT_NE(std::find(groups, groups + count, user->extra_gid()), groups + count);

  user.reset();
  EXPECT_EQ(::getpwnam(name.c_str()), nullptr);
  EXPECT_EQ(::getgrnam(group.c_str()), nullptr);
  EXPECT_FALSE(fs::exists(home.parent_path()));
}

}  // namespace
}  // namespace tolvane::test
