/*
 * Checks that image bytes become RGBA pixels and that ImageTable ties each decoded picture to the
 * resources using it. The table is given a decoder that counts its calls, which makes sharing
 * visible: resource ids multiply while the count stands still. The table test follows one table
 * through its life, so the later counts depend on each earlier add, close and drop.
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/matchers.h"
#include "tiny_png.h"
#include "webapp/app.h"
#include "webapp/image_table.h"

namespace tolvane::webapp {
namespace {

TEST(DecodeImage, PngToRgbaAndGarbageRefused) {
  auto image = decode_image(kPng);
  ASSERT_TRUE(image) << image.error().message();
  EXPECT_EQ(image->width, 2u);
  EXPECT_EQ(image->height, 1u);
  // Four bytes a pixel in the order red, green, blue, alpha: an opaque red pixel, then a blue one
  // whose alpha of 128 is not multiplied into its colour.
  EXPECT_EQ(image->rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));

  const std::string garbage = "not an image at all";
  auto bad = decode_image(std::span(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size()));
  EXPECT_THAT(bad, tolvane::test::IsErrorOfKind(ErrorKind::InvalidData));
  EXPECT_FALSE(decode_image(std::span(kPng, 40)));  // cut short
}

// Resources by window: each page reaches and closes its own; a replaced document or a closed window
// releases all of its own; the same bytes are decoded once while a resource holds their picture.
TEST(ImageTable, ResourcesBelongToTheirWindowAndShareTheirPictures) {
  int decoded = 0;
  ImageTable table([&](std::span<const uint8_t> bytes) {
    ++decoded;
    return decode_image(bytes);
  });
  auto first = table.add("main", kPng);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->width, 2u);
  EXPECT_EQ(first->height, 1u);
  auto second = table.add("main", kPng);
  auto other = table.add("other", kPng);
  ASSERT_TRUE(second && other);
  EXPECT_NE(first->rid, second->rid);
  EXPECT_EQ(decoded, 1) << "the same bytes are decoded once";
  EXPECT_EQ(table.resources(), 3u);
  EXPECT_EQ(table.pictures(), 1u);

  auto picture = table.get("main", first->rid);
  ASSERT_TRUE(picture);
  EXPECT_EQ(picture->rgba, (std::vector<uint8_t>{255, 0, 0, 255, 0, 0, 255, 128}));
  EXPECT_FALSE(table.get("other", first->rid)) << "another window's resource";
  EXPECT_FALSE(table.close("other", first->rid));
  EXPECT_TRUE(table.close("main", first->rid));
  EXPECT_FALSE(table.close("main", first->rid)) << "closed once";
  EXPECT_FALSE(table.get("main", first->rid));
  EXPECT_TRUE(table.get("main", second->rid));

  const std::string garbage = "not an image";
  EXPECT_FALSE(
      table.add("main", std::span(reinterpret_cast<const uint8_t*>(garbage.data()), garbage.size())));
  // Three were added and one closed; the failed add left no resource behind.
  EXPECT_EQ(table.resources(), 2u);

  table.drop_window("main");
  EXPECT_FALSE(table.get("main", second->rid));
  EXPECT_TRUE(table.get("other", other->rid));
  EXPECT_EQ(table.pictures(), 1u);
  // The test lets go of its own picture first, so the zero below depends on the table's resources
  // alone.
  picture.reset();
  table.drop_window("other");
  EXPECT_EQ(table.resources(), 0u);
  EXPECT_EQ(table.pictures(), 0u) << "no picture outlives its last resource";
  ASSERT_TRUE(table.add("main", kPng));
  // One decode for the first add, one for the garbage that failed, and one now that no resource
  // holds the picture.
  EXPECT_EQ(decoded, 3) << "released, the bytes are decoded anew";
}

}  // namespace
}  // namespace tolvane::webapp
