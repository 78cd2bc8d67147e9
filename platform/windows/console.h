#pragma once
// Attaching to the parent's console. A Linux process inherits its standard streams, so there is nothing to
// attach; the answer is whether standard output is usable, which is what the callers want to know.

namespace tolvane::win {

// True when standard output is an open descriptor that can be written to.
bool attach_parent_console();

}  // namespace tolvane::win
