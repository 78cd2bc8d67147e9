#pragma once
// Fixtures shared by every test: a temporary folder, scoped environment changes, a temporary platform
// root. Log assertions use test::LogCapture (log_capture.h).

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::test {

// A fresh folder under /tmp, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

// Sets or unsets environment variables; every change is undone at the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ScopedEnv& set(const std::string& name, const std::string& value);
  ScopedEnv& unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Points TOLVANE_PLATFORM_ROOT at a fresh temporary folder for the length of the scope.
class PlatformRoot {
 public:
  PlatformRoot() { env_.set("TOLVANE_PLATFORM_ROOT", dir_.path().string()); }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path program_files_x86() const { return dir_ / "drive" / "Program Files (x86)"; }
  std::filesystem::path program_data() const { return dir_ / "drive" / "ProgramData"; }

 private:
  TempDir dir_;
  ScopedEnv env_;
};

// The whole content of a file ("" when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace tolvane::test
