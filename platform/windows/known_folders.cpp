#include "windows/known_folders.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.h"
#include "base/fd.h"
#include "base/safe_file.h"
#include "windows/com.h"
#include "windows/platform_root.h"

extern char** environ;

namespace tolvane::win {

namespace {

// The folders every installation has at the root of its system drive, among those the programs use.
constexpr const char* kMachineFolders[] = {"ProgramData", "Program Files", "Program Files (x86)", "Windows"};

// The folder `name` of `parent`, made unless it is there, held open; none when it cannot be made or
// something else, a link too, is in its place.
UniqueFd make_folder(int parent, const char* name) {
  if (::mkdirat(parent, name, 0755) != 0 && errno != EEXIST) return UniqueFd();
  return UniqueFd(::openat(parent, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

std::filesystem::path drive_path() {
  return platform_root() / "drive";
}

// Makes what a fresh root lacks of the drive and its machine folders (see the header).
void make_machine_folders() {
  const std::filesystem::path root_path = platform_root();
  if (::mkdir(root_path.c_str(), 0755) != 0 && errno != EEXIST) return;
  auto root = open_safe_folder(root_path);
  if (!root) return;
  UniqueFd drive = make_folder(root->fd.get(), "drive");
  if (!drive) return;
  for (const char* name : kMachineFolders)
    make_folder(drive.get(), name);
}

Result<std::string> profile_folder() {
  auto home = env_var("HOME");
  if (home.is_set() && !home.value.empty()) return home.value;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr || found->pw_dir[0] == '\0')
    return fail(hresult_error(E_FAIL));
  return std::string(found->pw_dir);
}

std::optional<std::string> lookup_env(std::string_view name) {
  if (const char* exact = std::getenv(std::string(name).c_str())) return std::string(exact);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < eq && same; ++i)
      same = std::tolower(static_cast<unsigned char>(entry[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    if (same) return std::string(entry.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> known_folder_path(KnownFolder folder) {
  Result<std::string> path;
  switch (folder) {
    case KnownFolder::ProgramData:
      path = (drive_path() / "ProgramData").string();
      break;
    case KnownFolder::ProgramFiles:
      path = (drive_path() / "Program Files").string();
      break;
    case KnownFolder::ProgramFilesX86:
      path = (drive_path() / "Program Files (x86)").string();
      break;
    case KnownFolder::Profile:
      path = profile_folder();
      break;
  }
  if (path && !is_valid_utf8(*path)) return fail(Error(ErrorKind::InvalidData, "Not valid unicode"));
  if (path && folder != KnownFolder::Profile) make_machine_folders();
  return path;
}

std::string all_users_profile() {
  auto var = env_var("ALLUSERSPROFILE");
  if (var.is_set() && !var.value.empty()) return var.value;
  return (system_drive() / "ProgramData").string();
}

std::filesystem::path system_drive() {
  make_machine_folders();
  return drive_path();
}

Result<std::string> expand_environment_strings(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find('%', i);
    if (open == std::string_view::npos) break;
    size_t close = text.find('%', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(i, open - i));
    std::string_view name = text.substr(open + 1, close - open - 1);
    auto value = name.empty() ? std::nullopt : lookup_env(name);
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // Unexpanded: keep the first "%" and the name; the closing one may open the next reference.
      out.append(text.substr(open, close - open));
      i = close;
    }
  }
  out.append(text.substr(i));
  if (!is_valid_utf8(out)) return fail(Error(ErrorKind::InvalidData, "Not valid unicode"));
  return out;
}

}  // namespace tolvane::win
