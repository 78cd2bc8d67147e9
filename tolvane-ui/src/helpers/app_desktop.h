#pragma once
// The tray shell's Desktop answered by the web-view framework.

#include <memory>

#include "src/helpers/desktop.h"
#include "webapp/app.h"

namespace tolvane::helpers {

std::shared_ptr<Desktop> app_desktop(const webapp::AppHandle& app);

}  // namespace tolvane::helpers
