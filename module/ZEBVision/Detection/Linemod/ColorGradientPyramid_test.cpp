/*
 * Compares the image processing of a gradient pyramid with plain scalar recomputations, called
 * twins, and with small tables worked out by hand. Whole levels go through levelTwin(), which
 * smooths copies of the channels and passes them to the scalar gradient stage; the pyramid's
 * magnitudes and orientations must then match pixel for pixel. The stages in between (splitting,
 * merging, channel choice, phase, smoothing) are also run alone over many widths, so that vector
 * steps and scalar tails both get exercised. Random inputs use fixed seeds, which makes a failure
 * repeatable.
 */
#include "ZEBVision/Detection/Linemod/ColorGradientPyramid.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <limits>
#include <optional>
#include <numbers>
#include <random>
#include <set>
#include <string>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/GradientTwins.h"
#include "tests/support/ImageTestHelpers.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision::Linemod {
namespace {

const std::filesystem::path kImages = std::filesystem::path(ZEB_TEST_DATA_DIR) / "images";

// The sizes are asserted first because the loops read b at a's coordinates. A failed ASSERT
// returns from this helper only, so the calling test carries on with its next statement.
template <typename ImageT>
void expectSameImage(const ImageT& a, const ImageT& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      ASSERT_TRUE(a(x, y) == b(x, y)) << what << " at " << x << "," << y;
}

ColorGradientPyramidParameter detectionSet(bool multithread = true) {
  ColorGradientPyramidParameter p;
  p.sobel_filter_multithread = multithread;
  return p;
}

// The per-image processing from its parts: the library's Gaussian (checked
// against its own twin elsewhere) and the scalar twins of the gradient stage.
zebtest::GradientLevel levelTwin(std::vector<GrayImage> channels,
                                 const ColorGradientPyramidParameter& p) {
  for (GrayImage& c : channels) {
    // The blur writes into its own source, so it works on a clone and the caller's photograph
    // stays usable for later comparisons.
    c = c.clone();
    if (p.gaussian_kernel_size != 0)
      gaussianBlurFilter(c, c, p.gaussian_kernel_size, true, nullptr, false,
                         blurSigma(p.gaussian_kernel_size));
  }
  return zebtest::gradientLevelTwin(channels, p.weak_thresh);
}

// Splits pixel by pixel through the accessors, without calling splitChannels, so that it can serve
// as the reference for it.
std::vector<GrayImage> channelsOf(const RGBImage& image) {
  std::vector<GrayImage> channels;
  for (int c = 0; c < 3; ++c) channels.emplace_back(image.size());
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      for (int c = 0; c < 3; ++c) channels[c](x, y)[0] = image(x, y)[c];
  return channels;
}

TEST(ColorGradientPyramid, SplitAndMergeChannels) {
  const RGBImage source = test::randomImage<RGBPixel>(7, 3, 1);
  std::vector<GrayImage> channels;
  splitChannels(source, channels);
  ASSERT_EQ(channels.size(), 3u);
  for (int c = 0; c < 3; ++c) expectSameImage(channels[c], channelsOf(source)[c], "split");
  // A vector that is too long must shrink to three entries, and its images without pixels must be
  // given some.
  std::vector<GrayImage> four(4);
  splitChannels(source, four);
  EXPECT_EQ(four.size(), 3u);
  // A channel of another size is replaced rather than overrun; views are
  // read and written through their rows.
  std::vector<GrayImage> odd{GrayImage(ImageSize{2, 2}), GrayImage(source.size()), GrayImage()};
  const RGBImage view = test::paddedView<RGBPixel>(7, 3, 4, 1);
  splitChannels(view, odd);
  for (int c = 0; c < 3; ++c) expectSameImage(odd[c], channelsOf(view)[c], "split view");
  RGBImage parent = test::randomImage<RGBPixel>(10, 5, 6);
  RGBImage target = parent.subImage(ImagePoint{2, 1}, ImageSize{7, 3});
  const RGBImage before = parent.clone();
  mergeChannels(odd, target);
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 10; ++x) {
      // The 7x3 window at (2, 1) covers x from 2 to 8 and y from 1 to 3. Pixels outside must still
      // equal the earlier clone, which catches a merge that ignores the row stride and runs on
      // into the parent image.
      const bool inside = x >= 2 && x < 9 && y >= 1 && y < 4;
      ASSERT_EQ(parent(x, y), inside ? view(x - 2, y - 1) : before(x, y)) << x << "," << y;
    }

  RGBImage merged;
  mergeChannels(channels, merged);
  expectSameImage(merged, source, "merge");

  // One channel is now 6 pixels wide against 7 in the others, so the merge must log its message
  // and leave all pixels of the destination alone.
  channels[2] = GrayImage(ImageSize{6, 3});
  RGBImage untouched = source.clone();
  const std::string text = zebtest::captureLog([&] { mergeChannels(channels, untouched); });
  EXPECT_EQ(text, "[error][ZEBVision][[mergeChannels] Input image size doesn't match.]\n");
  expectSameImage(untouched, source, "unchanged");
}

// Lengths 0..70 cover every tail of the 16-pixel shuffles.
TEST(ColorGradientPyramid, SplitAndMergeEqualScalarTwinsOverEveryTailLength) {
  for (int n = 0; n <= 70; ++n) {
    const RGBImage source = test::randomImage<RGBPixel>(n, 1, static_cast<unsigned>(n));
    std::vector<GrayImage> channels;
    splitChannels(source, channels);
    const std::vector<GrayImage> twin = channelsOf(source);
    for (int c = 0; c < 3; ++c) expectSameImage(channels[c], twin[c], "split " + std::to_string(n));
    // The destination already has its size here, unlike the empty one in the test above, so the
    // merge fills existing pixels.
    RGBImage merged(source.size());
    mergeChannels(twin, merged);
    expectSameImage(merged, source, "merge " + std::to_string(n));
  }
}

// Per pixel the chosen channel against the rule (largest magnitude, ties to
// the lower channel): the table's cases on 8 and 12 pixels (vector step and
// scalar tail), then few distinct random values, so that ties are common,
// on every tail length. Derivatives c * 100 + i tell where they came from.
TEST(ColorGradientPyramid, MaximumMagnitudeChannel) {
  const float table[][3] = {{5, 1, 2}, {5, 5, 5}, {5, 1, 5}, {1, 5, 5},
                            {1, 2, 5}, {0, 0, 3}, {2, 7, 1}, {4, 4, 1}};
  // Expected channel for each table row. Row {5, 1, 5} gives 0 because channel 0 wins its tie with
  // channel 2, and {1, 5, 5} gives 1 because the tie lies between channels 1 and 2.
  const int tableChoice[] = {0, 0, 0, 1, 2, 2, 1, 0};
  std::mt19937 rng(6);
  std::uniform_int_distribution<int> value(0, 3);
  for (int n : {8, 12, 0, 1, 2, 3, 5, 7, 9, 15, 16, 17, 20}) {
    const bool fromTable = n == 8 || n == 12;
    std::vector<DerivativePair> d(3);
    std::vector<FloatImage> m(3);
    for (int c = 0; c < 3; ++c) {
      m[c] = FloatImage(ImageSize{n, 1});
      d[c] = {FloatImage(ImageSize{n, 1}), FloatImage(ImageSize{n, 1})};
      for (int i = 0; i < n; ++i) {
        m[c].data()[i][0] = fromTable ? table[i % 8][c] : float(value(rng));
        // With n at most 20 the tags of different channels can't overlap: channel 2 at pixel 3
        // carries 203 here and -203 in the other derivative. A derivative taken from the wrong
        // channel or the wrong pixel therefore shows.
        d[c][0].data()[i][0] = float(c * 100 + i);
        d[c][1].data()[i][0] = float(-c * 100 - i);
      }
    }
    // The function overwrites magnitudes[0], so the inputs are cloned first; otherwise the rule
    // below would be checked against its own result.
    const std::vector<FloatImage> before{m[0].clone(), m[1].clone(), m[2].clone()};
    collectMaximumMagnitude(d, m);
    for (int i = 0; i < n; ++i) {
      const float a = before[0].data()[i][0], b = before[1].data()[i][0],
                  c = before[2].data()[i][0];
      // Using >= lets the lower channel win a tie. For {4, 4, 1} the first test already holds and
      // gives 0; for {1, 5, 5} it fails and b >= c gives 1.
      const int chosen = a >= b && a >= c ? 0 : b >= c ? 1 : 2;
      if (fromTable) {
        ASSERT_EQ(chosen, tableChoice[i % 8]);
      }
      ASSERT_EQ(m[0].data()[i][0], before[chosen].data()[i][0]) << n << " " << i;
      ASSERT_EQ(d[0][0].data()[i][0], float(chosen * 100 + i)) << n << " " << i;
      ASSERT_EQ(d[0][1].data()[i][0], float(-chosen * 100 - i)) << n << " " << i;
    }
  }
  // The derivative pairs stay default-made and hold no pixels, so this call is valid only if an
  // area of zero ends the work before any of them is read.
  std::vector<DerivativePair> d(3);
  std::vector<FloatImage> m(3, FloatImage(ImageSize{0, 4}));
  collectMaximumMagnitude(d, m);  // a level without area touches nothing
  EXPECT_TRUE(d[0][0].empty());
}

TEST(ColorGradientPyramid, FastArctangent) {
  struct Case {
    float gx, gy, expected;
  };
  // The expected values are those of the approximation, not of exact trigonometry: (5, 5) gives
  // 0.785195 where pi/4 is 0.785398, about 2.0e-4 away. For gx = -3 both signs of zero in gy must
  // give +pi, whereas std::atan2 returns -pi for the negative zero.
  const Case cases[] = {
      {0.0f, 0.0f, 0.0f},        {0.0f, 2.0f, 1.5707964f},   {0.0f, -2.0f, -1.5707964f},
      {-3.0f, 0.0f, 3.1415927f}, {-3.0f, -0.0f, 3.1415927f}, {5.0f, 5.0f, 0.785195f},
      {-1.0f, 1.0f, 2.356398f},  {1.0f, 0.0f, 0.0f},
  };
  for (const Case& c : cases)
    EXPECT_NEAR(fastAtan2(c.gy, c.gx), c.expected, 1e-6f) << c.gx << "," << c.gy;
  float worst = 0.0f;
  for (int i = 0; i < 3600; ++i) {
    // Steps of 0.1 degrees cover the full circle from -pi, stopping one step short of +pi. At the
    // start the computed sine is a tiny negative number and not zero, so both functions land near
    // -pi instead of a whole turn apart.
    const double angle = i * 0.1 * std::numbers::pi / 180.0 - std::numbers::pi;
    const float gx = float(100 * std::cos(angle)), gy = float(100 * std::sin(angle));
    worst =
        std::max(worst, float(std::fabs(fastAtan2(gy, gx) - std::atan2(double(gy), double(gx)))));
  }
  EXPECT_LT(worst, 2.1e-4f);
}

TEST(ColorGradientPyramid, PhaseEqualsScalarTwinOverEveryTailLength) {
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> value(-1020, 1020);
  const float special[][2] = {{0, 0}, {0, 5}, {-5, 0}, {-5, -0.0f}, {3, 3}, {-3, 3}, {7, -7}};
  for (int n = 0; n <= 40; ++n) {
    FloatImage dx(ImageSize{n, 1}), dy(ImageSize{n, 1}), phase(ImageSize{n, 1});
    for (int i = 0; i < n; ++i) {
      // Only widths above 20 get the seven fixed pairs, which cover the origin, the axes, a
      // negative zero and diagonals; the other pixels are random.
      const bool fixed = i < 7 && n > 20;
      dx.data()[i][0] = fixed ? special[i][0] : float(value(rng));
      dy.data()[i][0] = fixed ? special[i][1] : float(value(rng));
    }
    calculatePhase(dx, dy, phase);
    for (int i = 0; i < n; ++i) {
      const float expected = zebtest::atanTwin(dy.data()[i][0], dx.data()[i][0]);
      const float got = phase.data()[i][0];
      // Comparing the bytes is stricter than ==, which would accept -0 for +0; the phase must
      // match its twin to the last bit.
      EXPECT_EQ(std::memcmp(&got, &expected, sizeof got), 0)
          << n << " " << i << ": " << got << " " << expected;
    }
  }
}

TEST(ColorGradientPyramid, SmoothingKernels) {
  EXPECT_DOUBLE_EQ(blurSigma(3), 0.8);
  EXPECT_DOUBLE_EQ(blurSigma(5), 1.1);
  EXPECT_DOUBLE_EQ(blurSigma(7), 1.4);
  double k5[5], k7[7];
  gaussianKernel5(k5, blurSigma(5));
  makeGaussianKernel7(k7, blurSigma(7));
  // The conversion to int cuts fractions off instead of rounding, so either row adds up to 65532,
  // four short of 65536.
  const int w5[] = {4637, 16020, 24218, 16020, 4637};
  const int w7[] = {1900, 6803, 14625, 18876, 14625, 6803, 1900};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(int(k5[i] * 65536.0), w5[i]);
  for (int i = 0; i < 7; ++i) EXPECT_EQ(int(k7[i] * 65536.0), w7[i]);
  // The integer weights sum to less than 65536: a uniform level loses one
  // inside the ring of r pixels.
  for (int k : {3, 5, 7}) {
    GrayImage uniform(ImageSize{12, 10});
    for (int i = 0; i < 120; ++i) uniform.data()[i][0] = 1;
    gaussianBlurFilter(uniform, uniform, k, true, nullptr, false, blurSigma(k));
    // The kernel reaches r pixels to each side. For k = 7, r is 3 and only the inner 6x4 pixels of
    // the 12x10 image are filtered, falling from 1 to 0, while the ring keeps its 1.
    const int r = k / 2;
    for (int y = 0; y < 10; ++y)
      for (int x = 0; x < 12; ++x) {
        const bool inside = x >= r && y >= r && x < 12 - r && y < 10 - r;
        EXPECT_EQ(uniform(x, y)[0], inside ? 0 : 1) << k;
      }
  }
}

TEST(ColorGradientPyramid, UnsupportedKernelSizeIsReportedPerChannel) {
  const GrayImage grey = test::randomImage<GrayPixel>(30, 20, 9);
  for (int k : {0, 4}) {
    ColorGradientPyramid greyPyramid(detectionSet());
    greyPyramid.parameter.gaussian_kernel_size = k;
    // Copied after the kernel size is set, so both pyramids run with the same k.
    ColorGradientPyramid colourPyramid = greyPyramid;
    const std::string greyLog =
        zebtest::captureLog([&] { greyPyramid.quantizedOrientations(grey); });
    const std::string colourLog =
        zebtest::captureLog([&] { colourPyramid.quantizedOrientations(convertGrayToRGB(grey)); });
    // The size is checked again at every blur, so the colour image with its three channels logs
    // the line three times and the grey one once. Size 0 skips the blur and logs nothing.
    const std::string line = "[error][ZEBVision][Gaussian kernel size 4 not supported!]\n";
    EXPECT_EQ(greyLog, k == 0 ? "" : line);
    EXPECT_EQ(colourLog, k == 0 ? "" : line + line + line);
    // Unsmoothed either way.
    ColorGradientPyramidParameter p = detectionSet();
    p.gaussian_kernel_size = 0;
    // A single grey channel can stand for the colour result as well: three equal channels tie at
    // every pixel, and the tie goes to channel 0.
    const zebtest::GradientLevel twin = levelTwin({grey}, p);
    expectSameImage(greyPyramid.quantizedAngle, twin.quantized, "grey " + std::to_string(k));
    expectSameImage(colourPyramid.quantizedAngle, twin.quantized, "colour " + std::to_string(k));
  }
}

// Both levels of a real photograph against the twins, for one and several
// Sobel tasks; the colour form on three equal channels gives the grey result.
TEST(ColorGradientPyramid, PhotographLevelsEqualScalarTwins) {
  const GrayImage photo = readImageFile(kImages / "camera.png", false);
  ASSERT_FALSE(photo.empty());
  const ColorGradientPyramidParameter p = detectionSet();
  zebtest::GradientLevel twin0 = levelTwin({photo}, p);
  GrayImage twinLevel = photo.clone();
  // Rebuilds by hand what pyrDown() does to the level image: a size 7 blur with sigma 1.0, then
  // the halving. levelTwin() then smooths the result once more with sigma 1.4, as each processed
  // level does, so the two blurs must not be merged into one.
  gaussianBlurFilter(twinLevel, twinLevel, 7, true, nullptr, false, 1.0);
  GrayImage half(ImageSize{photo.width() / 2, photo.height() / 2});
  resizeHalf(twinLevel, half);
  zebtest::GradientLevel twin1 = levelTwin({half}, p);

  for (bool multithread : {true, false}) {
    ColorGradientPyramid grey(detectionSet(multithread));
    grey.image = photo.clone();
    grey.quantizedOrientations(grey.image);
    expectSameImage(grey.magnitude, twin0.magnitude, "magnitude 0");
    expectSameImage(grey.quantizedAngle, twin0.quantized, "orientations 0");
    grey.pyrDown();
    // The stored level must equal the halved image before its second smoothing, because the
    // processing leaves its source unmodified and smooths a copy.
    expectSameImage(grey.image, half, "level 1 image");
    expectSameImage(grey.magnitude, twin1.magnitude, "magnitude 1");
    expectSameImage(grey.quantizedAngle, twin1.quantized, "orientations 1");

    ColorGradientPyramid colour(detectionSet(multithread));
    colour.colorImage = convertGrayToRGB(photo);
    colour.quantizedOrientations(colour.colorImage);
    expectSameImage(colour.magnitude, twin0.magnitude, "colour magnitude 0");
    expectSameImage(colour.quantizedAngle, twin0.quantized, "colour orientations 0");
    colour.pyrDown();
    expectSameImage(colour.quantizedAngle, twin1.quantized, "colour orientations 1");
  }
}

// Unlike the grey photograph converted to three equal channels, a colour picture can have a
// different strongest channel from pixel to pixel, so here the channel choice affects the compared
// results.
TEST(ColorGradientPyramid, ColourPhotographEqualsScalarTwin) {
  const RGBImage photo = loadRGBImage((kImages / "rocket.jpg").string(), false);
  ASSERT_FALSE(photo.empty());
  const ColorGradientPyramidParameter p = detectionSet();
  ColorGradientPyramid colour(p);
  colour.colorImage = photo.clone();
  colour.quantizedOrientations(colour.colorImage);
  const zebtest::GradientLevel twin = levelTwin(channelsOf(photo), p);
  expectSameImage(colour.magnitude, twin.magnitude, "magnitude");
  expectSameImage(colour.quantizedAngle, twin.quantized, "orientations");
}

TEST(ColorGradientPyramid, LevelsAndMasksHalve) {
  ColorGradientPyramid pyramid(detectionSet());
  // Both sides are odd, so halving rounds down: 101x75 becomes 50x37.
  pyramid.image = test::randomImage<GrayPixel>(101, 75, 4);
  GrayImage mask(ImageSize{101, 75});
  for (int y = 0; y < 75; ++y)
    for (int x = 0; x < 101; ++x)
      mask(x, y)[0] = (x - 40) * (x - 40) + (y - 30) * (y - 30) < 500 ? 255 : 0;
  pyramid.mask = mask;
  pyramid.quantizedOrientations(pyramid.image);
  pyramid.pyrDown();
  EXPECT_EQ(pyramid.image.size(), (ImageSize{50, 37}));
  EXPECT_EQ(pyramid.quantizedAngle.size(), (ImageSize{50, 37}));
  EXPECT_EQ(pyramid.magnitude.size(), (ImageSize{50, 37}));
  ASSERT_TRUE(pyramid.mask);
  EXPECT_EQ(pyramid.mask->size(), (ImageSize{50, 37}));
  std::set<int> values;
  for (int i = 0; i < 50 * 37; ++i) values.insert(pyramid.mask->data()[i][0]);
  EXPECT_TRUE(values.count(0) && values.count(255));
  // A block with one to four set pixels averages to 255/4, 510/4, 765/4 or 255, which integer
  // division turns into 63, 127, 191 and 255. The halved mask is thus not strictly 0 or 255.
  for (int v : values) EXPECT_TRUE(v == 0 || v == 63 || v == 127 || v == 191 || v == 255) << v;

  // Without a level image only the mask is halved.
  ColorGradientPyramid maskOnly(detectionSet());
  // The same mask is used a second time and must again come out at 50x37, so the first pyramid's
  // halving can't have shrunk the test's own image.
  maskOnly.mask = mask;
  maskOnly.pyrDown();
  EXPECT_EQ(maskOnly.mask->size(), (ImageSize{50, 37}));
  // With no level image there is nothing to process, so no orientation image is made.
  EXPECT_TRUE(maskOnly.quantizedAngle.empty());
}

}  // namespace
}  // namespace ZEBVision::Linemod
