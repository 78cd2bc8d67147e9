#include "webapp/config.h"

#include <gtest/gtest.h>

namespace tolvane::webapp {
namespace {

AppConfig good_config() {
  AppConfig c;
  c.identity = {"com.example.tool", "tool", "1.2.3", "", ""};
  c.windows.push_back(WindowConfig{.label = "main"});
  c.capabilities.push_back(
      Capability{.identifier = "default", .windows = {"main"}, .allow = {"window:hide"}});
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

}  // namespace
}  // namespace tolvane::webapp
