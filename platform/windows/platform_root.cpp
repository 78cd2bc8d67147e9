/*
 * Places the emulated machine's state under one root folder and gives its users their SIDs. The
 * root is read from the environment at each call, so pipe_path follows a change of the variable.
 * The functions only build text and paths; they create and check nothing on disk.
 */
#include "windows/platform_root.h"

#include <algorithm>
#include <cctype>

#include "base/env.h"

namespace tolvane::win {

std::filesystem::path platform_root() {
  auto var = env_var("TOLVANE_PLATFORM_ROOT");
  if (var.is_set() && !var.value.empty()) return var.value;
  return "/var/lib/tolvane";
}

std::vector<std::string> machine_environment() {
  std::vector<std::string> out;
  for (auto name : kMachineVariables) {
    auto var = env_var(name);
    // A variable set to nothing still goes out, as "NAME=".
    if (var.is_set()) out.push_back(std::string(name) + "=" + var.value);
  }
  return out;
}

std::filesystem::path pipe_path(std::string_view name) {
  constexpr std::string_view kPrefix = "\\\\.\\pipe\\";
  auto is_sep = [](char c) { return c == '\\' || c == '/'; };
  // The bare prefix names no pipe, so it is returned as a plain path.
  bool prefixed = name.size() > kPrefix.size();
  for (size_t i = 0; prefixed && i < kPrefix.size(); ++i) {
    char want = kPrefix[i];
    char got = name[i];
    prefixed = want == '\\'
                   ? is_sep(got)
                   : std::tolower(static_cast<unsigned char>(got)) == static_cast<unsigned char>(want);
  }
  if (!prefixed) return std::filesystem::path(std::string(name));

  std::filesystem::path out = platform_root() / "pipe";
  std::string_view rest = name.substr(kPrefix.size());
  while (!rest.empty()) {
    auto end = std::find_if(rest.begin(), rest.end(), is_sep);
    std::string_view part(rest.data(), static_cast<size_t>(end - rest.begin()));
    // "." and ".." would leave the pipe folder: keep them as literal names.
    if (part == "." || part == "..") {
      // ".." becomes "%2E." and "." becomes "%2E".
      out /= std::string("%2E") + std::string(part.substr(1));
    } else if (!part.empty()) {
      out /= std::string(part);
    }
    // The last part may have no separator after it, hence the cap.
    rest.remove_prefix(std::min(rest.size(), part.size() + 1));
  }
  return out;
}

std::string sid_for_uid(uid_t uid) {
  if (uid == 0) return "S-1-5-18";
  return "S-1-22-1-" + std::to_string(uid);
}

}  // namespace tolvane::win
