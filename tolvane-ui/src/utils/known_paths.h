#pragma once
// Where the machine-wide folders are: ProgramData and Program Files (x86), asked of the platform on every
// call (nothing is cached) and passed through environment expansion, and the folder of the optional
// custom tray icons under ProgramData.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "windows/com.h"

namespace tolvane::utils {

inline constexpr std::string_view kKnownPathsTarget = "tolvane_ui_lib::utils::known_paths";

// Initialises COM (single-threaded apartment) on the calling thread for the length of one query, and
// undoes it on destruction only when its own initialisation did it.
class ComGuard {
 public:
  // S_OK: the guard uninitialises later. S_FALSE: logs INFO "COM already initialized for this thread" and
  // leaves COM as it was. Anything else: logs ERROR "Failed to initialize COM: HRESULT(0x........)" and
  // returns the code as the error.
  static Result<ComGuard> create();
  ~ComGuard();
  ComGuard(ComGuard&& other) noexcept : initialized_(other.initialized_) { other.initialized_ = false; }
  ComGuard& operator=(ComGuard&&) = delete;
  ComGuard(const ComGuard&) = delete;
  ComGuard& operator=(const ComGuard&) = delete;

  bool initialized() const { return initialized_; }

 private:
  explicit ComGuard(bool initialized) : initialized_(initialized) {}
  bool initialized_;
};

Result<std::filesystem::path> program_data_dir();
Result<std::filesystem::path> program_files_x86_dir();

// "%NAME%" references expanded; an undefined name stays as written.
Result<std::string> expand_env_vars(std::string_view text);

// program_data_dir() / "tolvane" / "icons", whether or not it exists.
Result<std::filesystem::path> tray_icons_dir();

}  // namespace tolvane::utils
