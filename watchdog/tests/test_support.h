#pragma once
// Helpers of the integration tests: a temporary platform root with session files and the probe's
// reports; the test user and the wait come from platform/testing.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "testing/eventually.h"
#include "testing/test_env.h"
#include "testing/test_user.h"

namespace watchdog::testing {

namespace fs = std::filesystem;

using tolvane::test::eventually;
using tolvane::test::TestUser;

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

// Waits for the report the probe with that pid writes into `folder`.
inline std::optional<Report> wait_for_report(const fs::path& folder, std::uint32_t pid) {
  const fs::path file = folder / ("probe-report-" + std::to_string(pid) + ".txt");
  std::optional<Report> report;
  (void)eventually([&] {
    std::ifstream in(file);
    if (!in) return false;
    report.emplace();
    for (std::string line; std::getline(in, line);) {
      auto eq = line.find('=');
      if (eq != std::string::npos) report->values.emplace(line.substr(0, eq), line.substr(eq + 1));
    }
    return true;
  });
  return report;
}

// Copies the probe program to `folder` under `name`, readable and runnable by everyone.
inline fs::path install_probe(const fs::path& folder, const std::string& name) {
  fs::create_directories(folder);
  fs::path target = folder / name;
  fs::copy_file(WATCHDOG_PROBE, target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms(0755));
  return target;
}

}  // namespace watchdog::testing
