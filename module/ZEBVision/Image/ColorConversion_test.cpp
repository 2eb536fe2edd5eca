/*
 * Checks the grey, threshold, sum, copy, box filter and patch operations against fixed values or
 * scalar loops written here. Sources are either compact or views into a larger buffer, and several
 * tests run through widths 1 to 70 so that vector loops meet many tail lengths. Marker bytes
 * placed in a destination before a call are compared after it, which exposes writes past the end
 * as well as calls that should have written nothing. Checks for zero in untouched pixels rely on a
 * newly sized image starting out zeroed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/ImageTestHelpers.h"

namespace ZEBVision {
namespace {

RGBImage rgbOf(unsigned char r, unsigned char g, unsigned char b) {
  RGBImage image(ImageSize{1, 1});
  image(0, 0) = RGBPixel{{r, g, b}};
  return image;
}

// Alpha is fixed at 200 and has no part in the expected grey: the Q15 and shift columns hold one
// value for both the RGB and the RGBA source, so a kernel that mixed alpha in would fail.
RGBAImage rgbaOf(unsigned char r, unsigned char g, unsigned char b) {
  RGBAImage image(ImageSize{1, 1});
  image(0, 0) = RGBAPixel{{r, g, b, 200}};
  return image;
}

TEST(ColorConversion, GreyWeightSets) {
  struct Case {
    unsigned char r, g, b;
    // A value of -1 skips the check in these columns too. The approximate flag picks the rule: q15
    // against q15Approx in the integer functions, doubleRule or floatRule against shiftRule in the
    // Float ones.
    int q15, q15Approx, doubleRule, shiftRule;
    int floatRule;  // single precision (RGBA); -1: not checked
  };
  const std::vector<Case> cases = {
      {255, 0, 0, 76, 96, 76, 95, -1},  {0, 255, 0, 150, 128, 149, 127, -1},
      {0, 0, 255, 29, 32, 29, 31, -1},  {255, 255, 255, 255, 255, -1, 255, -1},
      {4, 4, 4, 3, -1, -1, 4, -1},      {6, 6, 6, 7, -1, -1, 6, -1},
      {1, 1, 1, 1, -1, 0, 1, -1},       {128, 128, 128, 128, -1, 127, 128, -1},
      {37, 37, 37, -1, -1, -1, 37, 36}, {0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << int(c.r) << "," << int(c.g) << "," << int(c.b));
    GrayImage out(ImageSize{1, 1});
    auto check = [&](int expected, auto convert, const auto& src, bool approximate) {
      if (expected < 0) return;
      // No expected value in the table is 77, so a conversion that leaves the pixel alone cannot
      // pass by matching what the previous one wrote.
      out(0, 0)[0] = 77;
      convert(src, out, approximate);
      EXPECT_EQ(out(0, 0)[0], expected);
    };
    const RGBImage rgb = rgbOf(c.r, c.g, c.b);
    const RGBAImage rgba = rgbaOf(c.r, c.g, c.b);
    auto q15 = [](const RGBImage& s, GrayImage& d, bool a) { convertRGBToGray(s, d, a); };
    auto q15a = [](const RGBAImage& s, GrayImage& d, bool a) { convertRGBAToGray(s, d, a); };
    auto fl = [](const RGBImage& s, GrayImage& d, bool a) { convertRGBToGrayFloat(s, d, a); };
    auto fla = [](const RGBAImage& s, GrayImage& d, bool a) { convertRGBAToGrayFloat(s, d, a); };
    check(c.q15, q15, rgb, false);
    check(c.q15, q15a, rgba, false);
    check(c.q15Approx, q15, rgb, true);
    check(c.q15Approx, q15a, rgba, true);
    // Without the flag the Float functions differ by source type, so each has its own column: RGB
    // is compared with doubleRule here and RGBA with floatRule below. Grey 37 shows the rounding
    // loss, since single precision yields 36.
    check(c.doubleRule, fl, rgb, false);
    check(c.shiftRule, fl, rgb, true);
    check(c.shiftRule, fla, rgba, true);
    check(c.floatRule, fla, rgba, false);
  }
  // The returning overload defaults to the exact weights: pure green gives 150, and 128 once the
  // flag is passed.
  EXPECT_EQ(rgbToGray(rgbOf(0, 255, 0))(0, 0)[0], 150);
  EXPECT_EQ(rgbToGray(rgbOf(0, 255, 0), true)(0, 0)[0], 128);
}

// Scalar twin of the Q15 kernels.
unsigned char q15Reference(int r, int g, int b, bool approximate) {
  // The approximate weights are 3/8, 1/2 and 1/8 in units of 1/32768 and add up to exactly 32768.
  // The exact set adds up to 32769.
  const int w[3] = {approximate ? 12288 : 9798, approximate ? 16384 : 19235,
                    approximate ? 4096 : 3736};
  // Each product is rounded by itself before the sum, so rounding the total once would give other
  // results. Grey 6 becomes 2 + 4 + 1 = 7, and grey 4 becomes 1 + 2 + 0 = 3. Approximate white
  // reaches 96 + 128 + 32 = 256, which is why the cap at 255 is needed; a plain cast would wrap it
  // to 0.
  const int t =
      ((r * w[0] + 16384) >> 15) + ((g * w[1] + 16384) >> 15) + ((b * w[2] + 16384) >> 15);
  return static_cast<unsigned char>(t > 255 ? 255 : t);
}

// Every length of tail: widths 1..70 over odd heights, in exactly sized
// buffers, and a destination one pixel longer whose last byte must survive.
TEST(ColorConversion, Q15KernelsMatchScalarForEveryLength) {
  for (int w = 1; w <= 70; ++w) {
    for (int h : {1, 3, 5}) {
      for (bool approximate : {false, true}) {
        const unsigned seed = 1000 * w + h;
        const RGBImage rgb = test::randomImage<RGBPixel>(w, h, seed);
        const RGBAImage rgba = test::randomImage<RGBAPixel>(w, h, seed + 1);
        // The destination is a single row of w * h + 1 pixels, a different shape from the source.
        // It works because a compact destination is filled as one run of pixels, and it leaves
        // index w * h as the guard.
        GrayImage fromRgb(ImageSize{w * h + 1, 1});
        GrayImage fromRgba(ImageSize{w * h + 1, 1});
        fromRgb.data()[w * h][0] = 42;
        fromRgba.data()[w * h][0] = 42;
        convertRGBToGray(rgb, fromRgb, approximate);
        convertRGBAToGray(rgba, fromRgba, approximate);
        for (int i = 0; i < w * h; ++i) {
          const RGBPixel& p = rgb.data()[i];
          const RGBAPixel& q = rgba.data()[i];
          ASSERT_EQ(fromRgb.data()[i][0], q15Reference(p[0], p[1], p[2], approximate))
              << w << "x" << h << " pixel " << i;
          ASSERT_EQ(fromRgba.data()[i][0], q15Reference(q[0], q[1], q[2], approximate))
              << w << "x" << h << " pixel " << i;
        }
        ASSERT_EQ(fromRgb.data()[w * h][0], 42);
        ASSERT_EQ(fromRgba.data()[w * h][0], 42);

        // Views are walked row by row, into a view destination as well.
        const RGBAImage view = test::paddedView<RGBAPixel>(w, h, 3, seed + 2);
        GrayImage parent(ImageSize{w + 2, h});
        // The inner view starts at column 2 of a parent two columns wider, so its rows end at the
        // parent's right edge. A write running past the end of one row lands in column 0 of the
        // next, which the loop below expects to still be 0.
        GrayImage inner = parent.subImage(ImagePoint{2, 0}, ImageSize{w, h});
        convertRGBAToGray(view, inner, approximate);
        for (int y = 0; y < h; ++y) {
          ASSERT_EQ(parent(0, y)[0], 0);
          for (int x = 0; x < w; ++x) {
            const RGBAPixel& q = view(x, y);
            ASSERT_EQ(inner(x, y)[0], q15Reference(q[0], q[1], q[2], approximate));
          }
        }
      }
    }
  }
}

TEST(ColorConversion, ThresholdMatchesScalarForEveryLength) {
  for (int w = 1; w <= 70; ++w) {
    for (int h : {1, 3}) {
      const GrayImage compact = test::randomImage<GrayPixel>(w, h, 7 * w + h);
      const GrayImage view = test::paddedView<GrayPixel>(w, h, 2, 7 * w + h);
      for (const GrayImage& src : {compact, view}) {
        // The comparison is strict, so the ends matter: with 255 no pixel passes and the output is
        // all 0, while with 0 every nonzero pixel becomes 255. Signed byte comparison would go
        // wrong around 128.
        for (int t : {0, 1, 128, 254, 255}) {
          GrayImage fast(ImageSize{w, h});
          GrayImage plain(ImageSize{w, h});
          thresholdBinary(src, fast, static_cast<std::uint8_t>(t));
          thresholdBinaryScalar(src, plain, static_cast<std::uint8_t>(t));
          for (int i = 0; i < w * h; ++i) {
            // Index i counts compact output pixels, while the source may be a view with a wider
            // stride, so it is read by coordinates. For w = 5, i = 7 is column 2 of row 1.
            const unsigned char s = src(i % w, i / w)[0];
            ASSERT_EQ(fast.data()[i][0], s > t ? 255 : 0) << w << "x" << h << " t " << t;
            ASSERT_EQ(plain.data()[i][0], fast.data()[i][0]);
          }
        }
      }
    }
  }
}

TEST(ColorConversion, SumPixelsOfViewsAndTails) {
  for (int w = 1; w <= 70; ++w) {
    for (int h : {1, 3, 5}) {
      const GrayImage view = test::paddedView<GrayPixel>(w, h, 5, 31 * w + h);
      // At 70 x 5 the sum can reach 350 * 255 = 89250, more than 16 bits hold.
      std::uint32_t expected = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) expected += view(x, y)[0];
      ASSERT_EQ(sumPixels(view), expected) << w << "x" << h;
    }
  }
  // Both kinds of empty image count: one built without a size, and one with zero width but a
  // nonzero height.
  EXPECT_EQ(sumPixels(GrayImage()), 0u);
  EXPECT_EQ(sumPixels(GrayImage(ImageSize{0, 4})), 0u);
}

TEST(ColorConversion, EmptySourcesWriteNothing) {
  GrayImage dst(ImageSize{2, 2});
  dst.data()[0][0] = 9;
  convertRGBToGray(RGBImage(), dst);
  convertRGBAToGray(RGBAImage(ImageSize{0, 3}), dst);
  thresholdBinary(GrayImage(), dst, 3);
  EXPECT_EQ(dst.data()[0][0], 9);
  // Converting an empty image keeps its shape, so 0 x 3 stays 0 x 3 instead of collapsing to 0 x
  // 0.
  const RGBImage fromEmpty = convertGrayToRGB(GrayImage(ImageSize{0, 3}));
  EXPECT_EQ(fromEmpty.width(), 0);
  EXPECT_EQ(fromEmpty.height(), 3);
  EXPECT_TRUE(fromEmpty.empty());
}

// A view source into a longer compact destination fills it from its start;
// destinations (and alpha images) too small for the source are left alone
// instead of being written past their end.
TEST(ColorConversion, GivenDestinationsFilledFromStartOrRefused) {
  const GrayImage view = test::paddedView<GrayPixel>(5, 3, 2, 11);
  // The source has 5 * 3 = 15 pixels, so the sixteenth is the guard.
  GrayImage longer(ImageSize{16, 1});
  longer.data()[15][0] = 7;
  thresholdBinary(view, longer, 100);
  for (int i = 0; i < 15; ++i)
    ASSERT_EQ(longer.data()[i][0], view(i % 5, i / 5)[0] > 100 ? 255 : 0) << i;
  EXPECT_EQ(longer.data()[15][0], 7);

  const GrayImage compact = test::randomImage<GrayPixel>(5, 3, 12);
  // Both views below lie in this buffer, so one look at the whole of it afterwards covers them and
  // the pixels around them.
  GrayImage holder(ImageSize{6, 3});
  const std::vector<GrayImage> tooSmall = {
      GrayImage(ImageSize{14, 1}),                         // one pixel short
      holder.subImage(ImagePoint{2, 0}, ImageSize{4, 3}),  // narrower view
      holder.subImage(ImagePoint{1, 1}, ImageSize{5, 2}),  // shorter view
  };
  for (const GrayImage& source : {view, compact}) {
    for (GrayImage dst : tooSmall) {
      // Threshold 0 turns any nonzero source pixel into 255, so even a partial write would show
      // against the zeroed destination.
      thresholdBinary(source, dst, 0);
      thresholdBinaryScalar(source, dst, 0);
      convertRGBToGray(test::randomImage<RGBPixel>(5, 3, 13), dst);
    }
  }
  for (const auto& p : *holder.buffer()) ASSERT_EQ(p[0], 0);
  for (const auto& p : *tooSmall[0].buffer()) ASSERT_EQ(p[0], 0);

  const RGBImage rgb = test::randomImage<RGBPixel>(4, 2, 14);
  RGBAImage merged;
  // The alpha image has 7 pixels for 8 colour pixels. The loop below makes no demand on the size
  // of merged, just that whatever it holds is zero.
  mergeRGBWithAlpha(rgb, GrayImage(ImageSize{7, 1}), merged);
  for (const auto& p : *merged.buffer()) ASSERT_EQ(p, (RGBAPixel{{0, 0, 0, 0}}));
  // Here 3 x 2 gives 6 pixels where the source needs 8.
  RGBAImage small(ImageSize{3, 2});
  convertRGBToRGBA(rgb, 255, small);
  for (const auto& p : *small.buffer()) ASSERT_EQ(p, (RGBAPixel{{0, 0, 0, 0}}));
}

TEST(ColorConversion, ChannelCopies) {
  GrayImage gray(ImageSize{2, 1});
  gray.data()[0][0] = 10;
  gray.data()[1][0] = 20;
  const RGBImage rgb = convertGrayToRGB(gray);
  EXPECT_EQ(rgb(1, 0), (RGBPixel{{20, 20, 20}}));
  const RGBAImage rgba = convertGrayToRGBA(gray, 7);
  EXPECT_EQ(rgba(1, 0), (RGBAPixel{{20, 20, 20, 7}}));

  RGBAImage created;
  convertRGBToRGBA(rgb, 99, created);
  ASSERT_EQ(created.size(), rgb.size());
  EXPECT_EQ(created(0, 0), (RGBAPixel{{10, 10, 10, 99}}));
  // Four different values make a swapped channel, or alpha kept in place of a colour, visible in
  // the RGB result.
  created(1, 0) = RGBAPixel{{5, 6, 7, 8}};
  RGBImage dropped;
  rgbaToRGB(created, dropped);
  ASSERT_EQ(dropped.size(), created.size());
  EXPECT_EQ(dropped(0, 0), (RGBPixel{{10, 10, 10}}));
  EXPECT_EQ(dropped(1, 0), (RGBPixel{{5, 6, 7}}));

  // A destination holding pixels is written as it is, with no size check.
  RGBAImage larger(ImageSize{3, 1});
  // The grey image doubles as the alpha channel, so alpha equals the colour value in both written
  // pixels and the third stays zero.
  mergeRGBWithAlpha(rgb, gray, larger);
  EXPECT_EQ(larger.width(), 3);
  EXPECT_EQ(larger(0, 0), (RGBAPixel{{10, 10, 10, 10}}));
  EXPECT_EQ(larger(1, 0), (RGBAPixel{{20, 20, 20, 20}}));
  EXPECT_EQ(larger(2, 0), (RGBAPixel{{0, 0, 0, 0}}));
}

TEST(ColorConversion, BoxFilter) {
  const GrayImage src = test::randomImage<GrayPixel>(7, 5, 3);
  const GrayImage same = boxFilter(src, 1);
  EXPECT_EQ(*same.buffer(), *src.buffer());

  GrayImage flat(ImageSize{5, 4});
  for (auto& p : *flat.buffer()) p[0] = 90;
  const GrayImage box = boxFilter(flat, 3);
  EXPECT_EQ(box(2, 1)[0], 90);
  // Pixels outside the image count as zero, yet the divisor stays at the full size, so borders
  // darken. On the top edge the vertical pass gives 2 * 90 / 3 = 60 and the horizontal one keeps
  // it. In a corner the second pass also loses a column: 2 * 60 / 3 = 40.
  EXPECT_EQ(box(2, 0)[0], 60);
  EXPECT_EQ(box(0, 2)[0], 60);
  EXPECT_EQ(box(0, 0)[0], 40);
  EXPECT_EQ(box(4, 3)[0], 40);

  // Vector kernel against the window definition: odd and even sizes, widths
  // with and without a scalar tail, windows wider than the image, and white
  // images (even sizes there exceed 255 and are held).
  GrayImage white(ImageSize{37, 9});
  for (auto& p : *white.buffer()) p[0] = 255;
  struct Case {
    GrayImage image;
    std::vector<int> sizes;
  };
  const Case cases[] = {
      {test::randomImage<GrayPixel>(23, 17, 8), {2, 3, 4, 7, 9, 30}},
      {test::randomImage<GrayPixel>(83, 41, 9), {1, 5, 16, 33, 64, 254, 255}},
      {white, {2, 5, 254, 255}},
  };
  for (const Case& c : cases)
    for (int size : c.sizes) {
      const GrayImage& noise = c.image;
      const int w = noise.width(), h = noise.height();
      const GrayImage got = boxFilter(noise, static_cast<std::uint8_t>(size));
      // The window spans 2r + 1 pixels, so an even size covers one more pixel than it divides by.
      // Size 2 on white sums 3 * 255 = 765 and yields 382, hence the cap at 255.
      const int r = size / 2;
      // The vertical pass is cut down to a byte before the horizontal one reads it. Keeping full
      // precision between passes, or swapping them, can change the result.
      GrayImage temp(noise.size());
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          unsigned sum = 0;
          for (int k = -r; k <= r; ++k)
            if (y + k >= 0 && y + k < h) sum += noise(x, y + k)[0];
          temp(x, y)[0] = static_cast<unsigned char>(std::min(255u, sum / size));
        }
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          unsigned sum = 0;
          for (int k = -r; k <= r; ++k)
            if (x + k >= 0 && x + k < w) sum += temp(x + k, y)[0];
          ASSERT_EQ(got(x, y)[0], std::min(255u, sum / size))
              << w << "x" << h << " size " << size << " at " << x << "," << y;
        }
    }

  // A view is read through its row stride.
  const GrayImage view = test::paddedView<GrayPixel>(4, 3, 3, 11);
  const GrayImage fromView = boxFilter(view, 1);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(fromView(x, y)[0], view(x, y)[0]);
}

TEST(ColorConversion, SubPixelPatch) {
  // Each pixel value encodes its position as 10 * y + x, at most 79, so a misplaced patch cannot
  // match by chance.
  GrayImage src(ImageSize{10, 8});
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 10; ++x) src(x, y)[0] = static_cast<unsigned char>(10 * y + x);

  GrayImage patch;
  // Half sizes 2 and 1 give a patch of 5 x 3. With a whole-number centre at (4, 3) its top left is
  // source pixel (2, 2) and values are copied unchanged.
  ASSERT_TRUE(extractSubPixelPatch(src, patch, 2, 1, 4.0, 3.0));
  EXPECT_EQ(patch.size(), (ImageSize{5, 3}));
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 5; ++j) EXPECT_EQ(patch(j, i)[0], src(2 + j, 2 + i)[0]);

  // Half way between 4 and 5 across and 3 and 4 down: 34 + 0.5 + 5 = 39.5.
  ASSERT_TRUE(extractSubPixelPatch(src, patch, 0, 0, 4.5, 3.5));
  // The 39.5 is cut down, not rounded up to 40.
  EXPECT_EQ(patch(0, 0)[0], 39);

  struct Case {
    double x;
    bool ok;
  };
  // With half width 2 in a 10 pixel row, centre 6.5 ends at 8.5 and blends columns 8 and 9, the
  // last ones. Centre 7.5 ends at 9.5 and would need column 10, 1.9 starts at -0.1, and 2.0 starts
  // exactly on column 0.
  for (const Case& c : std::vector<Case>{{6.5, true}, {7.5, false}, {1.9, false}, {2.0, true}}) {
    GrayImage p;
    EXPECT_EQ(extractSubPixelPatch(src, p, 2, 1, c.x, 3.0), c.ok) << c.x;
    EXPECT_EQ(p.size(), (ImageSize{5, 3}));  // resized also on failure
  }
  // No int can hold this centre, and C++ leaves such a conversion undefined, so it has to be
  // refused as a double.
  EXPECT_FALSE(extractSubPixelPatch(src, patch, 1, 1, 1e300, 3.0));
  // A half size whose side 2a + 1 overflows an int is refused.
  EXPECT_FALSE(extractSubPixelPatch(src, patch, 1 << 30, 1, 4.0, 3.0));
  EXPECT_FALSE(extractSubPixelPatch(src, patch, 1, 0x7FFFFFFF, 4.0, 3.0));
}

}  // namespace
}  // namespace ZEBVision
