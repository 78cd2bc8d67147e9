#include "base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tolvane {
namespace {

TEST(ErrorTest, DisplayShowsOwnMessageDebugShowsKindCodeAndCauses) {
  Error inner = Error::from_errno(ENOENT, "open pipe");
  Error outer = Error(ErrorKind::Unavailable, "transport error").with_cause(inner);

  EXPECT_EQ(outer.display(), "transport error");
  EXPECT_EQ(inner.kind(), ErrorKind::NotFound);
  EXPECT_EQ(inner.os_code(), ENOENT);
  EXPECT_EQ(outer.debug(),
            "Error { kind: Unavailable, message: \"transport error\", cause: Error { kind: NotFound, "
            "message: \"open pipe: No such file or directory\", os_code: 2 } }");
  EXPECT_EQ(outer.chain(), "transport error: open pipe: No such file or directory");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2 != 0) return fail(ErrorKind::InvalidInput, "odd");
    return v / 2;
  };
  ASSERT_TRUE(half(4));
  EXPECT_EQ(*half(4), 2);
  ASSERT_FALSE(half(3));
  EXPECT_EQ(half(3).error().kind(), ErrorKind::InvalidInput);
  EXPECT_EQ(half(3).error().display(), "odd");
}

}  // namespace
}  // namespace tolvane
