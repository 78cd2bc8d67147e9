/*
 * Sorts a notification batch for the page and takes the reminder decision from the item that lands
 * first. The one-argument overload binds the system's do-not-disturb query and clock to the full
 * one, which does the work. Package lists are sorted on their own, through lower-case keys
 * computed beforehand.
 */
#include "src/event/filters.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <string>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "src/helpers/focus.h"
#include "tracing/tracing.h"

namespace tolvane::event {
namespace {

constexpr char kTarget[] = "tolvane_ui_lib::event::objects::notification::filters";

// A missing deadline becomes the largest value, so it sorts last and does not count as due.
int64_t sort_key(const Notification& n) {
  return n.deadline_at.value_or(std::numeric_limits<int64_t>::max());
}

// Fractions of a second are cut off: at 1000.9 s the threshold is 1300, and a deadline of 1300 is
// due.
int64_t threshold(const WallClock& now) {
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  return seconds + kDueWithinSeconds;
}

// An unset flag counts as not honouring focus mode, so such a notification may show despite
// do-not-disturb.
bool honors_focus(const Notification& n) {
  return n.honor_focus_mode.value_or(false);
}

// The root locale keeps the order independent of the user's language; Turkish rules, for one,
// lower-case "I" differently.
std::string lower(const std::string& name) {
  std::string out;
  icu::UnicodeString::fromUTF8(name).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

}  // namespace

EmitNotifications apply_focus_filter(std::vector<Notification> batch) {
  return apply_focus_filter(
      std::move(batch), [] { return helpers::do_not_disturb_active(); },
      [] { return std::chrono::system_clock::now(); });
}

EmitNotifications apply_focus_filter(std::vector<Notification> batch,
                                     const DoNotDisturbQuery& do_not_disturb_active, const WallClock& now) {
  bool dnd = false;
  if (auto answer = do_not_disturb_active()) {
    dnd = *answer;
  } else {
    TLOG_INFO(kTarget, "Error checking Do Not Disturb status: {}, assuming disabled", answer.error());
  }

  // Read once, because a threshold that moved during the sort could make the comparisons
  // contradict each other.
  const int64_t t = threshold(now);
  if (!dnd) {
    std::stable_sort(batch.begin(), batch.end(),
                     [](const Notification& a, const Notification& b) { return sort_key(a) < sort_key(b); });
  } else {
    // 0: due, 1: not due and not honouring focus mode, 2: not due and honouring it.
    auto rank = [t](const Notification& n) { return sort_key(n) <= t ? 0 : honors_focus(n) ? 2 : 1; };
    // With t = 1300, a deadline of 1300 ranks 0 even if it honours focus mode; one of 1400 ranks 1
    // or 2 by its flag.
    std::stable_sort(batch.begin(), batch.end(), [&](const Notification& a, const Notification& b) {
      int ra = rank(a), rb = rank(b);
      if (ra != rb) return ra < rb;
      return sort_key(a) < sort_key(b);
    });
  }

  EmitNotifications out;
  if (!dnd) {
    TLOG_INFO(kTarget, "Focus mode is disabled, emitting all notifications");
    out.should_display_reminder = true;
  } else {
    TLOG_INFO(kTarget, "Focus mode is enabled, checking first notification");
    if (!batch.empty()) {
      // Looking at the first is enough: if it is neither due nor free of focus mode, the ranks put
      // no such item behind it.
      const Notification& first = batch.front();
      // A fresh reading counts an item that became due since the sort, such as deadline 1301 after
      // t was 1300.
      const int64_t t2 = threshold(now);
      if (first.deadline_at && *first.deadline_at <= t2) {
        TLOG_INFO(kTarget, "Notification {} deadline is within 5 minutes, bypassing DND", first.id);
        out.should_display_reminder = true;
      } else if (!honors_focus(first)) {
        TLOG_INFO(kTarget, "Notification {} does not honor focus mode, bypassing DND", first.id);
        out.should_display_reminder = true;
      }
    }
  }
  out.notifications = std::move(batch);
  return out;
}

void sort_packages(std::vector<PackageInfo>& packages) {
  std::vector<std::string> keys;
  keys.reserve(packages.size());
  for (const auto& p : packages)
    keys.push_back(lower(p.name));
  // Indices are sorted instead of packages so that keys[i] keeps belonging to packages[i]; each
  // package is then moved exactly once.
  std::vector<size_t> order(packages.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (packages[a].is_first_party != packages[b].is_first_party) return packages[a].is_first_party;
    return keys[a] < keys[b];  // byte order: std::string compares as unsigned char
  });
  std::vector<PackageInfo> sorted;
  sorted.reserve(packages.size());
  for (size_t i : order)
    sorted.push_back(std::move(packages[i]));
  packages = std::move(sorted);
}

}  // namespace tolvane::event
