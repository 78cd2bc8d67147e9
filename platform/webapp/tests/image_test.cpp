#include <gtest/gtest.h>

#include <string>

#include "tiny_png.h"
#include "webapp/app.h"

namespace tolvane::webapp {
namespace {

TEST(DecodeImage, PngToRgbaAndGarbageRefused) {
  auto image = decode_image(kPng);
  ASSERT_TRUE(image) << image.error().display();
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 1u);
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));

  const std::string garbage = "not an image at all";
  auto bad = decode_image(std::span(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidData);
  EXPECT_FALSE(decode_image(std::span(kPng, 40)));  // cut short
}

}  // namespace
}  // namespace tolvane::webapp
