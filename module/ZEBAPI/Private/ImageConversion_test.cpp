#include "ZEBAPI/Private/ImageConversion.h"

#include <vector>

#include <gtest/gtest.h>

#include "ZEBVision/Image/ImageOP.h"

namespace ZEBAPI {
namespace {

using ZEBVision::RGBAImage;
using ZEBVision::RGBAPixel;
using ZEBVision::RGBImage;
using ZEBVision::RGBPixel;

TEST(ImageConversionTest, BytesBecomeAPackedImageOnlyWhenAllAreThere) {
  const std::vector<std::uint8_t> bytes = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  RGBImage two;
  ASSERT_TRUE(copyFromBytes(bytes, 2, 2, two));
  EXPECT_EQ(two.rowBytes(), 6);
  EXPECT_EQ(two(1, 1), (RGBPixel{{10, 11, 12}}));
  struct Refused {
    int width, height, channels;
  };
  // 18 and 16 bytes needed; sizes that are not positive; a product that
  // would overflow 32 bits must be refused, not wrapped.
  for (const Refused& r : {Refused{3, 2, 3}, Refused{2, 2, 4}, Refused{-2, -2, 3}, Refused{0, 4, 3},
                           Refused{65536, 65536, 3}}) {
    SCOPED_TRACE(testing::Message() << r.width << "x" << r.height << "x" << r.channels);
    EXPECT_FALSE(holdsPixels(bytes, r.width, r.height, r.channels));
    RGBImage kept = two;
    RGBAImage rgba;
    EXPECT_FALSE(r.channels == 3 ? copyFromBytes(bytes, r.width, r.height, kept)
                                 : copyFromBytes(bytes, r.width, r.height, rgba));
    EXPECT_EQ(kept.data(), two.data());
    EXPECT_TRUE(rgba.empty());
  }
}

// Padded rows are read at their stride when the bytes reach the last row's
// end at that step; any other stride reads packed rows, as before strides
// were looked at.
TEST(ImageConversionTest, PaddedRowsAreReadAtTheirStride) {
  // Two rows of two RGB pixels, each row followed by two bytes of padding.
  const std::vector<std::uint8_t> padded = {1, 2, 3, 4, 5, 6, 0, 0, 7, 8, 9, 10, 11, 12, 0, 0};
  struct Case {
    const char* name;
    std::size_t size;
    std::int32_t stride;
    RGBPixel lastPixel;
  };
  for (const Case& c :
       {Case{"padded", 16, 8, {{10, 11, 12}}},
        Case{"last row's padding left out", 14, 8, {{10, 11, 12}}},
        Case{"data too short for the stride", 13, 8, {{8, 9, 10}}},
        Case{"packed stride", 16, 6, {{8, 9, 10}}}, Case{"stride below a row", 16, 4, {{8, 9, 10}}},
        Case{"stride not set", 16, 0, {{8, 9, 10}}},
        Case{"stride far beyond the data", 16, 0x7fffffff, {{8, 9, 10}}}}) {
    SCOPED_TRACE(c.name);
    const std::vector<std::uint8_t> bytes(padded.begin(), padded.begin() + long(c.size));
    RGBImage image;
    ASSERT_TRUE(copyFromBytes(bytes, 2, 2, image, c.stride));
    EXPECT_EQ(image.rowBytes(), 6);
    EXPECT_EQ(image(0, 0), (RGBPixel{{1, 2, 3}}));
    EXPECT_EQ(image(1, 1), c.lastPixel);
  }
  // RGBA rows of one pixel and one byte of padding.
  const std::vector<std::uint8_t> rgbaBytes = {1, 2, 3, 4, 0, 5, 6, 7, 8};
  RGBAImage rgba;
  ASSERT_TRUE(copyFromBytes(rgbaBytes, 1, 2, rgba, 5));
  EXPECT_EQ(rgba(0, 1), (RGBAPixel{{5, 6, 7, 8}}));
}

// A buffer kept from frame to frame is written in place; one that another
// image still holds (a frame handed on) is left to it.
TEST(ImageConversionTest, KeptBuffersAreReusedUnlessShared) {
  std::vector<std::uint8_t> bytes(4 * 3 * 3, 7);
  RGBImage kept;
  ASSERT_TRUE(copyFromBytes(bytes, 4, 3, kept));
  const RGBPixel* first = kept.data();
  bytes.assign(bytes.size(), 8);
  ASSERT_TRUE(copyFromBytes(bytes, 4, 3, kept));
  EXPECT_EQ(kept.data(), first);
  EXPECT_EQ(kept(3, 2), (RGBPixel{{8, 8, 8}}));

  const RGBImage handedOn = kept;
  bytes.assign(bytes.size(), 9);
  ASSERT_TRUE(copyFromBytes(bytes, 4, 3, kept));
  EXPECT_NE(kept.data(), first);
  EXPECT_EQ(handedOn(3, 2), (RGBPixel{{8, 8, 8}}));
  EXPECT_EQ(kept(3, 2), (RGBPixel{{9, 9, 9}}));

  // Another size, or a view into a larger image, gets a compact buffer.
  ASSERT_TRUE(copyFromBytes(bytes, 3, 4, kept));
  EXPECT_EQ(kept.size(), (ZEBVision::ImageSize{3, 4}));
  RGBImage view = RGBImage(8, 8).subImage(1, 1, 4, 3);
  ASSERT_TRUE(copyFromBytes(bytes, 4, 3, view));
  EXPECT_TRUE(view.isCompact());
  EXPECT_EQ(view(3, 2), (RGBPixel{{9, 9, 9}}));
}

TEST(ImageConversionTest, BilinearResizeInterpolatesAndClampsAtTheBorder) {
  RGBAImage src(2, 2);
  src(0, 0) = RGBAPixel{{0, 0, 0, 255}};
  src(1, 0) = RGBAPixel{{100, 10, 1, 255}};
  src(0, 1) = RGBAPixel{{200, 20, 2, 255}};
  src(1, 1) = RGBAPixel{{255, 30, 3, 255}};
  RGBAImage dst(4, 4);
  ZEBVision::resizeBilinear(src, dst);
  // Positions 0, 0.5, 1, 1.5 on both axes; beyond the last column and row the
  // border pixels repeat.
  EXPECT_EQ(dst(0, 0), (RGBAPixel{{0, 0, 0, 255}}));
  EXPECT_EQ(dst(1, 0), (RGBAPixel{{50, 5, 0, 255}}));
  EXPECT_EQ(dst(2, 0), (RGBAPixel{{100, 10, 1, 255}}));
  EXPECT_EQ(dst(3, 0), (RGBAPixel{{100, 10, 1, 255}}));
  EXPECT_EQ(dst(1, 1), (RGBAPixel{{138, 15, 1, 255}}));  // (0+100+200+255)/4 = 138.75
  EXPECT_EQ(dst(3, 3), (RGBAPixel{{255, 30, 3, 255}}));
  EXPECT_EQ(dst(0, 2), (RGBAPixel{{200, 20, 2, 255}}));

  RGBAImage same(2, 2);
  ZEBVision::resizeBilinear(src, same);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) EXPECT_EQ(same(x, y), src(x, y));

  RGBAImage untouched(3, 3);
  ZEBVision::resizeBilinear(RGBAImage{}, untouched);
  EXPECT_EQ(untouched(1, 1), (RGBAPixel{{0, 0, 0, 0}}));
}

}  // namespace
}  // namespace ZEBAPI
