/*
 * Holds the vectorised corner scan, the corner score and the per-cell adaptive detection against
 * slow twins written straight from the definition. scalarSegmentTest and scalarScore judge one
 * pixel, scalarDetect joins them with suppression, and fastDetect must return the same list, order
 * included. For runAVX2 the reference is either a count worked out by hand on the dots of
 * dotImage, or rerunTwin, which repeats a full detection per threshold. Random images come from
 * fixed seeds, so a failing case can be run again.
 */
#include "ZEBVision/Feature/FastCornerDetector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "ZEBVision/Feature/MultiScaleCornerExtractor.h"
#include "ZEBVision/Image/ImageOP.h"

namespace ZEBVision {
namespace {

// ---- Plain per-pixel twin of the vector kernels -------------------------------

int scalarScore(const GrayImage& img, int x, int y) {
  // The differences are v - p, so the smallest in an arc is its dark margin and the negated
  // largest its bright margin. An arc of 130 to 154 around a centre of 100 has differences from
  // -30 to -54, and -hi gives 30. Without a one-sided arc the result is zero or negative.
  const int v = img(x, y)[0];
  int d[16];
  for (int k = 0; k < 16; ++k) d[k] = v - img(x + kFastCircleX[k], y + kFastCircleY[k])[0];
  int best = -1000;
  for (int k = 0; k < 16; ++k) {
    int lo = 1000, hi = -1000;
    for (int j = 0; j < 9; ++j) {
      lo = std::min(lo, d[(k + j) % 16]);
      hi = std::max(hi, d[(k + j) % 16]);
    }
    best = std::max(best, std::max(lo, -hi));
  }
  return best;
}

// Both comparisons are strict: at t = 10 around a centre of 100, an arc needs values above 110 or
// below 90. The modulo lets an arc that starts at entry 12 run through 15 to 0 and end at 4.
bool scalarSegmentTest(const GrayImage& img, int x, int y, int t) {
  const int v = img(x, y)[0];
  for (int k = 0; k < 16; ++k) {
    bool bright = true, dark = true;
    for (int j = 0; j < 9; ++j) {
      const int p = img(x + kFastCircleX[(k + j) % 16], y + kFastCircleY[(k + j) % 16])[0];
      bright = bright && p > v + t;
      dark = dark && p < v - t;
    }
    if (bright || dark) return true;
  }
  return false;
}

// Works in two passes, because suppression needs the scores of all eight neighbours, including
// those to the right and below. The map covers the whole image, so neighbour reads in row 2 or
// column 2 stay inside it and find 0.
std::vector<FastCorner> scalarDetect(const GrayImage& img, int t) {
  const int w = img.width(), h = img.height();
  std::vector<int> score(static_cast<std::size_t>(w * h), 0);
  for (int y = 3; y <= h - 4; ++y)
    for (int x = 3; x <= w - 4; ++x)
      if (scalarSegmentTest(img, x, y, t))
        score[static_cast<std::size_t>(y * w + x)] = scalarScore(img, x, y);
  std::vector<FastCorner> out;
  for (int y = 3; y <= h - 4; ++y)
    for (int x = 3; x <= w - 4; ++x) {
      const int s = score[static_cast<std::size_t>(y * w + x)];
      // Zero can stand for a failed pixel, because one that passes at t >= 0 has a score above t
      // and so at least 1.
      if (s == 0) continue;
      bool max = true;
      // With >=, two neighbours of equal score remove each other; a neighbour that failed counts
      // as 0 and removes nothing.
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx)
          if ((dx || dy) && score[static_cast<std::size_t>((y + dy) * w + x + dx)] >= s)
            max = false;
      if (max) out.push_back({x, y, s});
    }
  return out;
}

std::vector<FastCorner> detect(const GrayImage& img, int t) {
  std::vector<FastCorner> out;
  fastDetect(img.bytes(), img.width(), img.height(), img.rowBytes(), static_cast<std::uint8_t>(t),
             out);
  return out;
}

// Sparse random blobs on a flat background (corners anywhere, including only
// in the upper half of a 32-column block), or plain noise.
GrayImage testImage(int w, int h, unsigned seed, bool noise) {
  std::mt19937 rng(seed);
  GrayImage img(w, h);
  std::uniform_int_distribution<int> byte(0, 255);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) img(x, y)[0] = static_cast<std::uint8_t>(noise ? byte(rng) : 100);
  if (!noise) {
    std::uniform_int_distribution<int> px(0, w - 1), py(0, h - 1), sz(1, 3);
    for (int n = 0; n < (w * h) / 60 + 1; ++n) {
      const int x0 = px(rng), y0 = py(rng), s = sz(rng), v = byte(rng);
      for (int y = y0; y < std::min(h, y0 + s); ++y)
        for (int x = x0; x < std::min(w, x0 + s); ++x) img(x, y)[0] = static_cast<std::uint8_t>(v);
    }
  }
  return img;
}

// Widths 7 to 100 give 1 to 94 tested columns, so rows shorter than a block of 32, whole multiples
// of it and every length of remainder occur. The view is 10 rows high, which leaves rows 3 to 6 to
// test.
TEST(FastDetect, MatchesScalarTwinForEveryWidthAndTail) {
  for (int w = 7; w <= 100; ++w)
    for (const bool noise : {false, true})
      for (const int t : {0, 20, 60}) {
        // A view inside a wider parent, so reads past the view show up.
        const GrayImage parent =
            testImage(w + 5, 11, static_cast<unsigned>(w * 7 + t + noise), noise);
        const GrayImage img = parent.subImage(2, 1, w, 10);
        ASSERT_EQ(detect(img, t), scalarDetect(img, t))
            << "w " << w << " t " << t << " noise " << noise;
        std::vector<FastCorner> all, expected;
        fastDetectAll(img.bytes(), w, img.height(), img.rowBytes(), static_cast<std::uint8_t>(t),
                      all);
        for (int y = 3; y <= img.height() - 4; ++y)
          for (int x = 3; x <= w - 4; ++x)
            if (scalarSegmentTest(img, x, y, t)) expected.push_back({x, y, 0});
        ASSERT_EQ(all, expected) << "w " << w;
      }
}

TEST(FastDetect, LargeSparseImageMatchesScalarTwin) {
  const GrayImage img = testImage(331, 97, 5, false);
  for (const int t : {5, 25}) EXPECT_EQ(detect(img, t), scalarDetect(img, t));
  // Rows longer than the scan's chunk of blocks (2,048 columns).
  for (const bool noise : {false, true}) {
    // 4200 columns leave 4194 to test, which is two chunks of 2,048 and a rest of 98.
    const GrayImage wide = testImage(4200, 9, 11, noise);
    EXPECT_EQ(detect(wide, 20), scalarDetect(wide, 20)) << noise;
  }
}

// A 15 x 15 flat image of value 100 whose circle around (7, 7) gets `values`.
GrayImage circleImage(const std::vector<int>& values) {
  GrayImage img(15, 15);
  std::fill(img.bytes(), img.bytes() + 225, 100);
  for (int k = 0; k < 16; ++k)
    img(7 + kFastCircleX[k], 7 + kFastCircleY[k])[0] =
        static_cast<std::uint8_t>(values[static_cast<std::size_t>(k)]);
  return img;
}

TEST(FastDetect, ArcLengthsWrapAroundAndScore) {
  struct Case {
    const char* name;
    std::vector<int> circle;
    bool corner;
    int score;
  };
  std::vector<int> eight(16, 100), nine(16, 100), wrap(16, 100), darkNine(16, 100);
  for (int k = 0; k < 8; ++k) eight[static_cast<std::size_t>(k)] = 150;
  for (int k = 0; k < 9; ++k)
    nine[static_cast<std::size_t>(k)] = 130 + 3 * k;  // smallest margin 30
  for (int k : {12, 13, 14, 15, 0, 1, 2, 3, 4}) wrap[static_cast<std::size_t>(k)] = 160;
  for (int k = 4; k < 13; ++k) darkNine[static_cast<std::size_t>(k)] = 60 + k;  // margin 100 - 72
  const Case cases[] = {{"eight contiguous", eight, false, 0},
                        {"nine contiguous", nine, true, 30},
                        {"arc wrapping 15 to 0", wrap, true, 60},
                        {"dark arc", darkNine, true, 28}};
  for (const Case& c : cases) {
    // All changed entries differ from the centre by at least 28, so at threshold 10 only the
    // length of the run decides. Only the centre is judged, since pixels set on the circle may be
    // corners themselves.
    const auto found = detect(circleImage(c.circle), 10);
    if (!c.corner) {
      EXPECT_TRUE(std::none_of(found.begin(), found.end(), [](const FastCorner& f) {
        return f.x == 7 && f.y == 7;
      })) << c.name;
      continue;
    }
    const auto it = std::find_if(found.begin(), found.end(),
                                 [](const FastCorner& f) { return f.x == 7 && f.y == 7; });
    ASSERT_NE(it, found.end()) << c.name;
    EXPECT_EQ(it->score, c.score) << c.name;
  }
}

// Every arc start, bright and dark, with the smallest margin at each end and
// inside the arc, at a column the full 32-column blocks scan (the score
// kernel splits arcs at fixed circle entries).
TEST(FastDetect, EveryArcStartInFullBlocks) {
  // The weakest entry has margin 31 and the others 40 to 48, so the score must be 31 wherever the
  // weakest one sits. With start 12 and weakest 4 that entry is circle pixel (12 + 4) % 16 = 0.
  for (int start = 0; start < 16; ++start)
    for (const int sign : {1, -1})
      for (const int weakest : {0, 4, 8}) {
        GrayImage img(90, 15);
        std::fill(img.bytes(), img.bytes() + 90 * 15, 100);
        for (int i = 0; i < 9; ++i) {
          const int k = (start + i) % 16;
          img(40 + kFastCircleX[k], 7 + kFastCircleY[k])[0] =
              static_cast<std::uint8_t>(100 + sign * (i == weakest ? 31 : 40 + i));
        }
        const auto found = detect(img, 10);
        ASSERT_EQ(found, scalarDetect(img, 10)) << start << " " << sign << " " << weakest;
        const auto it = std::find_if(found.begin(), found.end(),
                                     [](const FastCorner& f) { return f.x == 40 && f.y == 7; });
        ASSERT_NE(it, found.end()) << start << " " << sign;
        EXPECT_EQ(it->score, 31) << start << " " << sign << " " << weakest;
      }
}

TEST(FastDetect, UniformImageAndEqualScoresAndBorder) {
  GrayImage flat(40, 40);
  std::fill(flat.bytes(), flat.bytes() + 1600, 77);
  EXPECT_TRUE(detect(flat, 0).empty());

  // Two adjacent single-pixel dots of equal contrast: equal scores suppress
  // each other; a brighter one wins.
  GrayImage pair = flat.clone();
  // Each dot is brighter than its whole circle by 73, and the other dot, one pixel away, is not on
  // that circle. Raising the second dot to 160 makes the scores 73 and 83.
  pair(20, 20)[0] = 150;
  pair(21, 20)[0] = 150;
  EXPECT_TRUE(detect(pair, 10).empty());
  pair(21, 20)[0] = 160;
  const auto one = detect(pair, 10);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].x, 21);

  // Dots everywhere: nothing reported within 3 pixels of the border.
  const GrayImage noise = testImage(23, 19, 3, true);
  for (const FastCorner& c : detect(noise, 0)) {
    EXPECT_GE(c.x, 3);
    EXPECT_LE(c.x, 23 - 4);
    EXPECT_GE(c.y, 3);
    EXPECT_LE(c.y, 19 - 4);
  }
  // Width 6 is one short of the smallest image with a tested pixel, and at threshold 255 no 8-bit
  // difference is large enough.
  EXPECT_TRUE(detect(testImage(6, 30, 1, true), 0).empty());
  EXPECT_TRUE(detect(noise, 255).empty());
}

TEST(FastCornerScore, IsLargestPassingThresholdNeverBelowGiven) {
  const GrayImage img = testImage(60, 40, 9, true);
  int offsets[16];
  fastCircleOffsets(img.rowBytes(), offsets);
  for (int y = 3; y <= 36; y += 3)
    for (int x = 3; x <= 56; x += 2)
      for (const int t : {0, 7, 30}) {
        const int s = scalarScore(img, x, y);
        const int got = fastCornerScore(&img(x, y)[0], offsets, t);
        EXPECT_EQ(got, std::max(t, s - 1));
        // The test passes when t < s, so s - 1 is the last threshold that passes. With s = 31 and
        // t = 7 the result is 30: the test holds at 30 and fails at 31. A pixel that fails at t
        // has s <= t, which leaves t as the maximum.
        if (scalarSegmentTest(img, x, y, t)) {
          EXPECT_GT(got, t - 1);
          EXPECT_FALSE(scalarSegmentTest(img, x, y, got + 1));
          EXPECT_TRUE(scalarSegmentTest(img, x, y, got));
        } else {
          EXPECT_EQ(got, t);
        }
      }
  std::vector<FastCorner> records{{10, 10, 0}, {20, 30, 0}};
  scoreFastCorners(img, records, 3);
  EXPECT_EQ(records[0].score, std::max(3, scalarScore(img, 10, 10) - 1));
  EXPECT_EQ(records[1].score, std::max(3, scalarScore(img, 20, 30) - 1));
}

// Single-pixel dots 8 apart: each is one corner whose score is its contrast.
GrayImage dotImage(const std::vector<std::pair<int, int>>& contrastCounts) {
  // The row count is rounded up: 60 dots make 3 rows of 25 places and a 216 x 40 image. Circle
  // pixels lie at most 6 columns or rows apart and the dots 8, so no circle touches two dots and
  // only the dots themselves can be corners.
  int total = 0;
  for (auto [c, n] : contrastCounts) total += n;
  const int cols = 25, rows = (total + cols - 1) / cols;
  GrayImage img(cols * 8 + 16, rows * 8 + 16);
  std::fill(img.bytes(), img.bytes() + img.numPixels(), 100);
  int i = 0;
  for (auto [c, n] : contrastCounts)
    for (int k = 0; k < n; ++k, ++i)
      img(8 + (i % cols) * 8, 8 + (i / cols) * 8)[0] = static_cast<std::uint8_t>(100 + c);
  return img;
}

std::size_t runCell(MultiScaleCornerExtractor& ex, const GrayImage& img) {
  GridCell cell;
  cell.view = img;
  const auto out = runAVX2(ex, cell);
  // This checks only that scores never rise; the order among equal scores is left to the
  // comparison with rerunTwin.
  EXPECT_TRUE(std::is_sorted(out.begin(), out.end(), [](const FastCorner& a, const FastCorner& b) {
    return a.score > b.score;
  }));
  return out.size();
}

TEST(RunAVX2, AdaptiveThresholdReruns) {
  // The default target is 2 * (2000 / 12) = 332 corners per cell.
  {
    MultiScaleCornerExtractor ex;
    const GrayImage img = dotImage({{40, 100}, {20, 100}, {10, 200}, {5, 100}});
    EXPECT_EQ(runCell(ex, img), 400u);  // 100 at 25, 200 at 12, 400 at 6: no run at 3
  }
  struct Case {
    const char* name;
    int threshold, minThreshold, retries;
    bool adaptive;
    std::size_t corners;
  };
  // The 60 dots stay far below the target of 332, so the retries run until their limit or the
  // floor stops them. A dot counts when its contrast is above the last threshold: 3 admits 40, 20,
  // 10, 7 and 5, hence 50. Starting at 2 finds all 60, but the retry is raised to the floor of 3
  // and its 50 replace them.
  const Case cases[] = {
      {"defaults: 25, 12, 6, 3", 25, 3, 3, true, 50},
      {"floor 8 stops after 25, 12, 8", 25, 8, 3, true, 30},
      {"threshold below floor reruns higher", 2, 3, 3, true, 50},
      {"adaptive off", 25, 3, 3, false, 10},
      {"no retries", 25, 3, 0, true, 10},
      {"one retry", 25, 3, 1, true, 20},
  };
  const GrayImage img = dotImage({{40, 10}, {20, 10}, {10, 10}, {7, 10}, {5, 10}, {3, 10}});
  for (const Case& c : cases) {
    MultiScaleCornerExtractor ex;
    ex.fastThreshold = c.threshold;
    ex.minFastThreshold = c.minThreshold;
    ex.maxThresholdRetries = c.retries;
    ex.adaptiveThreshold = c.adaptive;
    EXPECT_EQ(runCell(ex, img), c.corners) << c.name;
  }
  // Fewer expected corners than cells: the target is 2 per cell.
  MultiScaleCornerExtractor few;
  few.expectedCorners = 5;
  EXPECT_EQ(runCell(few, dotImage({{40, 1}, {20, 1}, {10, 1}})), 2u);  // 25 finds 1, 12 finds 2
  EXPECT_EQ(runCell(few, GrayImage{}), 0u);
}

// The adaptive loop as it ran before: a full detection per threshold, then
// best score first with equal scores in row order.
std::vector<FastCorner> rerunTwin(const MultiScaleCornerExtractor& ex, const GrayImage& view) {
  // The target is twice the expected corners per cell, with the division rounded down: 500 on 12
  // cells give 2 * 41 = 82. Fewer corners than cells give 2.
  const std::uint64_t cells = std::uint64_t(ex.gridCols) * std::uint64_t(ex.gridRows);
  const std::uint64_t target =
      ex.expectedCorners >= cells && cells > 0 ? 2 * (ex.expectedCorners / cells) : 2;
  std::vector<FastCorner> work;
  auto run = [&](int t) {
    work.clear();
    fastDetect(view.bytes(), view.width(), view.height(), view.rowBytes(),
               static_cast<std::uint8_t>(t & 0xFF), work);
  };
  run(ex.fastThreshold);
  if (ex.adaptiveThreshold && work.size() < target && ex.maxThresholdRetries >= 1)
    for (int k = 1;; ++k) {
      // Each retry halves the threshold once more: 25 gives 12, 6, 3. From k = 31 on the result is
      // written out, because a shift by the full width of int is undefined.
      const int t = k < 31 ? ex.fastThreshold >> k : (ex.fastThreshold < 0 ? -1 : 0);
      run(std::max(ex.minFastThreshold, t));
      // The stop test takes t before it is raised to the floor. From 40 with floor 3 the retries
      // use 20, 10, 5 and then 3 in place of 2, where the loop ends even if 40 retries are
      // allowed.
      if (ex.minFastThreshold > t || work.size() >= target || k == ex.maxThresholdRetries) break;
    }
  std::stable_sort(work.begin(), work.end(),
                   [](const FastCorner& a, const FastCorner& b) { return a.score > b.score; });
  return work;
}

// The corners at a threshold t are those of any lower run whose score is above t, because a
// neighbour that fails at t scores at most t and cannot suppress one that passes. One low run can
// therefore stand in for the reruns, and the two lists must agree in every field and in order.
TEST(RunAVX2, OneFilteredLowRunGivesTheReruns) {
  struct Setting {
    int threshold, minThreshold, retries;
    std::uint64_t expected;
  };
  // On 12 cells the expected counts give targets of 332, 82, 3332 and 1332, so the loop can end at
  // different thresholds.
  const Setting settings[] = {
      {25, 3, 3, 2000},  {25, 3, 3, 500}, {25, 3, 3, 20000}, {25, 8, 3, 8000},
      {40, 3, 40, 8000}, {2, 3, 3, 8000}, {25, 3, 1, 8000},
  };
  for (const char* name :
       {"astronaut.jpg", "rocket.jpg", "camera.png", "grass.jpg", "gravel.jpg", "brick.jpg"}) {
    const GrayImage img = readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/" + name, false);
    ASSERT_FALSE(img.empty()) << name;
    const int cw = img.width() / 4, ch = img.height() / 3;
    for (const Setting& s : settings) {
      MultiScaleCornerExtractor ex;
      ex.fastThreshold = s.threshold;
      ex.minFastThreshold = s.minThreshold;
      ex.maxThresholdRetries = s.retries;
      ex.expectedCorners = s.expected;
      for (int cy = 0; cy < 3; ++cy)
        for (int cx = 0; cx < 4; ++cx) {
          GridCell cell;
          cell.view = img.subImage(cx * cw, cy * ch, cw, ch);
          ASSERT_EQ(runAVX2(ex, cell), rerunTwin(ex, cell.view))
              << name << " cell " << cx << "," << cy << " threshold " << s.threshold << " floor "
              << s.minThreshold << " retries " << s.retries << " expected " << s.expected;
        }
    }
  }
}

}  // namespace
}  // namespace ZEBVision
