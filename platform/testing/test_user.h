#pragma once
// A throwaway user account for tests that start programs as another user.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvane::test {

// A user made for the test (useradd, /bin/false as shell, a home folder in a fresh folder under /tmp that
// everyone may enter) and removed with its home at the end of its life (userdel -r). Needs root.
class TestUser {
 public:
  // The user is named `prefix` + "u" + this process's id; with `with_group`, a group named `prefix` + "g"
  // + the id is made too and given to the user as a supplementary group. made() tells whether it worked.
  explicit TestUser(std::string_view prefix, bool with_group = false);
  ~TestUser();
  TestUser(const TestUser&) = delete;
  TestUser& operator=(const TestUser&) = delete;

  // Nothing when the user is there; the error of the step that failed otherwise.
  const Status& made() const { return made_; }
  const std::string& name() const { return name_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  const std::filesystem::path& home() const { return home_; }
  // The supplementary group, when one was asked for.
  const std::string& group() const { return group_; }
  gid_t extra_gid() const { return extra_gid_; }

 private:
  Status make(std::string_view prefix, bool with_group);

  Status made_;
  std::string name_, group_;
  uid_t uid_ = 0;
  gid_t gid_ = 0, extra_gid_ = 0;
  std::filesystem::path parent_, home_;
  bool made_user_ = false, made_group_ = false;
};

}  // namespace tolvane::test
