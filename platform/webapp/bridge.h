#pragma once

namespace tolvane::webapp {

// The page-side script that defines window.__app (see README.md).
const char* bridge_script();

}  // namespace tolvane::webapp
