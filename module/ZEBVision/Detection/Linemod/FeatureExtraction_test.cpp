/*
 * Checks the point selection against hand-worked tables, the erosion against a brute-force
 * minimum, and extractFeatures on synthetic levels where every pixel qualifies until a mask or a
 * threshold rules it out. Candidate counts are pinned by asking for exactly the expected number
 * and then for one more, which must give nothing. Calls that shuffle run in threads of their own,
 * because the random engine and its seed belong to the thread.
 */
#include "ZEBVision/Detection/Linemod/FeatureExtraction.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <thread>

#include "ZEBVision/Detection/Linemod/ColorGradientPyramid.h"
#include "tests/support/ImageTestHelpers.h"
#include "tests/support/LogCapture.h"

namespace ZEBVision::Linemod {
namespace {

// Labels are the positions in the list, so a selected feature can be traced back to its candidate.
std::vector<FeatureCandidate> candidatesAt(const std::vector<std::pair<int, int>>& points) {
  std::vector<FeatureCandidate> out;
  std::uint8_t label = 0;
  for (const auto& [x, y] : points) out.push_back({x, y, label++});
  return out;
}

// Keeps the order of selection, so the comparisons below also check which point was taken first.
std::vector<std::pair<int, int>> positions(const std::vector<Feature>& features) {
  std::vector<std::pair<int, int>> out;
  for (const Feature& f : features) out.emplace_back(f.x, f.y);
  return out;
}

TEST(ScatteredFeatures, Selection) {
  using P = std::vector<std::pair<int, int>>;
  // NaN fails the test shrinkFactor < 1, so it has to end the same way as a factor of 1.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    const char* what;
    P candidates;
    std::size_t count;
    float shrink;
    P expected;
  };
  // In "corner" T starts at 0.49 * 101 = 49.49 and takes six halvings to reach 0.77, where (0, 0)
  // gets in. With factor 1 or NaN the first pass takes nothing, T drops to 0 and the next pass
  // takes the point.
  const Case cases[] = {
      // Pair at d^2 100, T = 49: the middle point (25 to both) waits for T = 24.5.
      {"middle", {{0, 0}, {10, 0}, {5, 0}}, 3, 0.5f, {{0, 0}, {10, 0}, {5, 0}}},
      // Pair (10, 0)-(0, 1) at d^2 101; (0, 0) is 1 from (0, 1) and waits for T < 1.
      {"corner", {{0, 0}, {10, 0}, {0, 1}}, 3, 0.5f, {{10, 0}, {0, 1}, {0, 0}}},
      {"one wanted", {{0, 0}, {3, 4}, {1, 1}}, 1, 0.5f, {{0, 0}, {3, 4}}},
      {"single candidate", {{7, 7}}, 1, 0.5f, {{7, 7}, {7, 7}}},
      {"none wanted", {{0, 0}, {3, 4}}, 0, 0.5f, {}},
      {"no candidates", {}, 4, 0.5f, {}},
      // (3, 3) clears T = 3.92 (8 from (1, 1)); (2, 2) waits for 1.96.
      {"exactly enough",
       {{1, 1}, {2, 2}, {9, 9}, {3, 3}},
       4,
       0.5f,
       {{1, 1}, {9, 9}, {3, 3}, {2, 2}}},
      {"factor 1", {{0, 0}, {10, 0}, {0, 1}}, 3, 1.0f, {{10, 0}, {0, 1}, {0, 0}}},
      {"factor NaN", {{0, 0}, {10, 0}, {0, 1}}, 3, nan, {{10, 0}, {0, 1}, {0, 0}}},
      {"more wanted than there are", {{0, 0}, {10, 0}, {5, 0}}, 9, 0.5f, {{0, 0}, {10, 0}, {5, 0}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(positions(selectScatteredFeatures(candidatesAt(c.candidates), c.count, c.shrink)),
              c.expected)
        << c.what;
  // Labels travel with their candidates.
  const std::vector<Feature> picked =
      selectScatteredFeatures(candidatesAt({{0, 0}, {10, 0}, {5, 0}}), 3, 0.5f);
  // Label 2 is the list position of (5, 0), which is also taken last.
  EXPECT_EQ(picked[2], (Feature{5, 0, 2}));
}

// Erosion against a naive minimum over the window.
TEST(ScatteredFeatures, ErosionEqualsNaiveMinimumFilter) {
  struct Case {
    int w, h, kw, kh, s, border;
  };
  // Covers a single pixel, an even window side (kh 2), a step of 2 that widens 3 x 4 to 5 x 7, and
  // a 9 x 9 window larger than its 6 x 5 image. With kw = kh = 1 the step has no effect and the
  // window stays one pixel.
  const Case cases[] = {{1, 1, 3, 3, 1, 0},   {17, 9, 3, 3, 1, 0},   {17, 9, 3, 3, 1, 255},
                        {13, 11, 5, 2, 1, 9}, {20, 7, 3, 4, 2, 128}, {6, 5, 9, 9, 1, 255},
                        {8, 8, 1, 1, 3, 0}};
  for (const Case& c : cases) {
    const GrayImage source =
        test::randomImage<GrayPixel>(c.w, c.h, static_cast<unsigned>(c.w * c.kw));
    GrayImage eroded;
    erodeImage(source, eroded, c.kw, c.kh, static_cast<std::uint8_t>(c.s),
               static_cast<std::uint8_t>(c.border));
    // Must follow the window formula of erodeImage; its clamp to 1 is not needed, as kw and kh are
    // at least 1 here.
    const int ww = c.s * (c.kw - 1) + 1, wh = c.s * (c.kh - 1) + 1;
    ASSERT_EQ(eroded.size(), source.size());
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        // The largest pixel value, so the first value of the window replaces it or equals it.
        int expected = 255;
        for (int dy = 0; dy < wh; ++dy)
          for (int dx = 0; dx < ww; ++dx) {
            // Rounds half the window down as erodeImage does: with wh = 2 the rows are y - 1 and
            // y.
            const int sx = x - ww / 2 + dx, sy = y - wh / 2 + dy;
            const bool inside = sx >= 0 && sy >= 0 && sx < c.w && sy < c.h;
            expected = std::min(expected, inside ? int(source(sx, sy)[0]) : c.border);
          }
        ASSERT_EQ(eroded(x, y)[0], expected)
            << c.w << "x" << c.h << " k " << c.kw << "x" << c.kh << " at " << x << "," << y;
      }
  }
}

// A level whose every pixel is a strong, oriented candidate.
ColorGradientPyramid strongLevel(int w, int h) {
  ColorGradientPyramid pyramid;
  pyramid.magnitude = FloatImage(ImageSize{w, h});
  pyramid.quantizedAngle = GrayImage(ImageSize{w, h});
  for (int i = 0; i < w * h; ++i) {
    // Gives 3026, one above the square of 55, so that the strict comparison accepts it.
    pyramid.magnitude.data()[i][0] = 55.0f * 55.0f + 1.0f;
    // Sets a single bit per pixel and runs through all eight: pixel 10 gets 1 << 2 = 4, which is
    // label 2.
    pyramid.quantizedAngle.data()[i][0] = static_cast<unsigned char>(1 << (i % 8));
  }
  return pyramid;
}

TEST(ScatteredFeatures, CandidatesFromMaskContourAndThresholds) {
  ColorGradientPyramid pyramid = strongLevel(20, 16);
  GrayImage mask(ImageSize{20, 16});
  for (int y = 4; y < 10; ++y)
    for (int x = 5; x < 12; ++x) mask(x, y)[0] = 255;  // a filled rectangle
  // One pixel wide, so the whole column is contour.
  for (int y = 0; y < 16; ++y) mask(19, y)[0] = 255;   // a column on the image border
  // The rectangle is 7 x 6 = 42 pixels with an interior of 5 x 4 = 20, which leaves the 22 counted
  // below.
  pyramid.mask = mask;
  // The rectangle's one-pixel inner boundary (22 pixels) and the border column (16).
  const std::size_t contour = 22 + 16;
  auto inContour = [](const Feature& f) {
    const bool ring = f.x >= 5 && f.x < 12 && f.y >= 4 && f.y < 10 &&
                      (f.x == 5 || f.x == 11 || f.y == 4 || f.y == 9);
    return ring || f.x == 19;
  };
  // A new thread starts with an unseeded engine, so seed 1 takes effect whatever ran before. An
  // ASSERT that fails in here leaves the lambda, not the test.
  std::thread([&] {
    // Asking for as many features as there are contour pixels forces every candidate into the
    // result. Together with the empty answer for one more, this fixes the count at 38.
    const std::vector<Feature> features = pyramid.extractFeatures(contour, 1u, 0.5f);
    ASSERT_EQ(features.size(), contour);
    for (const Feature& f : features) {
      EXPECT_TRUE(inContour(f)) << f.x << "," << f.y;
      // Shifting 1 by the label must give back the orientation bit stored at that pixel.
      EXPECT_EQ(1 << f.label, pyramid.quantizedAngle(f.x, f.y)[0]);
    }
    EXPECT_TRUE(pyramid.extractFeatures(contour + 1, 1u, 0.5f).empty());
    // Now the filled rectangle counts as a whole: 42 + 16 = 58 pixels.
    pyramid.parameter.extract_only_contour_features = false;
    EXPECT_EQ(pyramid.extractFeatures(42 + 16, 1u, 0.5f).size(), 58u);
    // A mask smaller than the level: pixels it does not reach are no candidates.
    GrayImage small(ImageSize{4, 3});
    // 4 x 3 = 12 pixels, so 12 features can be had and 13 cannot.
    for (int i = 0; i < 12; ++i) small.data()[i][0] = 255;
    pyramid.mask = small;
    EXPECT_EQ(pyramid.extractFeatures(12, 1u, 0.5f).size(), 12u);
    EXPECT_TRUE(pyramid.extractFeatures(13, 1u, 0.5f).empty());
    // A magnitude at the square of strong_thresh is no candidate.
    pyramid.mask.reset();
    pyramid.magnitude.data()[0][0] = 55.0f * 55.0f;
    // Pixel 1 loses its orientation while pixel 0 sits exactly at the limit, so 320 - 2 = 318
    // candidates remain.
    pyramid.quantizedAngle.data()[1][0] = 0;
    EXPECT_EQ(pyramid.extractFeatures(318, 1u, 0.5f).size(), 318u);
    EXPECT_TRUE(pyramid.extractFeatures(319, 1u, 0.5f).empty());
  }).join();
}

// The engine belongs to the thread: a seed fixes its whole sequence, a
// drawn seed is logged once, and later seeds are ignored.
TEST(ScatteredFeatures, ThreadEnginesAndSeeds) {
  const ColorGradientPyramid pyramid = strongLevel(30, 20);
  // Runs two extractions in one new thread: the first argument seeds the engine and the second
  // arrives when the engine already exists. Joining before the return makes a, b and log complete
  // for the caller.
  auto run = [&](std::optional<std::uint32_t> first, std::optional<std::uint32_t> second,
                 std::vector<Feature>& a, std::vector<Feature>& b, std::string& log) {
    std::thread([&] {
      log = zebtest::captureLog([&] {
        a = pyramid.extractFeatures(20, first, 0.5f);
        b = pyramid.extractFeatures(20, second, 0.5f);
      });
    }).join();
  };
  std::vector<Feature> a1, b1, a2, b2, a3, b3;
  std::string log1, log2, log3;
  run(7u, 7u, a1, b1, log1);
  run(7u, 99u, a2, b2, log2);
  EXPECT_EQ(a1, a2);
  EXPECT_EQ(b1, b2);  // the second seed changed nothing
  // If the second call seeded the engine again with 7, both results would be equal.
  EXPECT_NE(a1, b1);  // the sequence went on
  // A seed given by the caller is not logged.
  EXPECT_EQ(log1, "");
  run(std::nullopt, std::nullopt, a3, b3, log3);
  // Searching backwards from position 0 can match at the start alone, so this tests the prefix.
  EXPECT_EQ(log3.rfind("[info][ZEBVision][CGP feature extraction seed set to ", 0), 0u) << log3;
  // One line for two calls: the seed is drawn and logged at the first one.
  EXPECT_EQ(std::count(log3.begin(), log3.end(), '\n'), 1);
}

}  // namespace
}  // namespace ZEBVision::Linemod
