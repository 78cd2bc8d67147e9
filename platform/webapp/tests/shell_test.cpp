/*
 * Checks which addresses may go to the desktop's default handler, and that a permitted one arrives
 * there unchanged. The first test asks shell_scope_allows directly; the others call open_url with
 * a recording handler in place and tell a refusal from a failed start by the error text.
 */
#include "webapp/shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "default_handler.h"
#include "testing/matchers.h"

namespace tolvane::webapp {
namespace {

using test::IsErrorWith;
using test::IsOk;
using ::testing::HasSubstr;

TEST(ShellScope, OpensWebMailAndTelephoneLinksOnly) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://example.com/page?q=1", true},
      {"http://example.com", true},
      {"mailto:someone@example.com", true},
      {"tel:0123456", true},
      {"https://x", false},  // nothing after the first character
      {"https://xy", true},
      {"https://-bad.example", false},  // must start with a letter, digit or underscore
      {"HTTPS://example.com", false},   // the scheme is matched as written
      {"file:///etc/passwd", false},
      {"/etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"app://localhost/index.html", false},
      {"", false},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(shell_scope_allows(tc.url), tc.allowed) << tc.url;
}

class OpenUrl : public ::testing::Test {
 protected:
  RecordingDefaultHandler handler_{false};
};

TEST_F(OpenUrl, StartsTheDefaultHandlerWithTheUrl) {
  ASSERT_THAT(open_url("https://example.com/a?b=c&d=%20e"), IsOk());
  EXPECT_EQ(handler_.wait_for_url(), "https://example.com/a?b=c&d=%20e");
}

TEST_F(OpenUrl, RefusesWhatTheScopeDoesNotAllowAndStartsNothing) {
  for (const char* url : {"file:///etc/passwd", "/etc/passwd", "javascript:alert(1)"})
    EXPECT_THAT(open_url(url), IsErrorWith(HasSubstr("may not open"))) << url;
  // The length of 27 covers the 20 characters of the address, the newline and "second": a
  // permitted beginning is not enough, because what follows the newline counts too.
  EXPECT_THAT(open_url(std::string("https://example.com/\nsecond", 27)),
              IsErrorWith(HasSubstr("may not open")));
  EXPECT_THAT(open_url("tel:0123456"), IsErrorWith(HasSubstr("failed to open")));  // no handler for tel
  // A handler started by mistake would leave its record only after a delay, so the test gives it
  // 200 ms before it concludes that nothing ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(std::filesystem::exists(handler_.opened()));
}

}  // namespace
}  // namespace tolvane::webapp
