/*
 * Compares adaptiveThreshold with a per-pixel rule: white where the source exceeds the local mean
 * less the offset. Each expected image is built by expectedBy from a predicate and compared by
 * sameImage, which reports the first differing pixel. Means come either from hand calculation on
 * uniform images or from calling the same box and Gaussian filters directly. Other tests cover
 * views into a larger image, refused arguments together with their log text, and the row kernel at
 * widths that reach its vector and scalar parts.
 */
#include "ZEBVision/Image/AdaptiveThreshold.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/LogCapture.h"

namespace ZEBVision {
namespace {

GrayImage filled(std::int32_t w, std::int32_t h, unsigned char v) {
  GrayImage img(w, h);
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) img(x, y)[0] = v;
  return img;
}

// A fixed seed gives the same pixels on each run, so a reported pixel mismatch can be reproduced.
GrayImage randomImage(std::int32_t w, std::int32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  GrayImage img(w, h);
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) img(x, y)[0] = static_cast<unsigned char>(rng() & 0xFF);
  return img;
}

// 255 / 0 per pixel from a rule, as an image to compare with.
GrayImage expectedBy(std::int32_t w, std::int32_t h, const std::function<bool(int, int)>& white) {
  GrayImage img(w, h);
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) img(x, y)[0] = white(x, y) ? 255 : 0;
  return img;
}

::testing::AssertionResult sameImage(const GrayImage& a, const GrayImage& b) {
  // The sizes must agree first, because the loop reads b at a's coordinates.
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (std::int32_t y = 0; y < a.height(); ++y)
    for (std::int32_t x = 0; x < a.width(); ++x)
      if (a(x, y)[0] != b(x, y)[0])
        return ::testing::AssertionFailure()
               << "pixel (" << x << ", " << y << "): " << int(a(x, y)[0]) << " vs "
               << int(b(x, y)[0]);
  return ::testing::AssertionSuccess();
}

// True within r pixels of an edge. On a 7 x 6 image with r = 1 that is x = 0 or 6 and y = 0 or 5.
// An image no wider or no higher than 2 * r is all border.
bool inBorder(int x, int y, int w, int h, int r) {
  return x < r || y < r || x >= w - r || y >= h - r;
}

// One input with the rule for its expected output; white(x, y) is true where the result must be
// 255.
struct ShapeCase {
  const char* name;
  GrayImage source;
  std::uint8_t blockSize;
  std::uint8_t offset;
  FilterType type;
  float sigma;
  std::function<bool(int, int)> white;
};

TEST(AdaptiveThresholdTest, DocumentedShapes) {
  // For a window of 3 the interior mean is 100, and 100 > 100 is false, hence black. On the top
  // row a column mean is 200 / 3 = 66, and a corner then gets (66 + 66) / 3 = 44, so the ring is
  // white.
  const GrayImage hundred = filled(7, 6, 100);
  const GrayImage noise = randomImage(9, 8, 3);
  const std::vector<ShapeCase> cases = {
      {"black box offset 1", filled(8, 5, 0), 3, 1, FilterType::Box, 0.f,
       [](int, int) { return true; }},
      {"black gauss offset 1", filled(8, 5, 0), 3, 1, FilterType::Gaussian, 1.f,
       [](int, int) { return true; }},
      {"black box offset 0", filled(8, 5, 0), 3, 0, FilterType::Box, 0.f,
       [](int, int) { return false; }},
      {"black gauss offset 0", filled(8, 5, 0), 5, 0, FilterType::Gaussian, 1.f,
       [](int, int) { return false; }},
      // The box mean falls to 66 (44 in corners) on the outermost ring only.
      {"uniform box 3", hundred, 3, 0, FilterType::Box, 0.f,
       [](int x, int y) { return inBorder(x, y, 7, 6, 1); }},
      // A 7-tap kernel on a 6-wide image runs neither pass: mean 0 everywhere.
      {"gauss 7 too narrow", randomImage(6, 100, 4), 7, 1, FilterType::Gaussian, 2.f,
       [](int, int) { return true; }},
  };
  // The black images show that the comparison is strict: with offset 1 the test is 0 > -1 and
  // gives white, with offset 0 it is 0 > 0 and gives black.
  for (const ShapeCase& c : cases) {
    const GrayImage out = adaptiveThreshold(c.source, c.blockSize, c.offset, c.type, c.sigma);
    EXPECT_TRUE(sameImage(out, expectedBy(c.source.width(), c.source.height(), c.white))) << c.name;
  }

  // Gaussian 5 with offset 10: the unwritten two-pixel band is always white.
  const GrayImage g = adaptiveThreshold(noise, 5, 10, FilterType::Gaussian, 1.5f);
  // In this band the mean is 0, so the threshold is 0 - 10 = -10 and even a source pixel of 0
  // exceeds it.
  for (std::int32_t y = 0; y < g.height(); ++y)
    for (std::int32_t x = 0; x < g.width(); ++x)
      if (inBorder(x, y, g.width(), g.height(), 2)) {
        EXPECT_EQ(g(x, y)[0], 255) << x << "," << y;
      }
}

TEST(AdaptiveThresholdTest, ComparesWithTheFilterMeans) {
  // A width of 37 sends each row through one 32-pixel vector step and then 5 scalar pixels.
  const GrayImage src = randomImage(37, 29, 11);
  // With offset 255 the threshold is mean - 255, never above 0, so black needs a source of 0 under
  // a mean of 255.
  for (const std::uint8_t offset : {0, 7, 255}) {
    const GrayImage boxMean = boxFilter(src, 5);
    EXPECT_TRUE(sameImage(adaptiveThreshold(src, 5, offset, FilterType::Box, 0.f),
                          expectedBy(37, 29, [&](int x, int y) {
                            return int(src(x, y)[0]) > int(boxMean(x, y)[0]) - int(offset);
                          })));
    GrayImage gaussMean(37, 29);
    // The arguments mirror the call inside adaptiveThreshold. Sigma is the double 1.3 here but a
    // widened 1.3f there, so the match relies on that tiny difference not changing a mean enough
    // to flip a pixel.
    gaussianBlurFilter(src, gaussMean, 5, false, nullptr, false, 1.3);
    EXPECT_TRUE(sameImage(adaptiveThreshold(src, 5, offset, FilterType::Gaussian, 1.3f),
                          expectedBy(37, 29, [&](int x, int y) {
                            return int(src(x, y)[0]) > int(gaussMean(x, y)[0]) - int(offset);
                          })));
  }
  // The kernel depends on sigma squared only.
  EXPECT_TRUE(sameImage(adaptiveThreshold(src, 7, 3, FilterType::Gaussian, -2.f),
                        adaptiveThreshold(src, 7, 3, FilterType::Gaussian, 2.f)));
}

TEST(AdaptiveThresholdTest, ViewSourceGivesCompactResult) {
  // The view is 35 x 20 pixels starting at (3, 4), so parent pixels lie on all four sides of it.
  const GrayImage parent = randomImage(50, 40, 5);
  const GrayImage view = parent.subImage(3, 4, 35, 20);
  for (const FilterType type : {FilterType::Box, FilterType::Gaussian}) {
    const GrayImage out = adaptiveThreshold(view, 3, 4, type, 1.f);
    // The result's stride must be its own width of 35, not the parent's 50.
    EXPECT_EQ(out.rowPixels(), 35);
    // The clone has the same pixels without the surrounding parent, so a mean that took in pixels
    // outside the view would show up as a difference at the edges.
    EXPECT_TRUE(sameImage(out, adaptiveThreshold(view.clone(), 3, 4, type, 1.f)));
  }
}

TEST(AdaptiveThresholdTest, RefusedAndFailingInputs) {
  GrayImage src = randomImage(10, 8, 9);
  // Two certain zeros give the unsupported size case some black pixels: against a zero mean with
  // offset 0, 0 > 0 is false.
  src(0, 0)[0] = 0;
  src(4, 4)[0] = 0;
  struct Case {
    const char* name;
    std::uint8_t blockSize;
    std::uint8_t offset;
    FilterType type;
    float sigma;
    // Text that must occur somewhere in the captured log; other log output is tolerated.
    const char* logged;
    std::function<bool(int, int)> white;
  };
  // The value 2 names no enumerator, but the enum has a fixed underlying type, so the cast is well
  // defined. The last rule captures src by reference, and src outlives this list.
  const std::vector<Case> cases = {
      {"unknown type", 3, 5, static_cast<FilterType>(2), 1.f,
       "Invalid filter type. Threshold failed.", [](int, int) { return false; }},
      {"box of size 0", 0, 5, FilterType::Box, 1.f, "Invalid filter type. Threshold failed.",
       [](int, int) { return false; }},
      {"gaussian sigma 0", 5, 5, FilterType::Gaussian, 0.f,
       "Invalid filter type. Threshold failed.", [](int, int) { return false; }},
      // As small as to give the Gaussian no weights either: the same rule.
      {"gaussian sigma 0.01", 3, 5, FilterType::Gaussian, 0.01f,
       "Invalid filter type. Threshold failed.", [](int, int) { return false; }},
      {"gaussian sigma inf", 7, 5, FilterType::Gaussian, INFINITY,
       "Invalid filter type. Threshold failed.", [](int, int) { return false; }},
      // Unsupported size: thresholded against a zero mean.
      {"gaussian size 4", 4, 0, FilterType::Gaussian, 1.f, "Gaussian kernel size 4 not supported!",
       [&](int x, int y) { return src(x, y)[0] != 0; }},
  };
  for (const Case& c : cases) {
    GrayImage out;
    const std::string log = zebtest::captureLog(
        [&] { out = adaptiveThreshold(src, c.blockSize, c.offset, c.type, c.sigma); });
    EXPECT_NE(log.find(c.logged), std::string::npos) << c.name << ": " << log;
    EXPECT_TRUE(sameImage(out, expectedBy(10, 8, c.white))) << c.name;
  }

  const std::string log = zebtest::captureLog(
      [] { EXPECT_TRUE(adaptiveThreshold(GrayImage(), 3, 1, FilterType::Gaussian, 1.f).empty()); });
  EXPECT_NE(log.find("Convolution filter: Input image is empty."), std::string::npos) << log;
  // A box with an empty source returns before filtering and logs nothing, so just the empty result
  // is checked.
  EXPECT_TRUE(adaptiveThreshold(GrayImage(0, 4), 3, 1, FilterType::Box, 0.f).empty());
}

TEST(AdaptiveThresholdTest, VectorRowMatchesScalarRule) {
  std::mt19937 rng(21);
  // Widths up to 80 cover the mixes of 32-pixel steps, the optional 16-pixel step and the scalar
  // tail. Width 55, for example, splits into 32 + 16 + 7.
  for (int width = 0; width <= 80; ++width) {
    // The fill of 77 is neither 0 nor 255, so a pixel left unwritten in the first offset's pass
    // fails the comparison.
    std::vector<unsigned char> src(width), mean(width), out(width, 77);
    for (int i = 0; i < width; ++i) {
      src[i] = static_cast<unsigned char>(rng());
      mean[i] = static_cast<unsigned char>(rng());
    }
    if (width > 2) {  // the extremes of the signed range
      // Source 0 and mean 0 with offset 255 give the lowest threshold, -255, and must be white. In
      // unsigned bytes 0 - 255 would wrap to 1 and turn the pixel black.
      src[0] = 0, mean[0] = 0;
      // Mean 255 with offset 0 gives the highest threshold, 255, which a source of 255 does not
      // exceed.
      src[1] = 255, mean[1] = 255;
    }
    for (const std::uint8_t offset : {0, 1, 128, 255}) {
      detail::thresholdAgainstMeanRow(src.data(), mean.data(), out.data(), width, offset);
      for (int i = 0; i < width; ++i)
        ASSERT_EQ(out[i], int(src[i]) > int(mean[i]) - int(offset) ? 255 : 0)
            << "width " << width << " pixel " << i << " offset " << int(offset);
    }
  }
}

}  // namespace
}  // namespace ZEBVision
