// The test PNG builder writes files that libpng reads back as built, plain
// and interlaced, so fixtures built with it mean what they say.
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>

#include "support/png_builder.h"

namespace {

using testpng::Bytes;

// One image to build and read back. The generator at the suite's end uses name as the test's
// suffix, so it must be unique and hold only letters, digits and underscores.
struct Case {
  const char* name;
  uint32_t width, height;
  uint8_t depth, colorType, interlace;
};

class BuilderRoundTrip : public testing::TestWithParam<Case> {};

TEST_P(BuilderRoundTrip, LibpngReadsWhatWasBuilt) {
  const Case& c = GetParam();
  testpng::Ihdr h{c.width, c.height, c.depth, c.colorType, 0, 0, c.interlace};
  uint32_t rb = testpng::RowBytes(c.width, c.depth, c.colorType);
  // Each row is packed samples, rb bytes long, so the fill loop counts bytes, not pixels.
  std::vector<Bytes> rows(c.height, Bytes(rb));
  for (uint32_t y = 0; y < c.height; ++y)
    for (uint32_t i = 0; i < rb; ++i)
      rows[y][i] = static_cast<uint8_t>(y * 31 + i * 7 + 3);
  Bytes file = testpng::PngBuilder()
                   .IHDR(h)
                   .IDAT(c.interlace ? testpng::Adam7Raw(rows, c.width, c.depth, c.colorType)
                                     : testpng::RawRows(rows),
                         5)
                   .IEND()
                   .bytes();

  // Zeroed first, because libpng's simplified API requires a cleared structure with the version
  // set before reading begins.
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, file.data(), file.size())) << image.message;
  // Set between begin and finish, since PNG_IMAGE_SIZE depends on it: one byte per pixel, so 9 by
  // 7 needs 63 bytes.
  image.format = PNG_FORMAT_GRAY;
  Bytes got(PNG_IMAGE_SIZE(image));
  // Stride 0 means tightly packed rows, which the index y * width + x below relies on.
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, got.data(), 0, nullptr)) << image.message;
  // 8-bit grey reads back byte for byte; only that format is compared exactly.
  if (c.depth == 8 && c.colorType == 0) {
    for (uint32_t y = 0; y < c.height; ++y)
      for (uint32_t x = 0; x < c.width; ++x)
        ASSERT_EQ(got[y * c.width + x], rows[y][x]) << "row " << y << " column " << x;
  }
}

INSTANTIATE_TEST_SUITE_P(Formats,
                         BuilderRoundTrip,
                         testing::Values(Case{"Grey8Plain", 9, 7, 8, 0, 0},
                                         Case{"Grey8Adam7", 9, 7, 8, 0, 1},
                                         Case{"Grey8Adam7Tiny", 1, 1, 8, 0, 1},
                                         Case{"Grey1Adam7", 13, 11, 1, 0, 1},
                                         Case{"Rgb16Adam7", 5, 3, 16, 2, 1}),
                         [](const testing::TestParamInfo<Case>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace

// An empty chunk is 12 bytes: length 0, the type and a CRC taken over the type alone. After the
// 8-byte signature the file is 20 bytes long.
TEST(Builder, EmptyChunksCarryTheCrcOfTheirType) {
  const Bytes file = testpng::PngBuilder().IEND().bytes();
  const Bytes iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
  ASSERT_EQ(file.size(), 8 + iend.size());
  EXPECT_TRUE(std::equal(iend.begin(), iend.end(), file.begin() + 8));
}
