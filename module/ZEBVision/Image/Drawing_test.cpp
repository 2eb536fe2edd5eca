/*
 * Draws on black images and compares the result pixel by pixel. Shape tests collect the non-black
 * positions with setPixels and match them against a set worked out by hand or built by square. The
 * relocator panel tests and the id labels of tracked points instead build a second image with
 * drawText and compare it through sameImage, so they rest on the Text test, which checks drawText
 * against the font bits themselves. The last test draws over a photograph, writes it as a PNG and
 * compares the decoded file with the image in memory.
 */
#include "ZEBVision/Image/Drawing.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ZEBVision/Image/Font.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Image/RelocatorView.h"
#include "tests/support/TestDirectory.h"

namespace ZEBVision {
namespace {

using Pixels = std::set<std::pair<int, int>>;

// Every test that uses setPixels relies on a new image being black, since a leftover value would
// count as drawn.
RGBImage blank(std::int32_t w, std::int32_t h) { return RGBImage(w, h); }

// Positions of all pixels that differ from black.
Pixels setPixels(const RGBImage& img) {
  // A pixel drawn in black is not seen here, so tests that compare positions draw in other
  // colours.
  Pixels out;
  for (std::int32_t y = 0; y < img.height(); ++y)
    for (std::int32_t x = 0; x < img.width(); ++x)
      if (!(img(x, y) == Colors::Black)) out.insert({x, y});
  return out;
}

// (x0, y0) is the top-left corner and the far edges are exclusive. Nothing is clipped: a position
// outside the image would stay in the set and fail the comparison.
Pixels square(int x0, int y0, int side) {
  Pixels out;
  for (int y = y0; y < y0 + side; ++y)
    for (int x = x0; x < x0 + side; ++x) out.insert({x, y});
  return out;
}

::testing::AssertionResult sameImage(const RGBImage& a, const RGBImage& b) {
  // The sizes are compared first because the loop reads b at coordinates taken from a.
  if (a.size() != b.size()) return ::testing::AssertionFailure() << "sizes differ";
  for (std::int32_t y = 0; y < a.height(); ++y)
    for (std::int32_t x = 0; x < a.width(); ++x)
      if (!(a(x, y) == b(x, y)))
        return ::testing::AssertionFailure() << "at (" << x << ", " << y << ")";
  return ::testing::AssertionSuccess();
}

TEST(DrawingTest, PointsAndSquares) {
  const int W = 12, H = 10;
  struct Case {
    const char* name;
    ImagePoint p;
    int size;
    Pixels expected;
  };
  // From size 4 on the side is 2 (size >> 1) + 1, so 4 and 5 both give 5 and start two pixels up
  // and left of p: (5, 5) gives 3..7. At (2, 2) the square just fits with 0..4, while x = 1 would
  // start at -1 and drops it whole. Size 0 gives side 1, and -3 shifts to -2, which draws nothing.
  const std::vector<Case> cases = {
      {"size 1 at far corner", {W - 1, H - 1}, 1, {{W - 1, H - 1}}},
      {"size 1 outside", {W, 0}, 1, {}},
      {"size 2 inside", {4, 5}, 2, square(4, 5, 2)},
      {"size 3 inside", {4, 5}, 3, square(3, 4, 3)},
      {"size 2 on left column", {0, 5}, 2, {}},
      {"size 2 on top row", {5, 0}, 2, {}},
      {"size 3 on right column", {W - 1, 5}, 3, {}},
      {"size 2 on bottom row", {5, H - 1}, 2, {}},
      // Fits, but the outermost-but-one rule of size 2 refuses only the edges.
      {"size 2 next to right edge", {W - 2, H - 2}, 2, square(W - 2, H - 2, 2)},
      {"size 4 is 5x5", {5, 5}, 4, square(3, 3, 5)},
      {"size 5 is 5x5", {5, 5}, 5, square(3, 3, 5)},
      {"size 4 touching edge", {2, 2}, 4, square(0, 0, 5)},
      {"size 4 past edge", {1, 5}, 4, {}},
      {"size 0 is one pixel", {0, 0}, 0, {{0, 0}}},
      {"negative size", {5, 5}, -3, {}},
  };
  for (const Case& c : cases) {
    RGBImage img = blank(W, H);
    drawPoint(img, c.p, Colors::White, static_cast<std::int8_t>(c.size));
    EXPECT_EQ(setPixels(img), c.expected) << c.name;
  }
  // A default image has no pixels, so both calls must return before they touch the buffer.
  RGBImage empty;
  drawPoint(empty, {0, 0}, Colors::White, 1);
  drawSquare(empty, {0, 0}, Colors::White, 3);
  EXPECT_TRUE(empty.empty());
}

TEST(DrawingTest, Circles) {
  struct Case {
    const char* name;
    ImagePoint centre;
    int radius;
    Pixels expected;
  };
  // At radius 1 the circle takes in the diagonal neighbours and becomes a 3 x 3 ring. At radius 2
  // it is the outline of a 5 x 5 square without its corners: three pixels on each of four sides.
  const Pixels ring1{{4, 4}, {5, 4}, {6, 4}, {4, 5}, {6, 5}, {4, 6}, {5, 6}, {6, 6}};
  const Pixels ring2{{3, 4}, {3, 5}, {3, 6}, {7, 4}, {7, 5}, {7, 6},
                     {4, 3}, {5, 3}, {6, 3}, {4, 7}, {5, 7}, {6, 7}};
  // Circle points are dropped one by one, not the circle as a whole: around (0, 0) three of the
  // eight neighbours have no negative coordinate and remain.
  const Case cases[] = {
      {"radius 1: the eight neighbours, not the centre", {5, 5}, 1, ring1},
      {"radius 0: the centre only", {5, 5}, 0, {{5, 5}}},
      {"radius 2", {5, 5}, 2, ring2},
      {"clipped at the corner", {0, 0}, 1, {{1, 0}, {0, 1}, {1, 1}}},
      {"centre far outside", {-50, 3}, 1, {}},
  };
  for (const Case& c : cases) {
    RGBImage image = blank(12, 10);
    drawCircle(image, c.centre, Colors::Red, c.radius, 1);
    EXPECT_EQ(setPixels(image), c.expected) << c.name;
  }
  // Point size 3 is drawPoint's: nothing on the border, a 3 x 3 square inside.
  RGBImage image = blank(12, 10);
  // Row 0 is an outermost row, where a point of size 3 is refused. The image stays black, so the
  // next call can use it again.
  drawCircle(image, {5, 0}, Colors::Red, 0, 3);
  EXPECT_TRUE(setPixels(image).empty());
  drawCircle(image, {5, 5}, Colors::Red, 0, 3);
  EXPECT_EQ(setPixels(image), square(4, 4, 3));
  RGBImage empty;
  drawCircle(empty, {0, 0}, Colors::Red, 3, 1);  // no buffer: nothing, no crash
  EXPECT_TRUE(empty.empty());
}

TEST(DrawingTest, Crosses) {
  RGBImage img = blank(10, 10);
  drawCross(img, {4, 5}, Colors::Red, 2, 1);
  Pixels plus;
  // The centre is inserted by both arms, but the set keeps it once, which leaves 9 positions.
  for (int i = -2; i <= 2; ++i) plus.insert({4 + i, 5}), plus.insert({4, 5 + i});
  EXPECT_EQ(setPixels(img), plus);
  EXPECT_EQ(img(4, 5), Colors::Red);

  // The cross and a one-pixel margin must fit.
  for (const ImagePoint p :
       {ImagePoint{2, 5}, ImagePoint{5, 2}, ImagePoint{7, 5}, ImagePoint{5, 7}}) {
    // With arm 2 and the margin, p must lie in 3..6 on both axes: 2 - 2 - 1 = -1 and 7 + 2 + 1 =
    // 10 are both outside. The arms alone would still fit at 2 and 7, so these cases test the
    // margin.
    RGBImage edge = blank(10, 10);
    drawCross(edge, p, Colors::Red, 2, 1);
    EXPECT_TRUE(setPixels(edge).empty()) << p.x << "," << p.y;
  }
  RGBImage one = blank(10, 10);
  drawCross(one, {1, 1}, Colors::Red, 0, 2);  // arm 0: a single 2x2 point
  EXPECT_EQ(setPixels(one), square(1, 1, 2));
}

TEST(DrawingTest, ClipLine) {
  const RGBImage img = blank(10, 8);
  struct Case {
    const char* name;
    ImagePoint p0, p1;
    bool visible;
    ImagePoint q0, q1;
  };
  // The last column is 9 and the last row 7. Clipped ends keep the order of the input, so the
  // vertical line that runs upwards returns its bottom end first. The line that misses the corner
  // has one end to the left and one above, with no side in common; it can be rejected only after a
  // crossing is computed, at (0, -3).
  const std::vector<Case> cases = {
      {"inside", {1, 2}, {8, 7}, true, {1, 2}, {8, 7}},
      {"horizontal through", {-10, 5}, {19, 5}, true, {0, 5}, {9, 5}},
      {"vertical through", {3, 20}, {3, -4}, true, {3, 7}, {3, 0}},
      // Left crossing y = 0 + 4 * 3 / 10 = 1.2, truncated.
      {"left crossing truncates", {-3, 0}, {7, 4}, true, {0, 1}, {7, 4}},
      // Top crossing x = 1 - 5 * 3 / 10 = -0.5 truncates toward zero to 0.
      {"toward zero", {1, -3}, {-4, 7}, true, {0, 0}, {0, 0}},
      {"both left", {-5, 1}, {-1, 6}, false, {}, {}},
      {"both below", {2, 8}, {9, 30}, false, {}, {}},
      {"misses the corner", {-5, 2}, {2, -5}, false, {}, {}},
  };
  for (const Case& c : cases) {
    // The start value lies outside the image, so a visible line whose ends were never written
    // fails the comparison.
    ImagePoint q0{-99, -99}, q1{-99, -99};
    ASSERT_EQ(clipLine(img, c.p0, c.p1, q0, q1), c.visible) << c.name;
    // For a rejected line the outputs carry no promise, so they are not compared.
    if (!c.visible) continue;
    EXPECT_EQ(q0, c.q0) << c.name;
    EXPECT_EQ(q1, c.q1) << c.name;
  }
}

TEST(DrawingTest, PlainLines) {
  const int W = 16, H = 9;
  auto row = [](int y, int x0, int x1) {
    Pixels p;
    for (int x = x0; x <= x1; ++x) p.insert({x, y});
    return p;
  };
  struct Case {
    const char* name;
    ImagePoint p0, p1;
    Pixels expected;
  };
  // On an exact tie the line stays on the row or column it came from, so its pixels depend on
  // direction. From (0, 0) to (4, 2) the height at x = 1 is 0.5 and row 0 is kept; in reverse the
  // height at x = 3 is 1.5 and row 2 is kept.
  const std::vector<Case> cases = {
      {"shallow", {0, 0}, {4, 2}, {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}}},
      {"shallow reversed", {4, 2}, {0, 0}, {{4, 2}, {3, 2}, {2, 1}, {1, 1}, {0, 0}}},
      {"steep", {1, 1}, {2, 5}, {{1, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 5}}},
      {"single point", {3, 3}, {3, 3}, {{3, 3}}},
      {"clipped row", {-10, 5}, {W + 9, 5}, row(5, 0, W - 1)},
      {"left of the image", {-9, 1}, {-1, 7}, {}},
  };
  for (const Case& c : cases) {
    RGBImage img = blank(W, H);
    drawLine(img, c.p0, c.p1, Colors::Green, 1);
    EXPECT_EQ(setPixels(img), c.expected) << c.name;
    // The RGBA line steps over the same pixels.
    RGBAImage rgba(W, H);
    // The fourth channel is 4 in the colour drawn, which marks the touched pixels without looking
    // at the other channels.
    drawLine(rgba, c.p0, c.p1, RGBAPixel{{1, 2, 3, 4}}, 1);
    Pixels set;
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x)
        if (rgba(x, y)[3] == 4) set.insert({x, y});
    EXPECT_EQ(set, c.expected) << c.name << " (RGBA)";
  }
  RGBImage thick = blank(W, H);
  // Five centres, x = 2..6, each draw a 3 x 3 square. Together they cover columns 1..7 and rows
  // 3..5.
  drawLine(thick, {2, 4}, {6, 4}, Colors::Green, 3);
  EXPECT_EQ(setPixels(thick).size(), 7u * 3u);
}

TEST(DrawingTest, BlendWeights) {
  // A bright neighbour adds trunc(255 * weight): 2 from a corner, 21 from an edge.
  struct Case {
    int dx, dy;
    int expected;
  };
  for (const Case& c :
       {Case{-1, -1, 2}, Case{1, 1, 2}, Case{0, -1, 21}, Case{1, 0, 21}, Case{0, 0, 0}}) {
    RGBImage img = blank(5, 5);
    // In the case (0, 0) the bright pixel is the blended one itself. Its old value has no weight,
    // because the centre weight belongs to the line colour, so 0 is expected.
    img(2 + c.dx, 2 + c.dy) = RGBPixel{{255, 100, 0}};
    blendPoint(img, {2, 2}, Colors::Black, 1);
    EXPECT_EQ(img(2, 2)[0], c.expected) << c.dx << "," << c.dy;
    // Blue is 0 in the neighbour and in the colour, so any other value would mean that channels
    // were mixed.
    EXPECT_EQ(img(2, 2)[2], 0);
  }
  // Uniform 200 around a black colour: 4 * 2 + 4 * 16.
  RGBImage grey = blank(3, 3);
  for (std::int32_t y = 0; y < 3; ++y)
    for (std::int32_t x = 0; x < 3; ++x) grey(x, y) = RGBPixel{{200, 200, 200}};
  // Each product is truncated before it is added: 200 gives 2.27 and 16.76, hence 2 and 16. Adding
  // first and truncating once would give 76 instead of 72.
  blendPoint(grey, {1, 1}, Colors::Black, 1);
  EXPECT_EQ(grey(1, 1), (RGBPixel{{72, 72, 72}}));
  // In a corner only the neighbours inside count.
  blendPoint(grey, {0, 0}, Colors::Black, 1);
  // Both edge neighbours are still 200 and give 16 each. The diagonal one, (1, 1), became 72 in
  // the call before, and 72 times the corner weight is 0.8, which truncates to 0. Swapping the two
  // calls would change both results.
  EXPECT_EQ(grey(0, 0), (RGBPixel{{2 * 16 + 0 + 0, 2 * 16, 2 * 16}}));
}

TEST(DrawingTest, SmoothedLines) {
  // A point to itself: each of the two pixels is blended twice.
  RGBImage img = blank(8, 8);
  drawLine(img, {3, 3}, {3, 3}, Colors::White, 1, true);
  EXPECT_EQ(setPixels(img), (Pixels{{3, 3}, {3, 4}}));
  // White contributes 157. Blending (3, 3), (3, 4) and then both again gives 157, then 157 + 13 =
  // 170, then 157 + 14 = 171 twice, because each blend reads what the one before it wrote.
  // Blending each pixel twice in a row would end differently.
  EXPECT_EQ(img(3, 3), (RGBPixel{{171, 171, 171}}));
  EXPECT_EQ(img(3, 4), (RGBPixel{{171, 171, 171}}));

  // Two rows per major step; a steep line swaps them into two columns.
  RGBImage h = blank(12, 8);
  drawLine(h, {1, 2}, {9, 2}, Colors::White, 1, true);
  Pixels rows;
  for (int x = 1; x <= 9; ++x) rows.insert({x, 2}), rows.insert({x, 3});
  EXPECT_EQ(setPixels(h), rows);
  RGBImage v = blank(8, 12);
  // The line runs upwards, yet its second pixel is still the one to the right, x + 1.
  drawLine(v, {2, 9}, {2, 1}, Colors::White, 1, true);
  Pixels cols;
  for (int y = 1; y <= 9; ++y) cols.insert({2, y}), cols.insert({3, y});
  EXPECT_EQ(setPixels(v), cols);
}

TEST(DrawingTest, Text) {
  RGBImage img = blank(40, 20);
  // The line feed has no glyph and ends the text, so the cursor has moved by one glyph, from 2 to
  // 10.
  EXPECT_EQ(drawText(img, {2, 1}, Colors::Yellow, "A\nB"), (ImagePoint{10, 1}));
  for (int r = 0; r < 15; ++r)
    for (int c = 0; c < 8; ++c) {
      // The font table holds one byte per glyph and row, with the 96 glyphs of a row side by side,
      // starting at character 32. Bit 0 is the leftmost column.
      const bool bit = (kFont8x15Bits[r * 96 + ('A' - 32)] >> c) & 1;
      EXPECT_EQ(img(2 + c, 1 + r), bit ? Colors::Yellow : Colors::Black) << c << "," << r;
    }
  // The count is a property of the font bytes and changes if the glyph is redrawn.
  EXPECT_EQ(setPixels(img).size(), 36u);  // the pixels of 'A', nothing of 'B'

  RGBImage other = blank(40, 20);
  // The literal is split because a hex escape takes every hex digit that follows: "\x801" would be
  // one escape. Where char is signed the byte 0x80 is negative, and it must end the text all the
  // same.
  EXPECT_EQ(drawText(other, {0, 0}, Colors::Red, std::string("1\x80") + "1"), (ImagePoint{8, 0}));
  // A space has a glyph without pixels and still moves the cursor, 3 * 8 = 24.
  EXPECT_EQ(drawText(other, {0, 0}, Colors::Red, "   "), (ImagePoint{24, 0}));
  EXPECT_FALSE(drawChar(other, {0, 0}, Colors::Red, '\t'));
  // 127 is the last character with a glyph.
  EXPECT_TRUE(drawChar(other, {0, 0}, Colors::Red, '\x7f'));
  // Text far to the right stops at the last column instead of wrapping around.
  const std::int32_t last = std::numeric_limits<std::int32_t>::max();
  // The first glyph moves the cursor to last - 9 + 8 = last - 1. Another 8 would overflow the
  // 32-bit coordinate.
  EXPECT_EQ(drawText(other, {last - 9, 0}, Colors::Red, "123"), (ImagePoint{last - 1, 0}));

  // Partly outside: the pixels inside stay.
  RGBImage edge = blank(20, 20);
  drawChar(edge, {-4, -6}, Colors::White, 'A');
  Pixels expected;
  // At (-4, -6) glyph columns 4..7 and rows 6..14 land inside the image.
  for (int r = 0; r < 15; ++r)
    for (int c = 0; c < 8; ++c)
      if (((kFont8x15Bits[r * 96 + ('A' - 32)] >> c) & 1) && c - 4 >= 0 && r - 6 >= 0)
        expected.insert({c - 4, r - 6});
  // Without this an empty expectation would match an image on which nothing was drawn.
  EXPECT_FALSE(expected.empty());
  EXPECT_EQ(setPixels(edge), expected);
}

// Focal length 100, centre (160, 120) and no distortion, so a camera point (x, y, z) lands on (160
// + 100 x / z, 120 + 100 y / z) and expected pixels can be worked out by hand.
CameraRadTan pinhole() { return CameraRadTan(320, 240, 100.0, 100.0, 160.0, 120.0, 0, 0, 0, 0, 0); }

TEST(DrawingTest, ProjectedAxesAndQuad) {
  const CameraRadTan camera = pinhole();
  // Depth 5 makes one unit 100 / 5 = 20 pixels long.
  const SE3<double> pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 5));
  RGBImage img = blank(320, 240);
  drawAxes(camera, pose, img, 1, 1.0);
  EXPECT_EQ(img(170, 120), Colors::Red);  // x runs right from (160, 120) to (180, 120)
  EXPECT_EQ(img(180, 120), Colors::Red);
  EXPECT_EQ(img(160, 130), Colors::Green);  // y runs down to (160, 140)
  EXPECT_EQ(img(160, 120), Colors::Blue);   // z points at the camera: a dot, drawn last
  EXPECT_EQ(img(181, 120), Colors::Black);

  RGBImage quad = blank(320, 240);
  const std::array<Eigen::Vector3d, 4> corners = {
      Eigen::Vector3d(-1, -1, 0), Eigen::Vector3d(1, -1, 0), Eigen::Vector3d(1, 1, 0),
      Eigen::Vector3d(-1, 1, 0)};
  drawProjectedQuad(camera, pose, corners, Colors::Cyan, quad, 1);
  Pixels border;
  // The corners at plus and minus 1 project to columns 140 and 180 and rows 100 and 140. One loop
  // fills all four sides, since each is 41 pixels long.
  for (int i = 140; i <= 180; ++i) {
    border.insert({i, 100}), border.insert({i, 140});
    border.insert({140, 100 + i - 140}), border.insert({180, 100 + i - 140});
  }
  EXPECT_EQ(setPixels(quad), border);
}

TEST(DrawingTest, LinesReachingBehindTheCameraAreClippedAtTheNearPlane) {
  const CameraRadTan camera = pinhole();
  // From the optical axis at depth 2 to a point behind the camera, in the
  // plane y = 0: the part in front runs from the centre to the right edge.
  Pixels rightHalf;
  for (int x = 160; x < 320; ++x) rightHalf.insert({x, 120});
  // Depth falls from 2 to -2 and reaches the near plane at t = 1.99 / 4 = 0.4975. There x / z is
  // 49.75, so the clipped end projects to column 5135, far beyond the right edge, and 2D clipping
  // then cuts the line at 319.
  const Eigen::Vector3d front(0, 0, 2), behind(1, 0, -2);
  // Without distortion the chain of pieces must cover the same pixels as the single line, even
  // though some of its points lie behind the camera.
  for (std::uint32_t subdivisions : {0u, 3u}) {
    RGBImage img = blank(320, 240);
    drawProjectedSegment(img, camera, SE3<double>(), front, behind, subdivisions, Colors::Red, 1);
    EXPECT_EQ(setPixels(img), rightHalf) << subdivisions;
    RGBImage reversed = blank(320, 240);
    // Swapping the ends puts the point behind the camera first, so near-plane clipping is tested
    // at either end.
    drawProjectedSegment(reversed, camera, SE3<double>(), behind, front, subdivisions, Colors::Red,
                         1);
    EXPECT_EQ(setPixels(reversed), rightHalf) << subdivisions;
  }

  // Wholly behind, or in the camera plane: nothing.
  const std::array<Eigen::Vector3d, 4> corners = {
      Eigen::Vector3d(-1, -1, -5), Eigen::Vector3d(1, -1, 0), Eigen::Vector3d(1, 1, -5),
      Eigen::Vector3d(-1, 1, -1)};
  RGBImage img = blank(320, 240);
  drawProjectedQuad(camera, SE3<double>(), corners, Colors::Red, img, 1);
  EXPECT_TRUE(setPixels(img).empty());

  // Origin at the camera centre: x and y lie in the camera plane and vanish;
  // z keeps the point where it crosses the near plane, on the centre.
  RGBImage axes = blank(320, 240);
  drawAxes(camera, SE3<double>(), axes, 1, 1.0);
  EXPECT_EQ(setPixels(axes), (Pixels{{160, 120}}));
  EXPECT_EQ(axes(160, 120), Colors::Blue);
  RGBImage subdivided = blank(320, 240);
  drawSubdividedAxes(camera, SE3<double>(), subdivided, 4, 1, 1.0);
  EXPECT_EQ(setPixels(subdivided), (Pixels{{160, 120}}));
}

TEST(DrawingTest, SubdividedSegmentFollowsDistortion) {
  // The negative radial coefficient pulls points towards the centre, more strongly the farther out
  // they are. The ends of the segment land on row 161 and its middle on row 166, so the image of
  // the straight segment is bent.
  CameraRadTan camera(320, 240, 100.0, 100.0, 160.0, 120.0, -0.3, 0, 0, 0, 0);
  const SE3<double> pose;
  const Eigen::Vector3d s(-1.2, 1.0, 2.0), e(1.2, 1.0, 2.0);
  auto pixelOf = [&](const Eigen::Vector3d& p) {
    // ASSERT_TRUE returns from the enclosing function without a value, so it cannot be used in a
    // lambda that returns a pair.
    Eigen::Vector2i px;
    EXPECT_TRUE(camera.projectToPixel(p, px, true));
    return std::make_pair(px.x(), px.y());
  };
  RGBImage chained = blank(320, 240), straight = blank(320, 240);
  drawProjectedSegment(chained, camera, pose, s, e, 5, Colors::Green, 1);
  drawProjectedSegment(straight, camera, pose, s, e, 0, Colors::Green, 1);
  const Pixels c = setPixels(chained), d = setPixels(straight);
  // Five inner points make six pieces and seven joints. Each joint is the end of a line, so its
  // pixel must be set exactly; between joints the chain only approximates the curve.
  for (int i = 0; i <= 6; ++i) {
    const auto p = pixelOf(s + (e - s) * (i / 6.0));
    EXPECT_TRUE(c.count(p)) << i;
  }
  // The bent middle lies off the straight chord between the ends.
  EXPECT_FALSE(d.count(pixelOf((s + e) / 2)));
  RGBImage empty;
  // The call has nothing to check afterwards; it must return without touching the missing buffer.
  drawProjectedSegment(empty, camera, pose, s, e, 5, Colors::Green, 1);
}

TEST(DrawingTest, TrackedPoints) {
  // The fields are id, score, error, x, y and status. Positions round by adding 0.5 and
  // truncating, so (10.4, 10.6) becomes (10, 11). The third record has status 3 and counts in
  // neither total.
  const std::vector<TrackedPointRecord> table = {
      {7, 0.95, 1.5, 10.4, 10.6, 4},  // magenta at (10, 11)
      {8, 0.90, 2.0, 30.0, 5.0, 4},   // cyan: 0.9 is not above 0.9
      {9, 0.99, 100.0, 50.0, 20.0, 3},
      {10, 0.99, 100.0, std::numeric_limits<double>::quiet_NaN(), 1e300, 4},  // counted, not drawn
  };
  RGBImage img = blank(64, 32);
  // Both outputs start at -1, so a function that added to them instead of setting them would give
  // wrong totals.
  std::int32_t count = -1;
  double errorSum = -1;
  drawTrackedPoints(img, table, count, errorSum, false);
  EXPECT_EQ(count, 3);
  // The exact comparison works because 1.5, 2 and 100, and their sum, have exact binary forms.
  EXPECT_EQ(errorSum, 103.5);
  Pixels expected = square(10, 11, 2);
  for (const auto& p : square(30, 5, 2)) expected.insert(p);
  EXPECT_EQ(setPixels(img), expected);
  EXPECT_EQ(img(10, 11), Colors::Magenta);
  EXPECT_EQ(img(31, 6), Colors::Cyan);

  RGBImage withIds = blank(64, 32), reference = blank(64, 32);
  drawTrackedPoints(withIds, std::span(table).first(1), count, errorSum, true);
  // A cross with arm 0 is a single point. The id goes on after it, at the same position, so yellow
  // wins wherever the two overlap.
  drawCross(reference, {10, 11}, Colors::Magenta, 0, 2);
  drawText(reference, {10, 11}, Colors::Yellow, "7");
  EXPECT_TRUE(sameImage(withIds, reference));

  drawTrackedPoints(img, {}, count, errorSum, true);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(errorSum, 0.0);
}

GrayImage greyFilled(std::int32_t w, std::int32_t h, unsigned char v) {
  GrayImage g(w, h);
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x) g(x, y)[0] = v;
  return g;
}

TEST(RelocatorPanelTest, StatusTexts) {
  RelocatorView relocator;
  relocator.mFrameBuffer->resize(3);
  struct Case {
    const char* name;
    bool restored;
    std::int64_t restoredId, matchedId, requestedId, bufferedId;
    RGBPixel color;
    std::vector<std::string> lines;
  };
  // Green needs a restored frame whose id equals the requested one, 42 and 42. With 40 restored
  // and 44 requested the text is red, though the fourth line still appears.
  const std::vector<Case> cases = {
      {"fresh record",
       false,
       -2,
       -1,
       -1,
       -1,
       Colors::Red,
       {"Relocator Buffer:  3", "Last Buffered FID: -1", "Last Request FID:  -1"}},
      {"restored the request",
       true,
       42,
       17,
       42,
       45,
       Colors::Green,
       {"Relocator Buffer:  3", "Last Buffered FID: 45", "Last Request FID:  42",
        "Restored Frame 42 with 17"}},
      {"restored earlier",
       true,
       40,
       12,
       44,
       45,
       Colors::Red,
       {"Relocator Buffer:  3", "Last Buffered FID: 45", "Last Request FID:  44",
        "Restored Frame 40 with 12"}},
  };
  for (const Case& c : cases) {
    RelocatorView::VisualizationData record(relocator.mFrameBuffer);
    record.restored = c.restored;
    record.restoredFrameId = c.restoredId;
    record.matchedFrameId = c.matchedId;
    record.lastRequestedFrameId = c.requestedId;
    record.lastBufferedFrameId = c.bufferedId;
    RGBImage img = blank(260, 80), expected = blank(260, 80);
    relocator.drawStatus(record, img, {5, 3});
    // Lines are 15 rows apart, the height of a glyph. Four of them from row 3 end at row 62,
    // inside the 80 rows.
    for (std::size_t i = 0; i < c.lines.size(); ++i)
      drawText(expected, {5, 3 + 15 * std::int32_t(i)}, c.color, c.lines[i]);
    EXPECT_TRUE(sameImage(img, expected)) << c.name;
  }
  const RelocatorView::VisualizationData fresh(relocator.mFrameBuffer);
  EXPECT_TRUE(fresh.display);
  EXPECT_FALSE(fresh.restored);
  // The default differs from the -1 of a request never made, so the two ids do not match in a
  // fresh record.
  EXPECT_EQ(fresh.restoredFrameId, -2);
  EXPECT_EQ(fresh.matchedFrameId, -1);
  EXPECT_TRUE(fresh.resultImage.empty());

  // A record kept after its view is gone still reads the buffer it shares.
  auto kept = [] {
    // This view is destroyed when the lambda returns, leaving the record to keep the buffer alive.
    RelocatorView gone;
    gone.mFrameBuffer->resize(2);
    return RelocatorView::VisualizationData(gone.mFrameBuffer);
  }();
  RGBImage img = blank(260, 80), expected = blank(260, 80);
  // The view that draws has 3 frames in its own buffer and the record 2, so the expected "2" shows
  // that the number comes from the record.
  relocator.drawStatus(kept, img, {5, 3});
  drawText(expected, {5, 3}, Colors::Red, "Relocator Buffer:  2");
  drawText(expected, {5, 18}, Colors::Red, "Last Buffered FID: -1");
  drawText(expected, {5, 33}, Colors::Red, "Last Request FID:  -1");
  EXPECT_TRUE(sameImage(img, expected));
}

TEST(RelocatorPanelTest, ThumbnailStrip) {
  RelocatorView relocator;
  relocator.mThumbnailWidth = 10;
  // Ids run from 100 to 104 and grey values from 10 to 14, so the colour of a thumbnail tells
  // which frame was drawn.
  for (int i = 0; i < 5; ++i)
    relocator.mFrameBuffer->push_back(
        {100 + i, greyFilled(10, 20, static_cast<unsigned char>(10 + i))});
  struct Case {
    std::size_t frames;
    std::int32_t height;
    int shown;
    // At height 70 the limit is y >= 50. Three thumbnails reach y = 60, so drawing stops and the
    // number of frames left is written, even when it is 0. Two reach only 40: the frames run out
    // first and no number appears, which nullptr stands for.
    const char* more;
  };
  // Thumbnails of 20 rows: after each one, stop once y >= H - 20.
  for (const Case& c : {Case{5, 70, 3, "+2"}, Case{3, 70, 3, "+0"}, Case{2, 70, 2, nullptr}}) {
    RelocatorFrameBuffer buffer(relocator.mFrameBuffer->end() - c.frames,
                                relocator.mFrameBuffer->end());
    RGBImage img = blank(60, c.height), expected = blank(60, c.height);
    relocator.drawThumbnails(buffer, img);
    for (int k = 0; k < c.shown; ++k) {
      // The newest frame, at the back of the buffer, is drawn at the top.
      const RelocatorFrame& f = buffer[buffer.size() - 1 - k];
      const unsigned char v = f.thumbnail(0, 0)[0];
      for (std::int32_t y = 0; y < 20; ++y)
        for (std::int32_t x = 0; x < 10; ++x) expected(50 + x, 20 * k + y) = RGBPixel{{v, v, v}};
      drawText(expected, {25, 20 * k}, Colors::Yellow, std::to_string(f.frameId));
    }
    if (c.more) drawText(expected, {25, c.height - 15}, Colors::Yellow, c.more);
    EXPECT_TRUE(sameImage(img, expected)) << c.frames << " frames";
  }
}

TEST(RelocatorPanelTest, ReferenceAndResult) {
  RelocatorView relocator;
  RelocatorView::VisualizationData record(relocator.mFrameBuffer);
  record.restored = true;
  record.restoredFrameId = 5;
  record.matchedFrameId = 9;
  record.resultImage = GrayImage(4, 3);
  record.referenceImage = GrayImage(4, 3);
  for (std::int32_t y = 0; y < 3; ++y)
    for (std::int32_t x = 0; x < 4; ++x) {
      // Result values lie in 0..62 and reference values in 138..200, so swapped images cannot
      // pass.
      record.resultImage(x, y)[0] = static_cast<unsigned char>(20 * x + y);
      record.referenceImage(x, y)[0] = static_cast<unsigned char>(200 - 20 * x - y);
    }
  relocator.mResizeMode = 0;  // nearest: every source pixel becomes a 2x2 block
  RGBImage img = blank(80, 50), expected = blank(80, 50);
  relocator.drawReferenceAndResult(record, img);
  // The labels overlap: "Ref:5" covers columns 0..39 and "Res:9" starts at 18. Both are green, so
  // their order does not matter.
  drawText(expected, {0, 44 - 15}, Colors::Green, "Ref:5");
  drawText(expected, {18, 44 - 15}, Colors::Green, "Res:9");
  for (std::int32_t y = 0; y < 6; ++y)
    for (std::int32_t x = 0; x < 8; ++x) {
      // The enlarged images are 8 x 6 and end at the bottom row, hence the start at 50 - 6 = 44.
      // The result begins 10 columns after the reference, at 18.
      const unsigned char r = record.referenceImage(x / 2, y / 2)[0];
      const unsigned char s = record.resultImage(x / 2, y / 2)[0];
      expected(x, 44 + y) = RGBPixel{{r, r, r}};
      expected(18 + x, 44 + y) = RGBPixel{{s, s, s}};
    }
  EXPECT_TRUE(sameImage(img, expected));

  // Too narrow for the result: it is skipped whole, the reference still drawn.
  record.restored = false;
  RGBImage narrow = blank(20, 50);
  relocator.drawReferenceAndResult(record, narrow);
  EXPECT_EQ(narrow(0, 44)[0], record.referenceImage(0, 0)[0]);
  // The result would need columns 18..25. Had it been cut off instead of skipped, this pixel would
  // hold source pixel (0, 2), which is 2 and not black.
  EXPECT_EQ(narrow(19, 49), Colors::Black);
}

// Draws the debug overlays over a photograph and writes a PNG, kept in
// $ZEB_TEST_OUTPUT_DIR when set.
TEST(DrawingPhotoTest, OverlayOnPhotograph) {
  int w = 0, h = 0, n = 0;
  const std::string path = std::string(ZEB_TEST_DATA_DIR) + "/images/astronaut.jpg";
  // The last argument asks for three channels whatever the file has; n receives the file's own
  // number.
  unsigned char* data = stbi_load(path.c_str(), &w, &h, &n, 3);
  ASSERT_NE(data, nullptr) << path;
  RGBImage img(w, h);
  // One copy is enough because both buffers hold rows of 3 w bytes without padding.
  std::memcpy(img.data(), data, std::size_t(w) * std::size_t(h) * 3);
  stbi_image_free(data);

  const CameraRadTan camera(w, h, 420.0, 420.0, w / 2.0, h / 2.0, -0.25, 0.05, 0, 0, 0);
  // The right-hand rotation acts first: 0.4 about y, then -0.5 about x.
  const Eigen::Quaterniond q(Eigen::AngleAxisd(-0.5, Eigen::Vector3d::UnitX()) *
                             Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitY()));
  const SE3<double> pose(q, Eigen::Vector3d(0.1, 0.2, 3.0));
  const std::array<Eigen::Vector3d, 4> corners = {
      Eigen::Vector3d(-1, -0.75, 0), Eigen::Vector3d(1, -0.75, 0), Eigen::Vector3d(1, 0.75, 0),
      Eigen::Vector3d(-1, 0.75, 0)};
  // The checks below read the finished image, so a new overlay must stay clear of the corners, the
  // axis ends and the first glyph, or be drawn before them.
  drawProjectedQuad(camera, pose, corners, Colors::Magenta, img, 2);
  drawAxes(camera, pose, img, 3, 0.8);
  drawSubdividedAxes(camera, SE3<double>(q, Eigen::Vector3d(-0.9, -0.7, 3.5)), img, 8, 1, 0.7);
  drawLine(img, {20, h - 40}, {w - 20, h - 70}, Colors::Yellow, 1, true);
  drawText(img, {10, 10}, Colors::White, "Debug overlay: axes, quad, text 0123456789");
  drawText(img, {10, 25}, Colors::Cyan, "The quick brown fox jumps over the lazy dog!");

  Eigen::Vector2i origin;
  ASSERT_TRUE(camera.projectToPixel(pose * Eigen::Vector3d::Zero(), origin, true));
  // All three axes start here; blue wins because z is drawn last.
  EXPECT_EQ(img(origin.x(), origin.y()), Colors::Blue);
  // Each quad corner is drawn in its colour, as is each axis end.
  for (const Eigen::Vector3d& corner : corners) {
    Eigen::Vector2i p;
    ASSERT_TRUE(camera.projectToPixel(pose * corner, p, true));
    EXPECT_EQ(img(p.x(), p.y()), Colors::Magenta) << corner.transpose();
  }
  const std::pair<Eigen::Vector3d, RGBPixel> ends[] = {{Eigen::Vector3d(0.8, 0, 0), Colors::Red},
                                                       {Eigen::Vector3d(0, 0.8, 0), Colors::Green}};
  for (const auto& [end, colour] : ends) {
    Eigen::Vector2i p;
    ASSERT_TRUE(camera.projectToPixel(pose * end, p, true));
    EXPECT_EQ(img(p.x(), p.y()), colour) << end.transpose();
  }
  // The first glyph of the white line, bit for bit over the photograph.
  for (int r = 0; r < kFontGlyphHeight; ++r)
    for (int b = 0; b < kFontGlyphWidth; ++b)
      if ((kFont8x15Bits[r * kFontGlyphCount + ('D' - kFontFirstChar)] >> b) & 1) {
        // Clear bits leave the photograph as it was, so only set bits can be compared with a fixed
        // colour.
        ASSERT_EQ(img(10 + b, 10 + r), Colors::White) << b << "," << r;
      }

  const char* keep = std::getenv("ZEB_TEST_OUTPUT_DIR");
  const std::filesystem::path dir =
      keep ? std::filesystem::path(keep) : zebtest::freshTestDirectory("zeb_drawing_photo_");
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "overlay.png";
  writeImageByExtension(img, file, false, 90);
  int bw = 0, bh = 0, bn = 0;
  unsigned char* back = stbi_load(file.string().c_str(), &bw, &bh, &bn, 3);
  ASSERT_NE(back, nullptr);
  // The sizes must match before memcmp, which would otherwise read past the smaller buffer.
  ASSERT_EQ(bw, img.width());
  ASSERT_EQ(bh, img.height());
  // PNG is lossless, so the decoded bytes must equal the image exactly.
  EXPECT_EQ(std::memcmp(back, img.data(), std::size_t(bw) * bh * 3), 0);
  stbi_image_free(back);
  // A directory named by the environment variable is kept. A failed ASSERT above returns early and
  // leaves the temporary one behind too.
  if (!keep) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ZEBVision
