#include "src/utils/known_paths.h"

#include "tracing/tracing.h"
#include "windows/known_folders.h"

namespace tolvane::utils {

namespace {

constexpr auto kTarget = kKnownPathsTarget;

}  // namespace

Result<ComGuard> ComGuard::create() {
  win::HRESULT hr = win::co_initialize(win::Apartment::SingleThreaded);
  if (hr == win::S_OK) return ComGuard(true);
  if (hr == win::S_FALSE) {
    TLOG_INFO(kTarget, "COM already initialized for this thread");
    return ComGuard(false);
  }
  TLOG_ERROR(kTarget, "Failed to initialize COM: {}", win::hresult_text(hr));
  return fail(win::hresult_error(hr));
}

ComGuard::~ComGuard() {
  if (initialized_) win::co_uninitialize();
}

Result<std::string> expand_env_vars(std::string_view text) {
  auto expanded = win::expand_environment_strings(text);
  if (!expanded) {
    if (expanded.error().kind() == ErrorKind::InvalidData)
      return fail(Error(ErrorKind::InvalidData, "Failed to convert expanded path to UTF-8"));
    return fail(Error(ErrorKind::Other, "Failed to expand environment variables"));
  }
  return expanded;
}

Result<std::filesystem::path> program_data_dir() {
  auto guard = ComGuard::create();
  if (!guard) return fail(guard.error());
  auto folder = win::known_folder_path(win::KnownFolder::ProgramData);
  if (!folder) return fail(folder.error());
  TLOG_INFO(kTarget, "DEBUG: SHGetKnownFolderPath returned: {}", *folder);
  auto expanded = expand_env_vars(*folder);
  if (!expanded) return fail(expanded.error());
  TLOG_INFO(kTarget, "DEBUG: After expansion: {}", *expanded);
  return std::filesystem::path(*expanded);
}

Result<std::filesystem::path> program_files_x86_dir() {
  auto guard = ComGuard::create();
  if (!guard) return fail(guard.error());
  auto folder = win::known_folder_path(win::KnownFolder::ProgramFilesX86);
  if (!folder) return fail(folder.error());
  auto expanded = expand_env_vars(*folder);
  if (!expanded) return fail(expanded.error());
  return std::filesystem::path(*expanded);
}

Result<std::filesystem::path> tray_icons_dir() {
  auto data = program_data_dir();
  if (!data) return fail(data.error());
  return *data / "tolvane" / "icons";
}

}  // namespace tolvane::utils
