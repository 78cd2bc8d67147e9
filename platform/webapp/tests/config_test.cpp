/*
 * Checks the two decisions made from an application's configuration: validate() refuses one that
 * the framework cannot run, and grants_allow() tells whether a window may call an operation. Each
 * validation case makes one change to a fresh good_config(), so the result can be put down to that
 * change alone. The grant cases share one fixed list of capabilities and vary only the window
 * label and the operation.
 */
#include "webapp/config.h"

#include <gtest/gtest.h>

namespace tolvane::webapp {
namespace {

// This base must itself pass validate(), or the refusals would prove nothing; the "as built" case
// holds it to that.
AppConfig good_config() {
  AppConfig c;
  c.identity = {"com.example.tool", "tool", "1.2.3", "", ""};
  c.windows.push_back(WindowConfig{.label = "main"});
  c.capabilities.push_back(
      Capability{.identifier = "default", .windows = {"main"}, .allow = {"window:hide"}});
  // A resolver that finds no asset is enough for validation, while a null one is refused.
  c.assets = [](std::string_view) { return std::optional<Asset>{}; };
  return c;
}

TEST(ConfigValidate, RefusesWhatTheFrameworkCannotRun) {
  struct Case {
    const char* name;
    std::function<void(AppConfig&)> change;
    bool ok;
  };
  const Case cases[] = {
      {"as built", [](AppConfig&) {}, true},
      {"empty identifier", [](AppConfig& c) { c.identity.identifier.clear(); }, false},
      {"no resolver", [](AppConfig& c) { c.assets = nullptr; }, false},
      {"duplicate label", [](AppConfig& c) { c.windows.push_back(WindowConfig{.label = "main"}); }, false},
      {"empty label", [](AppConfig& c) { c.windows[0].label.clear(); }, false},
      {"zero size", [](AppConfig& c) { c.windows[0].width = 0; }, false},
      {"operation without module", [](AppConfig& c) { c.capabilities[0].allow.push_back("hide"); }, false},
      {"operation with two colons", [](AppConfig& c) { c.capabilities[0].deny.push_back("a:b:c"); }, false},
      {"icon of the stated size",
       [](AppConfig& c) {
         // 2 x 2 pixels at 4 bytes each make 16 bytes; the next case supplies 15 and is refused.
         c.default_window_icon = RgbaImage{2, 2, std::vector<uint8_t>(16)};
       },
       true},
      {"icon data too short",
       [](AppConfig& c) {
         c.default_window_icon = RgbaImage{2, 2, std::vector<uint8_t>(15)};
       },
       false},
  };
  for (const auto& tc : cases) {
    AppConfig c = good_config();
    tc.change(c);
    EXPECT_EQ(validate(c).has_value(), tc.ok) << tc.name;
  }
}

TEST(GrantsAllow, ByWindowPatternWithDenyWinning) {
  // A deny in one grant overrides an allow in another: main gets window:hide from the first and
  // loses it to the third, which allows nothing itself.
  const std::vector<Capability> grants = {
      Capability{.identifier = "main", .windows = {"main"}, .allow = {"window:hide", "event:listen"}},
      Capability{
          .identifier = "panels", .windows = {"panel-*"}, .allow = {"window:show"}, .deny = {"event:listen"}},
      Capability{.identifier = "lockdown", .windows = {"main"}, .deny = {"window:hide"}},
  };
  struct Case {
    const char* label;
    const char* op;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "event:listen", true},
      {"main", "window:hide", false},      // denied by another grant for the same window
      {"main", "window:show", false},      // granted to other windows only
      {"main", "window:set_size", false},  // granted to nobody
      {"panel-1", "window:show", true},    // glob pattern
      {"panel-1", "event:listen", false},
      {"mainx", "event:listen", false},  // the pattern has no wildcard: exact label only
      {"", "event:listen", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(grants_allow(grants, tc.label, tc.op), tc.allowed) << tc.label << " " << tc.op;
}

}  // namespace
}  // namespace tolvane::webapp
