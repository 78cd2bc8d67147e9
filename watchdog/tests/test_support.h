#pragma once
// Helpers of the integration tests: a throwaway user with a group of its own, a temporary platform root
// with session files, and the probe's reports.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/test_env.h"

namespace watchdog::testing {

namespace fs = std::filesystem;

inline int run_quiet(const std::string& cmd) {
  return std::system((cmd + " >/dev/null 2>&1").c_str());
}

// The account tools fail at once while another process holds the password files' lock (tests run in
// parallel): try again for a while.
inline int run_account_tool(const std::string& cmd) {
  int rc = 0;
  for (int i = 0; i < 40; ++i) {
    rc = run_quiet(cmd);
    if (rc == 0) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return rc;
}

// A user made for the test run (useradd) and removed afterwards (userdel), with a home folder and one
// supplementary group.
struct TestUser {
  std::string name, group;
  uid_t uid = 0;
  gid_t gid = 0, extra_gid = 0;
  fs::path home;
  bool ok = false;
  bool made_group = false, made_user = false;

  TestUser() {
    std::string tag = std::to_string(getpid());
    name = "wdu" + tag;
    group = "wdg" + tag;
    home = "/tmp/wd-home-" + tag;
    if (geteuid() != 0) return;
    run_quiet("userdel -r " + name);
    run_quiet("groupdel " + group);
    if (run_account_tool("groupadd " + group) != 0) return;
    made_group = true;
    if (run_account_tool("useradd -m -d " + home.string() + " -s /bin/false -G " + group + " " + name) != 0)
      return;
    made_user = true;
    passwd* pw = getpwnam(name.c_str());
    struct group* gr = getgrnam(group.c_str());
    if (!pw || !gr) return;
    uid = pw->pw_uid;
    gid = pw->pw_gid;
    extra_gid = gr->gr_gid;
    ok = true;
  }
  ~TestUser() {
    if (made_user) run_account_tool("userdel -r " + name);
    if (made_group) run_account_tool("groupdel " + group);
    std::error_code ec;
    fs::remove_all(home, ec);
  }
};

// A platform root in a temporary folder (TOLVANE_PLATFORM_ROOT while it lives) that the test user can
// reach, with session files.
struct TempRoot {
  tolvane::test::PlatformRoot root;
  TempRoot() { fs::permissions(root.path(), fs::perms(0755), fs::perm_options::replace); }
  const fs::path& path() const { return root.path(); }
  void session(unsigned id, uid_t uid, const std::string& state = "active", const std::string& cls = "user",
               const std::string& extra = "DISPLAY=:0\n") const {
    fs::create_directories(path() / "sessions");
    std::ofstream(path() / "sessions" / std::to_string(id))
        << "UID=" << uid << "\nUSER=x\nSTATE=" << state << "\nCLASS=" << cls << "\n"
        << extra;
  }
};

struct Report {
  std::multimap<std::string, std::string> values;
  std::string one(const std::string& key) const {
    auto it = values.find(key);
    return it == values.end() ? "" : it->second;
  }
  std::vector<std::string> all(const std::string& key) const {
    std::vector<std::string> out;
    auto [b, e] = values.equal_range(key);
    for (auto it = b; it != e; ++it)
      out.push_back(it->second);
    return out;
  }
};

// Waits (up to 10 s) for the report the probe with that pid writes into `folder`.
inline std::optional<Report> wait_for_report(const fs::path& folder, std::uint32_t pid) {
  fs::path file = folder / ("probe-report-" + std::to_string(pid) + ".txt");
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(file);
    if (in) {
      Report r;
      for (std::string line; std::getline(in, line);) {
        auto eq = line.find('=');
        if (eq != std::string::npos) r.values.emplace(line.substr(0, eq), line.substr(eq + 1));
      }
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return std::nullopt;
}

// Copies the probe program to `folder` under `name`, readable and runnable by everyone.
inline fs::path install_probe(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  fs::path target = folder / name;
  fs::copy_file(WATCHDOG_PROBE, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755));
  return target;
}

inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return condition();
}

}  // namespace watchdog::testing
