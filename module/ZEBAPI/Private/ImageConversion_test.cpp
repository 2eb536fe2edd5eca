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
  const RGBImage two = imageFromBytes<RGBPixel>(bytes, 2, 2);
  ASSERT_FALSE(two.empty());
  EXPECT_EQ(two.rowBytes(), 6);
  EXPECT_EQ(two(1, 1), (RGBPixel{{10, 11, 12}}));
  EXPECT_TRUE(imageFromBytes<RGBPixel>(bytes, 3, 2).empty());   // 18 bytes needed
  EXPECT_TRUE(imageFromBytes<RGBAPixel>(bytes, 2, 2).empty());  // 16 bytes needed
  EXPECT_TRUE(imageFromBytes<RGBPixel>(bytes, -2, -2).empty());
  EXPECT_TRUE(imageFromBytes<RGBPixel>(bytes, 0, 4).empty());
  // The product would overflow 32 bits; it must still be refused, not wrapped.
  EXPECT_TRUE(imageFromBytes<RGBPixel>(bytes, 65536, 65536).empty());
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
