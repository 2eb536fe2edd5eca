/*
 * Checks the 3x3 derivative filters and the gradient magnitude in two ways: against small sources
 * whose results can be worked out by hand, and against per-pixel reference results over a run of
 * widths, where a vectorised loop could go wrong in its last pixels. The tests also pin what a
 * call leaves alone: borders, outputs of sources without an interior, and the buffer of an output
 * that already has the right size. Several expectations rely on a new float image holding 0, so
 * that a pixel nobody wrote reads as 0.
 */
#include "ZEBVision/Detection/Linemod/Sobel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "tests/support/GradientTwins.h"
#include "tests/support/ImageTestHelpers.h"
#include "tests/support/LogCapture.h"

namespace ZEBVision {
namespace {

// Bitwise equality, so that signed zeros and NaNs count.
void expectSameFloats(const FloatImage& a, const FloatImage& b, const std::string& what) {
  // The size check has to come first, because the loops index b with a's bounds. A failing ASSERT
  // leaves this helper but not the test that called it, so the caller goes on with its next case.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) {
      const float u = a(x, y)[0], v = b(x, y)[0];
      ASSERT_EQ(std::memcmp(&u, &v, sizeof u), 0)
          << what << " at " << x << "," << y << ": " << u << " vs " << v;
    }
}

GrayImage filled(int w, int h, auto value) {
  GrayImage image(ImageSize{w, h});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image(x, y)[0] = static_cast<unsigned char>(value(x, y));
  return image;
}

TEST(Sobel, DerivativesOfSimpleSources) {
  SobelScratch scratch;
  DerivativePair d;
  // Brightness rising by one per column: dx = 2 + 2 * 2 + 2, dy = 0 inside.
  applySobel(filled(40, 6, [](int x, int) { return x; }), d, 0, scratch, true);
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 40; ++x) {
      // The outputs start without a size, so the filter allocates them and the outermost rows and
      // columns stay 0, although the slope reaches them too.
      const bool inside = x > 0 && y > 0 && x < 39 && y < 5;
      EXPECT_EQ(d[0](x, y)[0], inside ? 8.0f : 0.0f) << x << "," << y;
      EXPECT_EQ(d[1](x, y)[0], 0.0f);
    }
  // Scharr: the column pass weighs the row difference 3 + 10 + 3.
  DerivativePair scharr, flat;
  applySobel(filled(20, 5, [](int x, int) { return x; }), scharr, 1, scratch, true);
  // Right minus left is 2 for a rise of one per column, and the smoothing taps sum to 16, hence 2
  // * 16 = 32.
  EXPECT_EQ(scharr[0](10, 2)[0], 32.0f);
  // On a constant source the -1 and +1 taps cancel, so the interior is 0 like the border and all
  // 20 * 5 values can be checked in one run.
  applySobel(filled(20, 5, [](int, int) { return 77; }), flat, 0, scratch, true);
  for (const FloatImage& image : flat)
    for (int i = 0; i < 100; ++i) EXPECT_EQ(image.data()[i][0], 0.0f);

  // A 3 x 3 source has one interior pixel; new outputs are 0 elsewhere.
  DerivativePair small;
  // At the centre the horizontal difference is 20 and the vertical one 200; the Sobel smoothing
  // taps sum to 4, which gives 80 and 800. A swap of dx and dy would therefore show.
  applySobel(filled(3, 3, [](int x, int y) { return x * 10 + y * 100; }), small, 0, scratch, true);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) {
      EXPECT_EQ(small[0](x, y)[0], x == 1 && y == 1 ? 80.0f : 0.0f);
      EXPECT_EQ(small[1](x, y)[0], x == 1 && y == 1 ? 800.0f : 0.0f);
    }
}

TEST(Sobel, ReusedOutputsKeepTheirBorderAndSmallSourcesChangeNothing) {
  SobelScratch scratch;
  DerivativePair d{FloatImage(ImageSize{5, 4}), FloatImage(ImageSize{5, 4})};
  // The filter of a constant source yields 0, so -1.5 afterwards can only be a value that was
  // never written. That tells a kept border from one that was cleared.
  for (FloatImage& image : d)
    for (int i = 0; i < 20; ++i) image.data()[i][0] = -1.5f;
  const auto* buffer = d[0].buffer().get();
  applySobel(filled(5, 4, [](int, int) { return 9; }), d, 0, scratch, true);
  // The same buffer address shows that an output of matching size is written in place, which
  // callers holding a view of it depend on.
  EXPECT_EQ(d[0].buffer().get(), buffer);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      const bool inside = x > 0 && y > 0 && x < 4 && y < 3;
      EXPECT_EQ(d[0](x, y)[0], inside ? 0.0f : -1.5f);
      EXPECT_EQ(d[1](x, y)[0], inside ? 0.0f : -1.5f);
    }
  // Each size lacks an interior in one direction only, so both the width and the height condition
  // are exercised. The outputs still take the source's size.
  for (const ImageSize size : {ImageSize{2, 9}, ImageSize{9, 2}}) {
    DerivativePair out;
    applySobel(test::randomImage<GrayPixel>(size.width, size.height, 3), out, 0, scratch, true);
    EXPECT_EQ(out[0].size(), size);
    for (const FloatImage& image : out)
      for (int i = 0; i < size.width * size.height; ++i) EXPECT_EQ(image.data()[i][0], 0.0f);
  }
}

TEST(Sobel, EmptySourceIsReportedAndWritesNothing) {
  SobelScratch scratch;
  DerivativePair d;
  FloatImage out;
  // Two kinds of empty source are covered: one without any size and one of width 0 but height 7,
  // which a test of the height alone would let through.
  const std::string text = zebtest::captureLog([&] {
    applySobel(GrayImage(), d, 0, scratch, true);
    convolveSeparable3x3(derivativeKernel(0, false), GrayImage(ImageSize{0, 7}), out, scratch,
                         true);
  });
  EXPECT_EQ(text,
            "[error][ZEBVision][Convolution filter: Input image is empty.]\n"
            "[error][ZEBVision][Convolution filter: Input image is empty.]\n");
  EXPECT_TRUE(d[0].empty());
  EXPECT_TRUE(out.empty());
}

// Every width from 1 to 70 covers every tail of the 16- and 8-pixel steps;
// views read through their row stride.
TEST(Sobel, EqualsScalarTwinOverEveryTailLength) {
  // One scratch pair serves every size and both kernel types. The width falls from 70 back to 1
  // when the type changes, so work data left by a larger source must not leak into a smaller
  // result.
  SobelScratch scratch;
  for (int kernelType : {0, 1})
    for (int w = 1; w <= 70; ++w)
      for (int h : {1, 3, 6}) {
        const GrayImage source =
            test::paddedView<GrayPixel>(w, h, 5, static_cast<unsigned>(w * 31 + h));
        DerivativePair d;
        applySobel(source, d, kernelType, scratch, true);
        const auto twin = zebtest::sobelTwin(source, kernelType);
        const std::string what = "type " + std::to_string(kernelType) + " " + std::to_string(w) +
                                 "x" + std::to_string(h);
        expectSameFloats(d[0], twin[0], "dx " + what);
        expectSameFloats(d[1], twin[1], "dy " + what);
      }
}

TEST(Sobel, SeparableFilterEqualsScalarTwin) {
  // Taps that are not integers make the order of the single-precision sums
  // visible.
  const SeparableKernel3 kernel{{0.1f, -0.7f, 1.3f}, {-0.3f, 0.9f, 0.33f}};
  for (bool useScratch : {true, false})
    for (int w = 1; w <= 40; ++w) {
      const GrayImage source = test::paddedView<GrayPixel>(w, 5, 3, static_cast<unsigned>(w));
      // A new pair for each width starts empty, which is what gives the check of scratch[0] below
      // its meaning.
      SobelScratch scratch;
      FloatImage out;
      convolveSeparable3x3(kernel, source, out, scratch, useScratch);
      FloatImage twin;
      zebtest::separableTwin(kernel.row, kernel.column, source, twin);
      expectSameFloats(out, twin, "width " + std::to_string(w));
      // The lent image must be filled when lending is allowed and stay empty when it is not. This
      // holds from width 1 on, where no output pixel is interior.
      EXPECT_EQ(scratch[0].empty(), !useScratch);
    }
}

TEST(GradientMagnitude, MetricsAndStrictThresholds) {
  struct Case {
    MagnitudeMetric metric;
    float threshold;
    float expected;
  };
  // The inputs 3 and -4 give 7, 5 and 25 for the three metrics. The threshold is a length even for
  // the squared metric: 4.9 is compared as 24.01 against 25, and 5.0 as 25 against 25, which is
  // not above and gives 0. Squaring drops the sign, so -4.9 acts like 4.9 there.
  const Case cases[] = {
      {MagnitudeMetric::L1, 4.9f, 7.0f},         {MagnitudeMetric::L2, 4.9f, 5.0f},
      {MagnitudeMetric::L2Squared, 4.9f, 25.0f}, {MagnitudeMetric::L1, 5.0f, 7.0f},
      {MagnitudeMetric::L2, 5.0f, 0.0f},         {MagnitudeMetric::L2Squared, 5.0f, 0.0f},
      {MagnitudeMetric::L1, 7.0f, 0.0f},         {MagnitudeMetric::L2Squared, -4.9f, 25.0f},
  };
  for (const Case& c : cases) {
    FloatImage dx(ImageSize{1, 1}), dy(ImageSize{1, 1}), out;
    dx.data()[0][0] = 3.0f;
    dy.data()[0][0] = -4.0f;
    getGradientMagnitudeImage(dx, dy, out, c.metric, c.threshold);
    EXPECT_EQ(out.data()[0][0], c.expected) << int(c.metric) << " " << c.threshold;
  }
}

TEST(GradientMagnitude, OutputsAndWrongMetric) {
  FloatImage dx(ImageSize{9, 2}), dy(ImageSize{9, 2});
  for (int i = 0; i < 18; ++i) dx.data()[i][0] = float(i);
  FloatImage out(ImageSize{9, 2});
  // Prefilled with a value no result equals, so that pixels under the threshold must be actively
  // set to 0 and not merely skipped.
  for (int i = 0; i < 18; ++i) out.data()[i][0] = 100.0f;
  const auto* buffer = out.buffer().get();
  getGradientMagnitudeImage(dx, dy, out, MagnitudeMetric::L2Squared, 3.0f);
  EXPECT_EQ(out.buffer().get(), buffer);
  // With dy at 0 the squared length is i * i and the limit is 9: i = 3 gives exactly 9 and is
  // dropped, i = 4 gives 16 and is kept.
  for (int i = 0; i < 18; ++i) EXPECT_EQ(out.data()[i][0], i > 3 ? float(i * i) : 0.0f) << i;

  FloatImage fresh;
  const std::string text = zebtest::captureLog(
      [&] { getGradientMagnitudeImage(dx, dy, fresh, static_cast<MagnitudeMetric>(3), 1.0f); });
  EXPECT_EQ(text, "[error][ZEBVision][[getGradientMagnitudeImage] Wrong magnitude metric]\n");
  // The size is set before the metric is rejected, so the caller gets a zero image of dx's size
  // instead of an empty one.
  ASSERT_EQ(fresh.size(), dx.size());
  for (int i = 0; i < 18; ++i) EXPECT_EQ(fresh.data()[i][0], 0.0f);

  FloatImage none;
  getGradientMagnitudeImage(FloatImage(ImageSize{4, 0}), FloatImage(ImageSize{4, 0}), none,
                            MagnitudeMetric::L2Squared, 1.0f);
  // An image without rows still passes its width on.
  EXPECT_EQ(none.size(), (ImageSize{4, 0}));
  // A shorter dy would be read past its end: the output stays as prepared.
  FloatImage mismatched;
  getGradientMagnitudeImage(dx, FloatImage(ImageSize{3, 2}), mismatched, MagnitudeMetric::L2Squared,
                            1.0f);
  ASSERT_EQ(mismatched.size(), dx.size());
  for (int i = 0; i < 18; ++i) EXPECT_EQ(mismatched.data()[i][0], 0.0f);
}

// Values around the threshold, whose square 40.1^2 is no float, on every
// tail of the 8-value step.
TEST(GradientMagnitude, EqualsScalarTwinOverEveryTailLength) {
  // The fixed seed makes the values, and so any failure, repeatable.
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-60.0f, 60.0f);
  const float threshold = 40.1f;
  // The limit rounded to single precision, used to place one input right at the decision and not
  // to decide anything itself.
  const float t2 = float(double(threshold) * threshold);
  // Starting at 0 includes an image without pixels; going to 40 passes through every remainder of
  // 8 several times.
  for (int n = 0; n <= 40; ++n) {
    FloatImage dx(ImageSize{n, 1}), dy(ImageSize{n, 1});
    for (int i = 0; i < n; ++i) {
      dx.data()[i][0] = value(rng);
      dy.data()[i][0] = value(rng);
    }
    // Needs more than two pixels so that at least one random value remains beside the two special
    // ones.
    if (n > 2) {
      dx.data()[0][0] = std::sqrt(t2);  // lands on or next to the square
      dy.data()[0][0] = 0.0f;
      // A NaN makes each comparison with the threshold false, so 0 is expected and not NaN. A test
      // written as "drop when not above" in the opposite sense would let it through.
      dx.data()[1][0] = std::numeric_limits<float>::quiet_NaN();
    }
    for (MagnitudeMetric metric :
         {MagnitudeMetric::L1, MagnitudeMetric::L2, MagnitudeMetric::L2Squared}) {
      FloatImage out;
      getGradientMagnitudeImage(dx, dy, out, metric, threshold);
      for (int i = 0; i < n; ++i) {
        const float a = dx.data()[i][0], b = dy.data()[i][0];
        float expected;
        if (metric == MagnitudeMetric::L1) {
          const float v = std::fabs(a) + std::fabs(b);
          expected = threshold < v ? v : 0.0f;
        } else {
          const float v = a * a + b * b;
          // The sum is formed in single precision but compared in double. Rounding the squared
          // threshold to float first could flip the decision for a sum next to it.
          const bool keep = double(threshold) * double(threshold) < double(v);
          // The root is taken after the decision, so L2 and L2Squared keep exactly the same
          // pixels.
          expected = keep ? (metric == MagnitudeMetric::L2 ? std::sqrt(v) : v) : 0.0f;
        }
        EXPECT_EQ(out.data()[i][0], expected)
            << "n " << n << " i " << i << " metric " << int(metric);
      }
    }
  }
}

}  // namespace
}  // namespace ZEBVision
