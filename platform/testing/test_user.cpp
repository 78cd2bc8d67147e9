#include "testing/test_user.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <sys/stat.h>
#include <chrono>

#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "testing/child.h"

namespace tolvane::test {

namespace {

using namespace std::chrono_literals;

// Runs an account tool. Tests run side by side, and the tools give up at once while another one holds
// the account files' lock ("cannot lock /etc/passwd; try again later."): that failure alone is tried
// again, for at most 30 s.
Status account_tool(std::vector<std::string> argv) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    auto ran = output_of(argv);
    if (ran) return {};
    if (ran.error().message().find("try again later") == std::string::npos ||
        std::chrono::steady_clock::now() >= end) {
      return fail(ran.error());
    }
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace

TestUser::TestUser(std::string_view prefix, bool with_group) {
  made_ = make(prefix, with_group);
}

Status TestUser::make(std::string_view prefix, bool with_group) {
  if (::geteuid() != 0) return fail(ErrorKind::PermissionDenied, "making a test user needs root");
  const std::string tag = std::to_string(::getpid());
  name_ = std::string(prefix) + "u" + tag;
  // A user or group of a run that ended before cleaning up (a reused process id) goes first.
  (void)output_of({"userdel", "-r", name_});

  std::string parent =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "-user.XXXXXX")).string();
  if (::mkdtemp(parent.data()) == nullptr) return fail(Error::from_errno(errno, "mkdtemp " + parent));
  parent_ = parent;
  if (::chmod(parent.c_str(), 0755) != 0) return fail(Error::from_errno(errno, "chmod " + parent));
  home_ = parent_ / "home";

  std::vector<std::string> useradd = {"useradd", "-m", "-d", home_.string(), "-s", "/bin/false"};
  if (with_group) {
    group_ = std::string(prefix) + "g" + tag;
    (void)output_of({"groupdel", group_});
    TRY_CONTEXT("groupadd: ", account_tool({"groupadd", group_}));
    made_group_ = true;
    useradd.insert(useradd.end(), {"-G", group_});
  }
  useradd.push_back(name_);
  TRY_CONTEXT("useradd: ", account_tool(useradd));
  made_user_ = true;

  const passwd* pw = ::getpwnam(name_.c_str());
  if (!pw) return fail(ErrorKind::NotFound, "no passwd entry for " + name_);
  uid_ = pw->pw_uid;
  gid_ = pw->pw_gid;
  if (with_group) {
    const struct group* gr = ::getgrnam(group_.c_str());
    if (!gr) return fail(ErrorKind::NotFound, "no group entry for " + group_);
    extra_gid_ = gr->gr_gid;
  }
  return {};
}

TestUser::~TestUser() {
  if (made_user_) (void)account_tool({"userdel", "-r", name_});
  if (made_group_) (void)account_tool({"groupdel", group_});
  std::error_code ignored;
  if (!parent_.empty()) std::filesystem::remove_all(parent_, ignored);
}

}  // namespace tolvane::test
