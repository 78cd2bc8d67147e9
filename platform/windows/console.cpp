/*
 * Tests standard output's descriptor flags: fcntl fails on a closed one, and read-only access is
 * refused.
 */
#include "windows/console.h"

#include <fcntl.h>
#include <unistd.h>

namespace tolvane::win {

bool attach_parent_console() {
  int flags = fcntl(STDOUT_FILENO, F_GETFL);
  if (flags < 0) return false;
  int mode = flags & O_ACCMODE;
  return mode == O_WRONLY || mode == O_RDWR;
}

}  // namespace tolvane::win
