#include "windows/desktop_shell.h"

#include <unistd.h>

namespace tolvane::win {

Result<bool> parent_is_desktop_shell() {
  auto parent = process_entry(std::uint32_t(::getppid()));
  // A parent that has gone (we were handed to init) is no shell.
  if (!parent)
    return parent.error().kind() == ErrorKind::NotFound ? Result<bool>(false) : fail(parent.error());
  return parent->exe_name == kDesktopShell;
}

Result<std::vector<ProcessEntry>> desktop_shells() {
  return processes_named(kDesktopShell);
}

}  // namespace tolvane::win
