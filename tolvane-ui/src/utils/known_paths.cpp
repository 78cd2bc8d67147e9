/*
 * Asks the platform for machine-wide folders and expands environment references in the answer.
 * Each folder query holds a ComGuard from before the platform call until it returns, and the first
 * step that fails ends the query with its error. The icon folder is derived from the ProgramData
 * query and so fails with it.
 */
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
  // The move constructor clears the flag in its source, so a guard handed out of create()
  // uninitialises COM once, not once per object.
  if (initialized_) win::co_uninitialize();
}

Result<std::string> expand_env_vars(std::string_view text) {
  auto expanded = win::expand_environment_strings(text);
  if (!expanded) {
    // The platform's own error text is replaced by a fixed one; only the InvalidData kind is told
    // apart from the rest.
    if (expanded.error().kind() == ErrorKind::InvalidData)
      return fail(Error(ErrorKind::InvalidData, "Failed to convert expanded path to UTF-8"));
    return fail(Error(ErrorKind::Other, "Failed to expand environment variables"));
  }
  return expanded;
}

Result<std::filesystem::path> program_data_dir() {
  // Never read again, but it must stay a named local: its destructor ends the COM initialisation.
  ASSIGN_OR_RETURN(ComGuard guard, ComGuard::create());
  ASSIGN_OR_RETURN(std::string folder, win::known_folder_path(win::KnownFolder::ProgramData));
  TLOG_INFO(kTarget, "DEBUG: SHGetKnownFolderPath returned: {}", folder);
  ASSIGN_OR_RETURN(std::string expanded, expand_env_vars(folder));
  TLOG_INFO(kTarget, "DEBUG: After expansion: {}", expanded);
  return std::filesystem::path(expanded);
}

Result<std::filesystem::path> program_files_x86_dir() {
  ASSIGN_OR_RETURN(ComGuard guard, ComGuard::create());
  ASSIGN_OR_RETURN(std::string folder, win::known_folder_path(win::KnownFolder::ProgramFilesX86));
  ASSIGN_OR_RETURN(std::string expanded, expand_env_vars(folder));
  return std::filesystem::path(expanded);
}

Result<std::filesystem::path> tray_icons_dir() {
  ASSIGN_OR_RETURN(std::filesystem::path data, program_data_dir());
  return data / "tolvane" / "icons";
}

}  // namespace tolvane::utils
