/*
 * Checks how PageAddressOf turns a path into a file address. Bytes a URI cannot carry are
 * percent-encoded and relative paths are resolved first, while an existing file whose name is not
 * UTF-8 is addressed through an open descriptor under /proc. The returned address owns that
 * descriptor, so such a URI works only while the address lives.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "src/dialog.h"
#include "testing/test_env.h"

namespace halvorn {
namespace {

using tolvane::test::read_file;
using tolvane::test::TempDir;

// Failure comes back as text, so the caller's comparison prints the reason. Paths given here must
// not need a held descriptor.
std::string uri_of(const std::string& path) {
  auto address = PageAddressOf(path);
  if (!address) return "error: " + address.error().chain();
  EXPECT_FALSE(address->held) << path;
  return address->uri;
}

TEST(PageUriTest, EscapesWhatAUriCannotCarry) {
  struct Case {
    std::string path, uri;
  };
  const Case cases[] = {
      {"/tmp/a.html", "file:///tmp/a.html"},
      {"/tmp/pages #1/100%.html", "file:///tmp/pages%20%231/100%25.html"},
      {"/tmp/q?x=1.html", "file:///tmp/q%3Fx=1.html"},
      {"/tmp/caf\xC3\xA9.html", "file:///tmp/caf%C3%A9.html"},
      // Not UTF-8 and missing: its file address, which fails to load as any missing page does.
      {"/tmp/missing-caf\xE9.html", "file:///tmp/missing-caf%E9.html"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(uri_of(c.path), c.uri) << c.path;
}

TEST(PageUriTest, ARelativePathStartsInTheCurrentFolder) {
  TempDir dir;
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  const std::string uri = uri_of("page #2.html");
  // Restored before the comparison, while the temporary folder still exists.
  std::filesystem::current_path(before);
  EXPECT_EQ(uri, "file://" + dir.path().string() + "/page%20%232.html");
}

TEST(PageUriTest, APathThatIsNotUtf8IsReachedThroughItsDescriptor) {
  TempDir dir;
  const std::filesystem::path page = dir / "caf\xE9.html";
  std::ofstream(page) << "<p>page</p>";
  auto address = PageAddressOf(page.string());
  ASSERT_TRUE(address.has_value()) << address.error().chain();
  ASSERT_TRUE(address->held);
  EXPECT_EQ(address->uri,
            "file:///proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(address->held.get()));
  EXPECT_EQ(read_file(address->uri.substr(std::string("file://").size())), "<p>page</p>");
}

}  // namespace
}  // namespace halvorn
