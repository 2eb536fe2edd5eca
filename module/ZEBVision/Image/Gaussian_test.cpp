/*
 * Checks the Gaussian blur and its kernels against listed taps, fixed grey levels and a plain
 * scalar reimplementation. taps supplies kernels to both the kernel test and blurReference, which
 * repeats the horizontal and vertical passes one pixel at a time so that whole buffers can be
 * compared exactly. The remaining tests cover what surrounds the arithmetic: refused input,
 * untouched borders, in-place calls, the sign of sigma and lent work buffers. Messages are checked
 * by capturing standard output while the filter runs.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/ImageTestHelpers.h"
#include "config/Logger.h"

namespace ZEBVision {
namespace {

// Any size other than 5 or 7 falls through to the three-tap kernel, so callers must pass only 3, 5
// or 7.
std::vector<double> taps(int size, double sigma) {
  if (size == 5) {
    double k[5];
    gaussianKernel5(k, sigma);
    // The pointer pair selects the vector's range constructor, which copies the taps out before
    // the local array goes away.
    return {k, k + 5};
  }
  if (size == 7) {
    double k[7];
    makeGaussianKernel7(k, sigma);
    return {k, k + 7};
  }
  // The size-3 kernel is built inside the filter; the reference builds it by
  // the same rule.
  const double a = (sigma + sigma) * sigma;
  std::vector<double> k(3);
  double sum = 0;
  // The 1.0 added to i * i scales all taps alike and cancels in the normalisation: sigma 1 gives
  // 0.2741, 0.4519, 0.2741. It still matters for tiny sigmas, where it lets even the centre tap
  // underflow.
  for (int i = -1; i <= 1; ++i)
    sum += k[i + 1] = std::exp(-(i * i + 1.0) / a) / (a * std::numbers::pi);
  // Written as a negation so that a NaN sum, for which sum > 0 is false, also yields the identity
  // kernel.
  if (!(sum > 0)) return {0.0, 1.0, 0.0};  // every tap underflowed
  for (double& t : k) t /= sum;
  return k;
}

// Scalar twin of both arithmetic modes, over the interior only.
void blurReference(const GrayImage& s, GrayImage& d, int size, bool fixed, double sigma) {
  const std::vector<double> k = taps(size, sigma);
  std::vector<int> q(k.size());
  // Truncation can leave the weights summing to less than 65536: size 3 at sigma 1 gives 17961,
  // 29613 and 17961, together 65535.
  for (std::size_t i = 0; i < k.size(); ++i) q[i] = static_cast<int>(k[i] * 65536.0);
  const int r = size / 2, w = s.width(), h = s.height();
  std::vector<double> tf(static_cast<std::size_t>(w) * h);
  std::vector<int> ti(tf.size());
  // The horizontal pass covers the border rows too, because the vertical pass reads up to r rows
  // above and below each interior pixel.
  for (int y = 0; y < h; ++y)
    for (int x = r; x <= w - 1 - r; ++x) {
      double f = 0.0;
      int n = 0;
      for (int i = -r; i <= r; ++i) {
        f += k[i + r] * s(x + i, y)[0];
        n += q[i + r] * s(x + i, y)[0];
      }
      tf[y * w + x] = f;
      // This pass drops the fraction, whereas the vertical one adds 32768, half of 65536, before
      // its shift.
      ti[y * w + x] = n >> 16;
    }
  for (int y = r; y <= h - 1 - r; ++y)
    for (int x = r; x <= w - 1 - r; ++x) {
      double f = 0.0;
      int n = 0;
      for (int j = -r; j <= r; ++j) {
        f += k[j + r] * tf[(y + j) * w + x];
        n += q[j + r] * ti[(y + j) * w + x];
      }
      d(x, y)[0] = static_cast<unsigned char>(fixed ? (n + 32768) >> 16 : static_cast<int>(f));
    }
}

std::string capturedLog(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  body();
  // Flushing before the capture ends gets buffered messages into the returned text.
  threadLogger("ZEBVision")->flush();
  return ::testing::internal::GetCapturedStdout();
}

TEST(Gaussian, KernelTaps) {
  struct Case {
    int size;
    double sigma;
    std::vector<double> expected;
  };
  const std::vector<Case> cases = {
      {5, 1.0, {0.054488685, 0.244201342, 0.402619947, 0.244201342, 0.054488685}},
      {5, 1.1, {0.070766371, 0.244460399, 0.369546460, 0.244460399, 0.070766371}},
      {7,
       1.4,
       {0.028995265, 0.103818351, 0.223173361, 0.288026046, 0.223173361, 0.103818351, 0.028995265}},
  };
  for (const Case& c : cases) {
    const std::vector<double> k = taps(c.size, c.sigma);
    double sum = 0;
    for (std::size_t i = 0; i < k.size(); ++i) {
      // The expected taps have nine decimals, so the tolerance is half a unit of the last one.
      EXPECT_NEAR(k[i], c.expected[i], 5e-10) << c.size << " " << c.sigma << " tap " << i;
      sum += k[i];
    }
    EXPECT_NEAR(sum, 1.0, 1e-15);
  }
  double degenerate[5];
  gaussianKernel5(degenerate, 0.0);
  EXPECT_EQ(degenerate[2], 1.0);
  EXPECT_EQ(degenerate[0] + degenerate[1] + degenerate[3] + degenerate[4], 0.0);
  // One rule says which sigmas blur at all; the adaptive threshold uses it.
  struct Usable {
    int size;
    double sigma;
    bool blurs;
  };
  for (const Usable& u : {Usable{3, 1.0, true}, Usable{3, -1.0, true}, Usable{3, 0.0, false},
                          Usable{3, 0.01, false}, Usable{5, 0.04, false}, Usable{7, 0.5, true},
                          Usable{7, INFINITY, false}, Usable{7, NAN, false}, Usable{4, 1.0, false}})
    EXPECT_EQ(isBlurringGaussianSigma(u.size, u.sigma), u.blurs) << u.size << " " << u.sigma;
}

TEST(Gaussian, UniformImages) {
  struct Case {
    int size;
    double sigma;
    bool fixed;
    int in, out;
  };
  // Fixed-point size 3 at sigma 1 turns 100 into 99: 100 * 65535 >> 16 is 99, and (99 * 65535 +
  // 32768) >> 16 keeps it. Float mode truncates at the end, so a sum just under 95 is stored as
  // 94.
  const std::vector<Case> cases = {
      {3, 1.0, true, 255, 254},  {3, 1.0, true, 100, 99},   {3, 1.0, true, 1, 0},
      {3, 1.0, true, 0, 0},      {5, 1.0, false, 100, 100}, {5, 1.0, false, 95, 94},
      {5, 1.0, false, 255, 254}, {5, 1.0, true, 255, 254},  {5, 0.5, true, 255, 254},
  };
  // 40 columns take the wide paths, where the largest sums fill their lanes.
  for (const int w : {9, 40})
    for (const Case& c : cases) {
      GrayImage src(ImageSize{w, 9});
      for (auto& p : *src.buffer()) p[0] = static_cast<unsigned char>(c.in);
      GrayImage dst;
      gaussianBlurFilter(src, dst, c.size, c.fixed, nullptr, false, c.sigma);
      // Must be fatal: dst starts empty, and the reads below need the filter to have given it the
      // source's size.
      ASSERT_EQ(dst.size(), src.size());
      for (const int x : {4, w - 5})
        EXPECT_EQ(dst(x, 4)[0], c.out) << c.size << " " << c.fixed << " " << c.in << " " << w;
      EXPECT_EQ(dst(0, 4)[0], 0);  // border not written
    }
}

// Every tail of both passes and modes, on views whose last pixel ends the
// buffer, against the scalar twin; only the interior may change.
TEST(Gaussian, PassesMatchScalarOnViews) {
  for (int size : {3, 5, 7}) {
    for (bool fixed : {true, false}) {
      // Centre taps above 32767 at 0.8 (size 3) and 0.5 (all sizes); 0.01
      // gives the identity kernel.
      for (double sigma : {0.5, 0.8, 1.1, 0.01}) {
        for (int w = 1; w <= 70; ++w) {
          // Height 1 has no interior at any kernel size and height 3 only at size 3, so the other
          // combinations must leave the destination untouched.
          for (int h : {1, 3, 7, 9}) {
            SCOPED_TRACE(::testing::Message() << "size " << size << " fixed " << fixed << " sigma "
                                              << sigma << " " << w << "x" << h);
            const GrayImage view = test::paddedView<GrayPixel>(w, h, 4, 97 * w + h + size);
            // Border pixels must keep what the destination held.
            GrayImage got = test::randomImage<GrayPixel>(w, h, 3 * w + h);
            // A plain copy would share the pixel buffer, and the reference would then overwrite
            // the result under test.
            GrayImage want = got.clone();
            gaussianBlurFilter(view, got, size, fixed, nullptr, false, sigma);
            blurReference(view, want, size, fixed, sigma);
            ASSERT_EQ(*got.buffer(), *want.buffer());
          }
        }
      }
    }
  }
}

TEST(Gaussian, RefusalsLeaveTheDestinationAlone) {
  const GrayImage src = test::randomImage<GrayPixel>(6, 6, 1);
  for (int size : {4, 0, 9}) {
    // A size different from the 6 x 6 source makes a resize before the refusal visible.
    GrayImage dst(ImageSize{2, 3});
    const std::string out =
        capturedLog([&] { gaussianBlurFilter(src, dst, size, true, nullptr, false, 1.0); });
    EXPECT_NE(out.find("Gaussian kernel size " + std::to_string(size) + " not supported!"),
              std::string::npos);
    // The parentheses keep the macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(dst.size(), (ImageSize{2, 3}));
  }
  GrayImage dst(ImageSize{2, 3});
  const std::string out =
      capturedLog([&] { gaussianBlurFilter(GrayImage(), dst, 3, false, nullptr, false, 1.0); });
  EXPECT_NE(out.find("Convolution filter: Input image is empty."), std::string::npos);
  EXPECT_EQ(dst.size(), (ImageSize{2, 3}));
}

TEST(Gaussian, BordersAndInPlace) {
  // 83 columns: the wide paths' last block overlaps the one before it.
  for (const int size : {3, 5})
    for (const int w : {12, 83}) {
      SCOPED_TRACE(::testing::Message() << size << " " << w);
      const int r = size / 2;
      const GrayImage src = test::randomImage<GrayPixel>(w, 10, 5);
      GrayImage fresh(src.size());
      gaussianBlurFilter(src, fresh, size, true, nullptr, false, 1.0);
      // Cloned so that src keeps the original pixels for the border comparison below.
      GrayImage inPlace = src.clone();
      gaussianBlurFilter(inPlace, inPlace, size, true, nullptr, false, 1.0);
      for (int y = 0; y < 10; ++y)
        for (int x = 0; x < w; ++x) {
          const bool border = x < r || y < r || x > w - 1 - r || y > 9 - r;
          if (border) {
            EXPECT_EQ(fresh(x, y)[0], 0);
            EXPECT_EQ(inPlace(x, y)[0], src(x, y)[0]);
          } else {
            EXPECT_EQ(inPlace(x, y)[0], fresh(x, y)[0]);
          }
        }
    }

  // Two columns leave a three-tap kernel no interior, yet the output must still take the source's
  // size and hold zeros.
  const GrayImage narrow = test::randomImage<GrayPixel>(2, 100, 6);
  GrayImage out;
  gaussianBlurFilter(narrow, out, 3, true, nullptr, false, 1.0);
  EXPECT_EQ(out.size(), narrow.size());
  for (const auto& p : *out.buffer()) EXPECT_EQ(p[0], 0);
}

TEST(Gaussian, BuffersAndSigmaSignDoNotChangeTheResult) {
  const GrayImage src = test::randomImage<GrayPixel>(40, 30, 9);
  for (bool fixed : {true, false}) {
    GrayImage plain(src.size()), negative(src.size()), lent(src.size()), again(src.size());
    gaussianBlurFilter(src, plain, 7, fixed, nullptr, false, 1.4);
    gaussianBlurFilter(src, negative, 7, fixed, nullptr, false, -1.4);
    ConvolutionBuffers buffers;
    gaussianBlurFilter(src, lent, 7, fixed, &buffers, true, 1.4);
    // The fixed-point passes of a blurring kernel need no image-sized temporary.
    if (!fixed) {
      EXPECT_EQ(buffers.floatTemp.size(), src.size());
    }
    // The second call finds the buffers already used, so leftovers from the first must not leak
    // into the result.
    gaussianBlurFilter(src, again, 7, fixed, &buffers, true, 1.4);
    EXPECT_EQ(*negative.buffer(), *plain.buffer());
    EXPECT_EQ(*lent.buffer(), *plain.buffer());
    EXPECT_EQ(*again.buffer(), *plain.buffer());
  }
}

}  // namespace
}  // namespace ZEBVision
