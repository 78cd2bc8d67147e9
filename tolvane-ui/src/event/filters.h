#pragma once
// The order in which a notification batch reaches the page, the order of each notification's packages,
// and whether the page may bring its panel up on its own while focus or do-not-disturb is on.

#include <chrono>
#include <functional>
#include <vector>

#include "base/error.h"
#include "src/event/objects.h"

namespace tolvane::event {

// A notification is due when its deadline (none counts as the latest possible) is at or before the
// current UTC time plus this many seconds.
inline constexpr int64_t kDueWithinSeconds = 300;

using DoNotDisturbQuery = std::function<Result<bool>()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// Orders a copy of the batch and decides `should_display_reminder`: with do-not-disturb off (or failing)
// by deadline, always shown; with it on, due notifications first, then those that do not honour focus
// mode, then those that do, each by deadline, and shown only when the first is due or does not honour
// focus mode. Stable; never fails. Asks the query once and reads the clock once for the order and, with
// do-not-disturb on and a non-empty batch, once more for the decision.
EmitNotifications apply_focus_filter(std::vector<Notification> batch);
EmitNotifications apply_focus_filter(std::vector<Notification> batch,
                                     const DoNotDisturbQuery& do_not_disturb_active, const WallClock& now);

// First-party packages first, then by name lower-cased with the full Unicode mapping and compared as
// UTF-8 bytes; stable.
void sort_packages(std::vector<PackageInfo>& packages);

}  // namespace tolvane::event
