#include "ZEBSDK/ObjectTracker/Tracker/Patch8x8Matcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "tests/support/ImageTestHelpers.h"

namespace ZEBSDK {
namespace {

using ZEBVision::GrayImage;

// Scalar twin of the eight-lane product.
std::uint32_t scalarProduct(const std::uint8_t* t, const std::uint8_t* img, int stride) {
  std::uint32_t s = 0;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) s += std::uint32_t(t[r * 8 + c]) * img[r * stride + c];
  return s;
}

// Scalar twin of the warped-patch sampling: the same position steps, bytes
// outside the image left as they were.
void scalarWarpedPatch(std::uint8_t* out, const GrayImage& img, const PatchWarp& warp) {
  const auto& sx = warp.stepX;
  const auto& sy = warp.stepY;
  const double w = img.width(), h = img.height();
  const std::int64_t W = img.width();
  double px = (-4.0 * sx[0] + warp.centre[0]) + (-4.0 * sy[0]);
  double py = (-4.0 * sx[1] + warp.centre[1]) + (-4.0 * sy[1]);
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) {
      if (px >= 0.0 && py >= 0.0 && px < w - 1.0 && py < h - 1.0) {
        const std::int64_t xi = std::int64_t(px), yi = std::int64_t(py);
        const std::uint32_t fx = std::uint32_t(std::int64_t(px * 32768.0) & 0x7fff);
        const std::uint32_t fy = std::uint32_t(std::int64_t(py * 32768.0) & 0x7fff);
        const std::uint8_t* p = img.bytes() + xi + yi * W;
        out[r * 8 + c] = std::uint8_t(
            ((((32768u - fx) * (32768u - fy)) >> 15) * p[0] + (((32768u - fy) * fx) >> 15) * p[1] +
             ((fx * fy) >> 15) * p[W + 1] + ((fy * (32768u - fx)) >> 15) * p[W]) >>
            15);
      }
      px += sx[0];
      py += sx[1];
    }
    px += sy[0] - 8.0 * sx[0];
    py += sy[1] - 8.0 * sx[1];
  }
}

// Scalar twin of the search: window sums straight from the pixels.
PatchMatch scalarSearch(const std::uint8_t* t, const GrayImage& img, std::pair<double, double> at,
                        int R, std::int64_t minVariance) {
  const SearchDisc disc(static_cast<std::uint8_t>(R));
  const int xi = int(at.first + 0.5), yi = int(at.second + 0.5);
  std::int64_t St = 0, Stt = 0;
  for (int k = 0; k < 64; ++k) {
    St += t[k];
    Stt += std::int64_t(t[k]) * t[k];
  }
  const std::int64_t Vt = (64 * Stt - St * St) >> 12;
  __int128 bestP = 0, bestVar = 1;
  int bx = 0, by = 0;
  for (int dy = -R; dy <= R; ++dy) {
    const auto [first, last] = disc.rows[std::size_t(dy + R)];
    if (first == INT32_MAX) continue;
    for (int dx = first; dx <= last; ++dx) {
      const std::uint8_t* p = img.bytes() + (xi + dx - 4) + (yi + dy - 4) * img.width();
      std::int64_t S = 0, SS = 0;
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) {
          S += p[r * img.width() + c];
          SS += std::int64_t(p[r * img.width() + c]) * p[r * img.width() + c];
        }
      const std::int64_t P = 64 * std::int64_t(scalarProduct(t, p, img.width())) - St * S;
      const std::int64_t V = (64 * SS - S * S) >> 12;
      if (P <= 0 || V < minVariance || V <= 0) continue;
      if (__int128(P) * P * bestVar > bestP * bestP * V) {
        bestP = P;
        bestVar = V;
        bx = dx;
        by = dy;
      }
    }
  }
  PatchMatch m;
  if (Vt == 0 || bestP == 0) return m;
  m.x = xi + bx;
  m.y = yi + by;
  m.score = double(std::int64_t(bestP) >> 12) /
            std::sqrt(double(std::uint64_t(Vt) * std::uint64_t(std::int64_t(bestVar))));
  return m;
}

Patch8x8 copyBlock(const GrayImage& img, int x0, int y0) {
  Patch8x8 p{};
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) p[r * 8 + c] = img(x0 + c, y0 + r)[0];
  return p;
}

TEST(Patch8x8Product, LanesEqualScalarTwin) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  const GrayImage img = ZEBVision::test::randomImage<ZEBVision::GrayPixel>(37, 21, 3);
  for (int trial = 0; trial < 200; ++trial) {
    Patch8x8 t;
    for (auto& b : t) b = std::uint8_t(trial % 3 == 0 ? 255 * (byte(rng) & 1) : byte(rng));
    const int x = trial % 29, y = trial % 13;
    const auto* p = img.bytes() + x + y * img.width();
    ASSERT_EQ(patchProduct8x8(t.data(), p, img.width()), scalarProduct(t.data(), p, img.width()));
  }
}

TEST(ExtractWarpedPatch, EqualsScalarTwin) {
  // Random warps, many reaching past the borders (refused, nothing written).
  std::mt19937 rng(21);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  const GrayImage img = ZEBVision::test::randomImage<ZEBVision::GrayPixel>(53, 41, 8);
  int compared = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    PatchWarp w;
    const double scale = 0.3 + 1.2 * (unit(rng) + 1.0), angle = 3.2 * unit(rng);
    w.stepX = {scale * std::cos(angle) + 0.2 * unit(rng), scale * std::sin(angle)};
    w.stepY = {-scale * std::sin(angle), scale * std::cos(angle) + 0.2 * unit(rng)};
    w.centre = {26.0 + 26.0 * unit(rng), 20.0 + 20.0 * unit(rng)};
    if (trial % 4 == 0) w.centre[0] = std::round(w.centre[0]);  // whole steps from an edge
    Patch8x8 a, b;
    for (std::size_t k = 0; k < 64; ++k) a[k] = b[k] = std::uint8_t(rng());
    const bool ok = extractWarpedPatch8x8(a.data(), img, w);
    if (!ok) {
      ASSERT_EQ(a, b);
      continue;
    }
    scalarWarpedPatch(b.data(), img, w);
    ASSERT_EQ(a, b) << trial;
    ++compared;
  }
  EXPECT_GT(compared, 500);
}

TEST(Patch8x8Matcher, EqualsScalarTwin) {
  // Photograph-like and random images, templates cut near and off their
  // match, limits that drop some candidates: the same position and the
  // same score bit for bit.
  std::mt19937 rng(5);
  const GrayImage noise = ZEBVision::test::randomImage<ZEBVision::GrayPixel>(96, 72, 6);
  GrayImage smooth(96, 72);
  for (int y = 0; y < 72; ++y)
    for (int x = 0; x < 96; ++x)
      smooth(x, y)[0] =
          std::uint8_t(128 + 60 * std::sin(x * 0.31) * std::cos(y * 0.23) + (noise(x, y)[0] >> 4));
  Patch8x8Matcher matcher;
  int found = 0;
  for (const GrayImage* img : {&noise, static_cast<const GrayImage*>(&smooth)})
    for (const int R : {3, 5}) {
      matcher.setSearchRadius(std::uint8_t(R));
      for (int trial = 0; trial < 300; ++trial) {
        const int x = 4 + R + int(rng() % (96 - 2 * R - 9)),
                  y = 4 + R + int(rng() % (72 - 2 * R - 9));
        Patch8x8 t = copyBlock(*img, std::clamp(x - 4 + int(rng() % 5) - 2, 0, 88),
                               std::clamp(y - 4 + int(rng() % 5) - 2, 0, 64));
        if (trial % 5 == 0)
          for (auto& b : t) b = std::uint8_t(std::clamp(int(b) + int(rng() % 41) - 20, 0, 255));
        const std::int64_t limit = trial % 3 == 0 ? 0 : std::int64_t(rng() % 400);
        const std::pair<double, double> at{x + 0.3, y - 0.2};
        const PatchMatch a = matcher.run(t.data(), *img, at, limit);
        const PatchMatch b = scalarSearch(t.data(), *img, at, R, limit);
        ASSERT_EQ(a.x, b.x) << trial;
        ASSERT_EQ(a.y, b.y) << trial;
        ASSERT_EQ(a.score, b.score) << trial;
        found += a.x >= 0;
      }
    }
  EXPECT_GT(found, 600);
}

TEST(SearchDisc, RowsOfSmallRadii) {
  const SearchDisc d3(3);
  const std::vector<std::pair<int, int>> expected = {{0, 0},  {-2, 2}, {-2, 2}, {-3, 3},
                                                     {-2, 2}, {-2, 2}, {0, 0}};
  ASSERT_EQ(d3.rows.size(), expected.size());
  int positions = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(d3.rows[i].first, expected[i].first);
    EXPECT_EQ(d3.rows[i].second, expected[i].second);
    positions += d3.rows[i].second - d3.rows[i].first + 1;
  }
  EXPECT_EQ(positions, 29);
  const SearchDisc d0(0);
  ASSERT_EQ(d0.rows.size(), 1u);
  EXPECT_EQ(d0.rows[0].first, 0);
}

TEST(ExtractWarpedPatch, IdentityHalfPixelAndBorders) {
  const GrayImage img = ZEBVision::test::randomImage<ZEBVision::GrayPixel>(30, 20, 11);
  Patch8x8 out{};
  PatchWarp w;
  w.centre = {10.0, 9.0};
  ASSERT_TRUE(extractWarpedPatch8x8(out.data(), img, w));
  EXPECT_EQ(out, copyBlock(img, 6, 5));

  w.centre = {10.5, 9.5};  // each byte the truncated mean of four neighbours
  ASSERT_TRUE(extractWarpedPatch8x8(out.data(), img, w));
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      const int x = 6 + c, y = 5 + r;
      const int sum = img(x, y)[0] + img(x + 1, y)[0] + img(x, y + 1)[0] + img(x + 1, y + 1)[0];
      ASSERT_EQ(out[r * 8 + c], sum / 4) << r << "," << c;
    }

  // Scaled and rotated warp: the samples follow centre + (c-4) stepX + (r-4) stepY.
  w.stepX = {0.8, 0.3};
  w.stepY = {-0.3, 0.8};
  w.centre = {15.25, 10.75};
  ASSERT_TRUE(extractWarpedPatch8x8(out.data(), img, w));
  const double px = w.centre[0] + (2 - 4) * 0.8 + (5 - 4) * -0.3;
  const double py = w.centre[1] + (2 - 4) * 0.3 + (5 - 4) * 0.8;
  const int xi = int(px), yi = int(py);
  const double fx = px - xi, fy = py - yi;
  const double ref = (1 - fx) * (1 - fy) * img(xi, yi)[0] + fx * (1 - fy) * img(xi + 1, yi)[0] +
                     (1 - fx) * fy * img(xi, yi + 1)[0] + fx * fy * img(xi + 1, yi + 1)[0];
  EXPECT_NEAR(out[5 * 8 + 2], ref, 1.01);

  // A corner truncating to column 0 or to width - 1 fails; nothing is written.
  struct Case {
    double cx, cy;
    bool ok;
  };
  const Case cases[] = {
      {5.0, 9.0, true},           {4.99, 9.0, false},
      {24.99, 9.0, true},         {25.0, 9.0, false},
      {10.0, 4.9, false},         {10.0, 15.0, false},
      {std::nan(""), 9.0, false}, {std::numeric_limits<double>::infinity(), 9.0, false}};
  for (const auto& c : cases) {
    PatchWarp v;
    v.centre = {c.cx, c.cy};
    Patch8x8 marker;
    marker.fill(7);
    EXPECT_EQ(extractWarpedPatch8x8(marker.data(), img, v), c.ok) << c.cx << "," << c.cy;
    if (!c.ok) {
      EXPECT_EQ(marker[0], 7);
    }
  }
  EXPECT_FALSE(extractWarpedPatch8x8(out.data(), GrayImage(), PatchWarp{}));
}

class Patch8x8MatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    image = ZEBVision::test::randomImage<ZEBVision::GrayPixel>(64, 48, 5);
    matcher.setSearchRadius(3);
  }
  GrayImage image;
  Patch8x8Matcher matcher;
};

TEST_F(Patch8x8MatcherTest, FindsShiftedPatch) {
  // The patch centred at (31, 22) found from predictions up to the radius away.
  const Patch8x8 t = copyBlock(image, 27, 18);
  for (const auto& [px, py] : {std::pair{31.0, 22.0}, {29.4, 21.6}, {33.2, 22.0}, {31.0, 19.0}}) {
    const PatchMatch m = matcher.run(t.data(), image, {px, py}, 0);
    EXPECT_EQ(m.x, 31);
    EXPECT_EQ(m.y, 22);
    EXPECT_NEAR(m.score, 1.0, 1e-3);
  }
  // Outside the disc (dx = 3, dy = 1 is not in it): another position wins.
  const PatchMatch far = matcher.run(t.data(), image, {28.0, 21.0}, 0);
  EXPECT_FALSE(far.x == 31 && far.y == 22);
  EXPECT_LT(far.score, 0.9);
}

TEST_F(Patch8x8MatcherTest, FailuresAndBorders) {
  const Patch8x8 t = copyBlock(image, 27, 18);
  // r = 3: the window spans x - 7 .. x + 7.
  struct Case {
    double x, y;
    bool ok;
  };
  const Case cases[] = {{7.0, 20.0, true},   {6.4, 20.0, false},          {56.0, 20.0, true},
                        {57.0, 20.0, false}, {20.0, 6.0, false},          {20.0, 40.0, true},
                        {20.0, 41.0, false}, {std::nan(""), 20.0, false}, {1e300, 20.0, false}};
  for (const auto& c : cases) {
    const PatchMatch m = matcher.run(t.data(), image, {c.x, c.y}, 0);
    EXPECT_EQ(m.x != -1, c.ok) << c.x << "," << c.y;
    if (!c.ok) {
      EXPECT_EQ(m.score, -1.0);
    }
  }
  // A flat template, and one whose variance term shifts to 0, fail.
  Patch8x8 flat;
  flat.fill(100);
  EXPECT_EQ(matcher.run(flat.data(), image, {30.0, 20.0}, 0).x, -1);
  flat[9] = 101;
  EXPECT_EQ(matcher.run(flat.data(), image, {30.0, 20.0}, 0).score, -1.0);
  // A variance limit above every patch leaves no candidate.
  EXPECT_EQ(matcher.run(t.data(), image, {31.0, 22.0}, 1'000'000'000).x, -1);
  Patch8x8Matcher unset;
  EXPECT_EQ(unset.run(t.data(), image, {31.0, 22.0}, 0).x, -1);
}

TEST_F(Patch8x8MatcherTest, LowVariancePatchNeverWins) {
  // The template's pattern at low contrast (90/110, variance term 100) on a
  // flat image: the exact match until the limit exceeds its variance.
  GrayImage img(64, 48);
  Patch8x8 t;
  std::mt19937 rng(1);
  for (auto& b : t) b = std::uint8_t(rng() & 1 ? 200 : 40);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) img(x, y)[0] = 100;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) img(16 + c, 16 + r)[0] = t[r * 8 + c] > 100 ? 110 : 90;
  const PatchMatch low = matcher.run(t.data(), img, {21.0, 19.0}, 0);
  EXPECT_EQ(low.x, 20);
  EXPECT_EQ(low.y, 20);
  EXPECT_NEAR(low.score, 1.0, 1e-2);
  EXPECT_EQ(matcher.run(t.data(), img, {21.0, 19.0}, 90).x, 20);
  EXPECT_EQ(matcher.run(t.data(), img, {21.0, 19.0}, 101).x, -1);
}

TEST_F(Patch8x8MatcherTest, WindowWithZeroVarianceTermNeverWins) {
  // r = 5 around (31, 22): the first candidate (31, 17) is flat 100 but for
  // one 101 under a bright template byte, so its covariance is positive and
  // its variance term shifts to 0. A low-contrast copy of the template sits
  // at (31, 27), the last row of the disc.
  matcher.setSearchRadius(5);
  Patch8x8 t;
  std::mt19937 rng(4);
  for (auto& b : t) b = std::uint8_t(rng() & 1 ? 200 : 40);
  t[1 * 8 + 3] = 200;
  GrayImage img(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) img(x, y)[0] = 100;
  img(27 + 3, 13 + 1)[0] = 101;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) img(27 + c, 23 + r)[0] = t[r * 8 + c] > 100 ? 110 : 90;
  // Limits that let a zero variance term through the limit test.
  for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, INT64_MIN}) {
    const PatchMatch m = matcher.run(t.data(), img, {31.0, 22.0}, limit);
    EXPECT_EQ(m.x, 31) << limit;
    EXPECT_EQ(m.y, 27) << limit;
    EXPECT_TRUE(std::isfinite(m.score)) << limit;
    EXPECT_NEAR(m.score, 1.0, 1e-2) << limit;
  }
  // Only flat windows in reach: no candidate at all.
  const PatchMatch none = matcher.run(t.data(), img, {31.0, 12.0}, 0);
  EXPECT_EQ(none.x, -1);
  EXPECT_EQ(none.score, -1.0);
}

TEST_F(Patch8x8MatcherTest, CheckerboardsOfFullContrast) {
  // 0/255 checkerboards: P^2 V exceeds 64 bits. One 8x8 board sits in a
  // low-contrast random image; it is found exactly with score 1, not a
  // partially overlapping position.
  GrayImage img(64, 48);
  std::mt19937 rng(3);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) img(x, y)[0] = std::uint8_t(120 + rng() % 16);
  Patch8x8 board;
  for (int r = 0; r < 8; ++r)
    for (int c = 0; c < 8; ++c) {
      board[r * 8 + c] = ((r + c) & 1) ? 255 : 0;
      img(30 + c, 20 + r)[0] = board[r * 8 + c];
    }
  for (const auto& [px, py] : {std::pair{34.0, 24.0}, {32.0, 23.0}, {36.0, 25.0}, {34.0, 21.0}}) {
    const PatchMatch m = matcher.run(board.data(), img, {px, py}, 100);
    EXPECT_EQ(m.x, 34) << px << "," << py;
    EXPECT_EQ(m.y, 24);
    EXPECT_NEAR(m.score, 1.0, 1e-6);
  }
  // A whole image of the board: every same-phase position ties, the first wins.
  GrayImage full(64, 48);
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) full(x, y)[0] = ((x + y) & 1) ? 255 : 0;
  const PatchMatch tie = matcher.run(board.data(), full, {30.0, 20.0}, 0);
  // The board starts with 0 at (x - 4, y - 4): centres with x + y even. First
  // same-phase centre in disc order: dy = -3 row has dx = 0 only (odd sum),
  // dy = -2 row starts at dx = -2: (28, 18).
  EXPECT_EQ(tie.x, 28);
  EXPECT_EQ(tie.y, 18);
  EXPECT_NEAR(tie.score, 1.0, 1e-6);
}

TEST_F(Patch8x8MatcherTest, RadiusChangesReuseBuffers) {
  const Patch8x8 t = copyBlock(image, 27, 18);
  matcher.setSearchRadius(5);
  EXPECT_EQ(matcher.searchDisc()->rows.size(), 11u);
  PatchMatch m = matcher.run(t.data(), image, {26.0, 22.0}, 0);
  EXPECT_EQ(m.x, 31);
  matcher.setSearchRadius(3);
  m = matcher.run(t.data(), image, {29.0, 22.0}, 0);
  EXPECT_EQ(m.x, 31);
}

}  // namespace
}  // namespace ZEBSDK
