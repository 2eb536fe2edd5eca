/*
 * Checks joining, cloning, blending and float-to-grey conversion value by value, mostly against
 * the same rule written out again in plain scalar code. Random inputs use fixed seeds, so a
 * failure repeats. Some sources are padded views, which catches code that takes rows to be packed.
 * The blend and the conversion run over lengths from zero upwards, so that whole vector steps and
 * leftovers both occur. Each test builds its own images and none depends on another.
 */
#include "ZEBVision/Image/ImageUtilities.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "tests/support/ImageTestHelpers.h"

namespace ZEBVision {
namespace {

TEST(ImageUtilities, ConcatenationPlacesImagesTopAligned) {
  const RGBImage a = test::randomImage<RGBPixel>(100, 50, 1);
  const RGBImage b = test::paddedView<RGBPixel>(60, 80, 7, 2);
  RGBImage out;
  concatenateImagesHorizontally({a, b}, out);
  ASSERT_EQ(out.size(), (ImageSize{160, 80}));
  EXPECT_EQ(out.channels(), 3);
  for (int y = 0; y < 80; ++y)
    for (int x = 0; x < 160; ++x) {
      // Columns from 100 on belong to b, shifted by a's width. Under a, rows 50 to 79 have no
      // source and must be black.
      const RGBPixel expected = x >= 100 ? b(x - 100, y) : y < 50 ? a(x, y) : RGBPixel{{0, 0, 0}};
      ASSERT_EQ(out(x, y), expected) << x << "," << y;
    }
  // An output of the joint size keeps its buffer and shows nothing old.
  const auto* buffer = out.buffer().get();
  concatenateImagesHorizontally({b, a}, out);
  EXPECT_EQ(out.buffer().get(), buffer);
  // With b first, a covers columns 60 to 159 but only rows 0 to 49, so (70, 60) lies below it.
  EXPECT_EQ(out(70, 60), (RGBPixel{{0, 0, 0}}));
  // A single image is copied; an image without pixels only takes its width.
  RGBAImage rgba;
  const RGBAImage c = test::randomImage<RGBAPixel>(64, 48, 3);
  concatenateImagesHorizontally({c}, rgba);
  ASSERT_EQ(rgba.size(), c.size());
  for (int i = 0; i < 64 * 48; ++i) ASSERT_EQ(rgba.data()[i], c.data()[i]);
  concatenateImagesHorizontally({RGBAImage(ImageSize{5, 0}), c}, rgba);
  // 5 + 64 columns: c starts at column 5, and column 4 is zero in all four channels.
  ASSERT_EQ(rgba.size(), (ImageSize{69, 48}));
  EXPECT_EQ(rgba(4, 0), (RGBAPixel{{0, 0, 0, 0}}));
  EXPECT_EQ(rgba(5, 0), c(0, 0));
}

TEST(ImageUtilities, VerticalConcatenationPlacesImagesLeftAligned) {
  const RGBImage a = test::randomImage<RGBPixel>(100, 20, 4);
  const RGBImage b = test::paddedView<RGBPixel>(60, 10, 7, 5);
  RGBImage out = test::randomImage<RGBPixel>(100, 30, 6);  // old content must go
  const auto* buffer = out.buffer().get();
  concatenateImagesVertically({a, b}, out);
  ASSERT_EQ(out.size(), (ImageSize{100, 30}));
  // The size already fits (20 + 10 rows, 100 wide), so the random pixels are overwritten in place,
  // including those right of b.
  EXPECT_EQ(out.buffer().get(), buffer);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 100; ++x) {
      const RGBPixel expected = y < 20 ? a(x, y) : x < 60 ? b(x, y - 20) : RGBPixel{{0, 0, 0}};
      ASSERT_EQ(out(x, y), expected) << x << "," << y;
    }
  // An image without width is not copied, but its height counts; a single
  // image fills the whole result.
  RGBImage single;
  concatenateImagesVertically({RGBImage(ImageSize{0, 7}), b}, single);
  // 7 + 10 rows: b's row 9 lands in row 16, and rows 0 to 6 have no source.
  ASSERT_EQ(single.size(), (ImageSize{60, 17}));
  EXPECT_EQ(single(59, 16), b(59, 9));
  EXPECT_EQ(single(0, 6), (RGBPixel{{0, 0, 0}}));
  concatenateImagesVertically({a}, single);
  ASSERT_EQ(single.size(), a.size());
  EXPECT_EQ(single(99, 19), a(99, 19));
  // An empty list must also discard the pixels that single still holds from the call before.
  concatenateImagesVertically({}, single);
  EXPECT_TRUE(single.empty());
}

TEST(ImageUtilities, ClonesOfViewsAreCompact) {
  const RGBAImage view = test::paddedView<RGBAPixel>(9, 4, 3, 5);
  const RGBAImage copy = view.clone();
  EXPECT_TRUE(copy.isCompact());
  // 36 is 9 x 4: the clone's buffer holds just the visible pixels, while a view reports the pixel
  // count of its parent.
  EXPECT_EQ(copy.numPixels(), 36u);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 9; ++x) EXPECT_EQ(copy(x, y), view(x, y));
  EXPECT_TRUE(RGBImage(ImageSize{0, 480}).clone().empty());
  EXPECT_TRUE(RGBImage().clone().empty());
}

// Lengths 0..40 pixels (0..160 bytes) cover every tail of the 16-byte step.
TEST(ImageUtilities, BlendEqualsScalarRule) {
  struct Case {
    unsigned char a, b;
    double alpha;
    unsigned char expected;
  };
  // 127.5 and 3.5 must be cut, not rounded, and the two ends of alpha show that 0 selects b and 1
  // selects a.
  for (const Case& c : {Case{255, 0, 0.5, 127}, Case{3, 4, 0.5, 3}, Case{200, 100, 0.0, 100},
                        Case{200, 100, 1.0, 200}}) {
    RGBAImage a(ImageSize{1, 1}), b(ImageSize{1, 1}), out;
    a.data()[0] = RGBAPixel{{c.a, c.a, c.a, c.a}};
    b.data()[0] = RGBAPixel{{c.b, c.b, c.b, c.b}};
    blendImages(a, b, out, c.alpha);
    EXPECT_EQ(out.data()[0], (RGBAPixel{{c.expected, c.expected, c.expected, c.expected}}));
  }
  for (int n = 0; n <= 40; ++n) {
    const RGBAImage a = test::randomImage<RGBAPixel>(n, 1, static_cast<unsigned>(n));
    const RGBAImage b = test::randomImage<RGBAPixel>(n, 1, static_cast<unsigned>(n + 100));
    RGBAImage out;
    blendImages(a, b, out, 0.3);
    ASSERT_EQ(out.size(), a.size());
    // The expected value is computed in double as well, because truncation turns a tiny rounding
    // difference next to a whole number into a difference of 1.
    for (int i = 0; i < 4 * n; ++i)
      ASSERT_EQ(out.bytes()[i], static_cast<unsigned char>(static_cast<int>(
                                    b.bytes()[i] * (1.0 - 0.3) + a.bytes()[i] * 0.3)))
          << n << " " << i;
  }
  // Images of different sizes would be read past their end: nothing is written.
  RGBAImage out(ImageSize{2, 2});
  blendImages(test::randomImage<RGBAPixel>(4, 4, 1), test::randomImage<RGBAPixel>(4, 4, 2), out,
              0.5);
  // These are the zeros that out was constructed with, 4 pixels of 4 bytes.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out.bytes()[i], 0);
}

TEST(ImageUtilities, FloatToGrayEqualsScalarRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN(),
              inf = std::numeric_limits<float>::infinity();
  struct Case {
    float v;
    int expected;
  };
  // The sign is dropped before the limit applies, so -300 and minus infinity both end at 255.
  for (const Case& c :
       {Case{-3.7f, 3}, Case{254.9f, 254}, Case{255.0f, 255}, Case{300.0f, 255}, Case{-300.0f, 255},
        Case{12.7f, 12}, Case{nan, 0}, Case{-inf, 255}, Case{-0.0f, 0}}) {
    FloatImage one(ImageSize{1, 1});
    one.data()[0][0] = c.v;
    EXPECT_EQ(convertFloatToGray(one).data()[0][0], c.expected) << c.v;
  }
  std::mt19937 rng(8);
  std::uniform_real_distribution<float> value(-400.0f, 400.0f);
  for (int n = 0; n <= 70; ++n) {
    FloatImage image(ImageSize{n, 1});
    // NaN falls on indices 4, 13, 22, 31 and so on, which are positions 0, 1, 2 and 3 within a
    // group of four, so no single vector lane is favoured.
    for (int i = 0; i < n; ++i) image.data()[i][0] = i % 9 == 4 ? nan : value(rng);
    const GrayImage grey = convertFloatToGray(image);
    ASSERT_EQ(grey.size(), image.size());
    for (int i = 0; i < n; ++i) {
      const float v = std::fabs(image.data()[i][0]);
      // NaN fails both v > 255 and v == v and so reaches the 0; casting it to int would be
      // undefined.
      const int expected = v > 255.0f ? 255 : v == v ? static_cast<int>(v) : 0;
      ASSERT_EQ(grey.data()[i][0], expected) << n << " " << i;
    }
  }
}

}  // namespace
}  // namespace ZEBVision
