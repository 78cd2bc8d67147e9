#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "src/dialog.h"
#include "testing/matchers.h"
#include "testing/test_env.h"

namespace halvorn {
namespace {

using tolvane::test::IsOkAndHolds;

TEST(PageUriTest, EscapesWhatAUriCannotCarry) {
  struct Case {
    std::string path, uri;
  };
  const Case cases[] = {
      {"/tmp/a.html", "file:///tmp/a.html"},
      {"/tmp/pages #1/100%.html", "file:///tmp/pages%20%231/100%25.html"},
      {"/tmp/q?x=1.html", "file:///tmp/q%3Fx=1.html"},
      {"/tmp/caf\xC3\xA9.html", "file:///tmp/caf%C3%A9.html"},
  };
  for (const auto& c : cases)
    EXPECT_THAT(PageUri(c.path), IsOkAndHolds(c.uri)) << c.path;
}

TEST(PageUriTest, ARelativePathStartsInTheCurrentFolder) {
  tolvane::test::TempDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  auto uri = PageUri("page #2.html");
  std::filesystem::current_path(before);
  EXPECT_THAT(uri, IsOkAndHolds("file://" + dir.path().string() + "/page%20%232.html"));
}

}  // namespace
}  // namespace halvorn
