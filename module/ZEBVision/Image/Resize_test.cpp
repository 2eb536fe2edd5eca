/*
 * Checks the resizing and pyramid routines against plain per-pixel versions of the same
 * arithmetic. Random images, many of them views that end at their buffer's edge, go through a
 * routine and through its scalar twin, and the pixels must be equal. For the bilinear resize a
 * double-precision form also serves as a looser yardstick of one grey level. Further tests pin
 * down which routine a destination size selects, what happens to wrong, empty or tiny images, and
 * how pyramid levels are sized and derived.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <type_traits>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/ImageTestHelpers.h"
#include "tests/support/SceneRenderer.h"

namespace ZEBVision {
namespace {

// Scalar twins of the vectorised reductions.
GrayImage halfReference(const GrayImage& s) {
  // The integer division drops the last column or row of an odd size, so 5x3 reduces to 2x1 and
  // source column 4 and row 2 are not read.
  GrayImage d(ImageSize{s.width() / 2, s.height() / 2});
  for (int y = 0; y < d.height(); ++y)
    for (int x = 0; x < d.width(); ++x)
      d(x, y)[0] =
          static_cast<unsigned char>((s(2 * x, 2 * y)[0] + s(2 * x + 1, 2 * y)[0] +
                                      s(2 * x, 2 * y + 1)[0] + s(2 * x + 1, 2 * y + 1)[0]) >>
                                     2);
  return d;
}

// Gives the first (weight 1) or second (weight 2) source index behind destination index n, held at
// the last one. The hold matters for sizes such as 5: 5 * 66 / 100 gives 3 results, and n = 2 asks
// for second index 3 + 2 = 5, one past the last index 4.
int thirdIndex(int n, bool second, int last) {
  const int j = n / 2;
  const int i = (n % 2 == 0) ? (second ? 3 * j + 2 : 3 * j) : (second ? 3 * j + 3 : 3 * j + 2);
  return std::min(i, last);
}

// The weights 1, 2, 2 and 4 add up to 9, and 3641 / 32768 stands in for 1 / 9 with 16384 added to
// round. White gives 9 * 255 = 2295, and (3641 * 2295 + 16384) >> 15 is 255 again. The size must
// use 66 / 100 like the routine, or the routine refuses the destination.
GrayImage twoThirdsReference(const GrayImage& s) {
  GrayImage d(ImageSize{s.width() * 66 / 100, s.height() * 66 / 100});
  for (int y = 0; y < d.height(); ++y) {
    const int ay = thirdIndex(y, false, s.height() - 1), by = thirdIndex(y, true, s.height() - 1);
    for (int x = 0; x < d.width(); ++x) {
      const int ax = thirdIndex(x, false, s.width() - 1), bx = thirdIndex(x, true, s.width() - 1);
      const int sum = s(ax, ay)[0] + 2 * s(bx, ay)[0] + 2 * s(ax, by)[0] + 4 * s(bx, by)[0];
      d(x, y)[0] = static_cast<unsigned char>((3641 * sum + 16384) >> 15);
    }
  }
  return d;
}

// Each channel is averaged on its own, so a source byte paired with the wrong channel by the
// vector shuffle shows up as a mismatch here.
RGBImage halfReference(const RGBImage& s) {
  RGBImage d(ImageSize{s.width() / 2, s.height() / 2});
  for (int y = 0; y < d.height(); ++y)
    for (int x = 0; x < d.width(); ++x)
      for (int c = 0; c < 3; ++c)
        d(x, y)[c] =
            static_cast<unsigned char>((s(2 * x, 2 * y)[c] + s(2 * x + 1, 2 * y)[c] +
                                        s(2 * x, 2 * y + 1)[c] + s(2 * x + 1, 2 * y + 1)[c]) >>
                                       2);
  return d;
}

// Same indices, weights and rounding as the grey twin, applied per channel; the clamped indices
// are in pixels, so the hold at the last column cannot mix channels.
RGBImage twoThirdsReference(const RGBImage& s) {
  RGBImage d(ImageSize{s.width() * 66 / 100, s.height() * 66 / 100});
  for (int y = 0; y < d.height(); ++y) {
    const int ay = thirdIndex(y, false, s.height() - 1), by = thirdIndex(y, true, s.height() - 1);
    for (int x = 0; x < d.width(); ++x) {
      const int ax = thirdIndex(x, false, s.width() - 1), bx = thirdIndex(x, true, s.width() - 1);
      for (int c = 0; c < 3; ++c) {
        const int sum = s(ax, ay)[c] + 2 * s(bx, ay)[c] + 2 * s(ax, by)[c] + 4 * s(bx, by)[c];
        d(x, y)[c] = static_cast<unsigned char>((3641 * sum + 16384) >> 15);
      }
    }
  }
  return d;
}

template <typename ImageT>
void expectSamePixels(const ImageT& a, const ImageT& b) {
  // Sizes are compared first because the loops index both images by the bounds of a. A failed
  // ASSERT leaves only this helper, and the calling test runs on to its next statement.
  ASSERT_EQ(a.size(), b.size());
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) ASSERT_EQ(a(x, y), b(x, y)) << "at " << x << "," << y;
}

// Scalar twin of the bilinear resize's fixed point: weights rounded to
// 1/16384, each source row interpolated across to 1/128 of a grey level
// (truncated), the two rows' products each rounded to 1/64, the sum truncated.
template <typename P>
Image<P> bilinearTwin(const Image<P>& s, ImageSize size) {
  // Each entry pairs the lower source index with the fraction towards the next one; the twin
  // derives its weights from these fractions.
  const auto px = test::bilinearPositions(s.width(), size.width);
  const auto py = test::bilinearPositions(s.height(), size.height);
  auto weight = [](double f) { return static_cast<int>(f * 16384 + 0.5); };
  Image<P> d(size);
  for (int y = 0; y < size.height; ++y) {
    // The second row is held at the last one, so positions beyond it blend the last row with
    // itself. No special case is needed for a zero weight: the lower term becomes (0 + 16384) >>
    // 15 = 0, which is why the resize may skip reading that row.
    const int y0 = py[y].first, y1 = std::min(y0 + 1, s.height() - 1);
    const int wy = weight(py[y].second);
    for (int x = 0; x < size.width; ++x) {
      const int x0 = px[x].first, x1 = std::min(x0 + 1, s.width() - 1);
      const int wx = weight(px[x].second);
      for (int c = 0; c < P::kChannels; ++c) {
        // The two weights add up to 16384, so shifting by 7 leaves 128 times the grey level. White
        // becomes 255 * 128 = 32640, which still fits the signed 16 bits the vector code keeps
        // between its passes.
        auto across = [&](int r) { return (s(x0, r)[c] * (16384 - wx) + s(x1, r)[c] * wx) >> 7; };
        const int sum =
            ((across(y0) * (16384 - wy) + 16384) >> 15) + ((across(y1) * wy + 16384) >> 15);
        // After the second weighting one grey level is worth 64. White at wy = 0 gives 32640 / 2 =
        // 16320, and 16320 >> 6 is 255.
        d(x, y)[c] = static_cast<unsigned char>(sum >> 6);
      }
    }
  }
  return d;
}

// Per-value differences of images of one size, gathered over many.
struct Difference {
  // The counts are of channel values, not pixels: an RGB pixel adds three to values and up to
  // three to differing.
  int largest = 0;
  long differing = 0, values = 0;
};

// Adds to what d already holds and returns it, so a call can sit inside an expectation. The loops
// follow the size of a; b must be at least that large, since nothing here compares the sizes.
template <typename P>
Difference& addDifference(Difference& d, const Image<P>& a, const Image<P>& b) {
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      for (int c = 0; c < P::kChannels; ++c) {
        const int v = std::abs(int(a(x, y)[c]) - int(b(x, y)[c]));
        d.largest = std::max(d.largest, v);
        d.differing += v > 0;
        ++d.values;
      }
  return d;
}

// Views end on the last byte of their buffer, so reading past the last row or
// column shows under AddressSanitizer.
TEST(Resize, HalfAndTwoThirdsMatchScalarOnViews) {
  for (int w = 2; w <= 70; ++w) {
    // Three is the least height the two-thirds routine accepts, as it refuses sources of two rows
    // or fewer. Height 5 also reaches the held last row, and odd heights leave a row that halving
    // must ignore.
    for (int h : {3, 5, 7, 9}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h);
      const GrayImage view = test::paddedView<GrayPixel>(w, h, 3, 17 * w + h);
      GrayImage half(ImageSize{w / 2, h / 2});
      ASSERT_TRUE(resizeHalf(view, half));
      expectSamePixels(half, halfReference(view));
      if (w * 66 / 100 == 0) continue;
      GrayImage third(ImageSize{w * 66 / 100, h * 66 / 100});
      ASSERT_TRUE(resizeTwoThirds(view, third));
      expectSamePixels(third, twoThirdsReference(view));
    }
  }
  // Wide rows take the 32-pixel blocks of both routines.
  const GrayImage wide = test::randomImage<GrayPixel>(641, 9, 5);
  // 320 results are exactly ten blocks of 32, with no tail. The 423 results of the two-thirds case
  // below are thirteen such blocks and seven scalar pixels, so both endings are covered.
  GrayImage half(ImageSize{320, 4});
  ASSERT_TRUE(resizeHalf(wide, half));
  expectSamePixels(half, halfReference(wide));
  GrayImage third(ImageSize{423, 5});
  ASSERT_TRUE(resizeTwoThirds(wide, third));
  expectSamePixels(third, twoThirdsReference(wide));
}

// Every width up to 90 reaches the 8-pixel blocks, their bounds and the
// scalar tails; the views end on their buffer's last byte.
TEST(Resize, ColourHalfAndTwoThirdsMatchScalarOnViews) {
  // The first halving block loads up to byte 3 * 12 + 16 = 52. A row of 16 pixels has eight
  // results but only 48 bytes and must stay scalar; 18 pixels, 54 bytes, is the first width to
  // take a block. The two-thirds block needs 3 * 9 + 16 = 43 bytes, which 15 pixels provide.
  for (int w = 2; w <= 90; ++w) {
    for (int h : {3, 4, 7}) {
      SCOPED_TRACE(::testing::Message() << w << "x" << h);
      const RGBImage view = test::paddedView<RGBPixel>(w, h, 2, 31 * w + h);
      RGBImage half(ImageSize{w / 2, h / 2});
      ASSERT_TRUE(resizeHalf(view, half));
      expectSamePixels(half, halfReference(view));
      if (w * 66 / 100 == 0) continue;
      RGBImage third(ImageSize{w * 66 / 100, h * 66 / 100});
      ASSERT_TRUE(resizeTwoThirds(view, third));
      expectSamePixels(third, twoThirdsReference(view));
    }
  }
  const RGBImage wide = test::randomImage<RGBPixel>(1281, 7, 6);
  // The last eight of the 640 results would need 319 * 12 + 16 = 3844 bytes from a row of 3843, so
  // the vector loop stops one block early and the scalar loop finishes the row.
  RGBImage half(ImageSize{640, 3});
  ASSERT_TRUE(resizeHalf(wide, half));
  expectSamePixels(half, halfReference(wide));
  RGBImage third(ImageSize{845, 4});
  ASSERT_TRUE(resizeTwoThirds(wide, third));
  expectSamePixels(third, twoThirdsReference(wide));
  // Extremes: a sum of 9 * 255 still fits the 16-bit arithmetic.
  for (unsigned char v : {0, 1, 254, 255}) {
    // 96 * 66 / 100 = 63 and 9 * 66 / 100 = 5 give the destination size used below. A flat image
    // must come back unchanged, which holds only if the weights sum to 9 and the scaling rounds
    // back to v.
    RGBImage flat(ImageSize{96, 9});
    for (auto& p : *flat.buffer()) p = RGBPixel{{v, v, v}};
    RGBImage out(ImageSize{63, 5});
    ASSERT_TRUE(resizeTwoThirds(flat, out));
    for (const auto& p : *out.buffer()) ASSERT_EQ(p, (RGBPixel{{v, v, v}}));
  }
}

// Exactly the scalar twin, and within a grey level of the double-precision
// form, for every channel count.
TEST(Resize, BilinearMatchesScalarOnViews) {
  // Shrinking, enlarging, tiny and odd sizes; views end at their buffer's last
  // byte, where the vector loads must stop. Shrinking by 4 or more takes
  // value-by-value blocks; rows under 16 bytes take no vector block at all.
  const std::vector<std::pair<ImageSize, ImageSize>> cases = {
      {{641, 481}, {427, 319}},    {{320, 240}, {641, 479}}, {{97, 53}, {640, 480}},
      {{37, 29}, {5, 3}},          {{5, 3}, {10, 6}},        {{1, 1}, {9, 2}},
      {{1920, 1080}, {1280, 720}}, {{1280, 12}, {640, 8}},   {{641, 33}, {97, 5}},
      {{400, 20}, {101, 7}}};
  for (const auto& [from, to] : cases) {
    SCOPED_TRACE(::testing::Message()
                 << from.width << "x" << from.height << " to " << to.width << "x" << to.height);
    // The argument serves only to carry the pixel type. from and to are captured by name with
    // initialisers because a lambda may not capture structured bindings directly before C++20.
    auto check = [&, from = from, to = to](auto pixel) {
      using P = decltype(pixel);
      const Image<P> view = test::paddedView<P>(from.width, from.height, 3, 17);
      Image<P> out(to);
      ASSERT_TRUE(resizeBilinear(view, out));
      expectSamePixels(out, bilinearTwin(view, to));
      Difference d;
      EXPECT_LE(addDifference(d, out, test::bilinearReference(view, to)).largest, 1);
    };
    // One size exercises different paths per pixel type: a row of 5 pixels holds 5, 15 or 20
    // bytes, so only the four-channel row is long enough for a 16-byte load.
    check(GrayPixel{});
    check(RGBPixel{});
    check(RGBAPixel{});
  }
}

// The test photographs and rendered frames at the sizes frames are scaled
// between: the fixed point stays within a grey level of the double-precision
// form (printed: the largest difference and how many values differ).
TEST(Resize, BilinearStaysWithinAGreyLevelOfDoubleArithmeticOnPictures) {
  std::vector<RGBImage> photos;
  for (const char* name : {"astronaut.jpg", "astronaut_422.jpg", "astronaut_444_odd.jpg",
                           "brick.jpg", "camera.png", "grass.jpg", "gravel.jpg", "rocket.jpg"}) {
    photos.push_back(loadRGBImage(std::string(ZEB_TEST_DATA_DIR) + "/images/" + name, false));
    // Stops here on a missing picture, since the code below indexes the list and divides by the
    // first picture's width.
    ASSERT_FALSE(photos.back().empty()) << name;
  }
  // The astronaut over the rocket, seen at 0.5 m from a few angles.
  const CameraRadTan camera(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
  // Relies on the order of the names above: the first is the astronaut and the last the rocket.
  const GrayImage astronaut = rgbToGray(photos[0]);
  const zebtest::PlanarPicture picture{astronaut, Eigen::Vector2d(-0.09, -0.09),
                                       Eigen::Vector2d::Constant(0.18 / astronaut.width())};
  const GrayImage background = zebtest::fitBackground(rgbToGray(photos.back()), 640, 480);
  std::vector<GrayImage> frames;
  for (double tilt : {0.0, 0.4, 0.8}) {
    // The axis must have unit length for Eigen's angle-axis, and 0.6 and 0.8 provide it: 0.36 +
    // 0.64 = 1. The tilts are in radians, the largest about 46 degrees.
    const Eigen::Quaterniond q(Eigen::AngleAxisd(tilt, Eigen::Vector3d(0.6, 0.8, 0.0)));
    frames.push_back(zebtest::renderTargetView(camera, SE3d(q, Eigen::Vector3d(0.01, -0.02, 0.5)),
                                               picture, background));
  }
  Difference d;
  auto compare = [&](const auto& images) {
    for (const auto& image : images)
      for (const ImageSize size : {ImageSize{640, 480}, ImageSize{1280, 720}, ImageSize{448, 336},
                                   ImageSize{1024, 768}, ImageSize{427, 319}}) {
        // The loop variable is a const reference, so its qualifiers are stripped to get a writable
        // image of the same type, RGB for the photographs and grey for the frames.
        std::remove_cvref_t<decltype(image)> out(size);
        ASSERT_TRUE(resizeBilinear(image, out));
        addDifference(d, out, test::bilinearReference(image, size));
      }
  };
  compare(photos);
  compare(frames);
  std::printf("bilinear against double: largest difference %d, %ld of %ld values differ\n",
              d.largest, d.differing, d.values);
  // Judges the total over both compare calls. An ASSERT failing inside the lambda ends only that
  // call, so this line is still reached.
  EXPECT_LE(d.largest, 1);
}

TEST(Resize, HalfAndTwoThirdsRefuseADestinationOfTheWrongSize) {
  const GrayImage gray = test::randomImage<GrayPixel>(60, 30, 9);
  const RGBImage rgb = test::randomImage<RGBPixel>(60, 30, 9);
  // The accepted size is 30x15; each of these misses it by one in a single dimension.
  for (const ImageSize size : {ImageSize{31, 15}, ImageSize{30, 16}, ImageSize{29, 15}}) {
    GrayImage g(size);
    RGBImage c(size);
    // A marker value: it must survive the refused calls, which shows that the size is checked
    // before anything is written.
    g.data()[0][0] = 7;
    EXPECT_FALSE(resizeHalf(gray, g));
    EXPECT_FALSE(resizeHalf(rgb, c));
    EXPECT_EQ(g.data()[0][0], 7);
  }
  // 60 * 66 / 100 = 39 and 30 * 66 / 100 = 19, so 40x19, a rounded two thirds of the width, is
  // refused as well.
  for (const ImageSize size : {ImageSize{40, 19}, ImageSize{39, 20}, ImageSize{38, 19}}) {
    GrayImage g(size);
    RGBImage c(size);
    EXPECT_FALSE(resizeTwoThirds(gray, g));
    EXPECT_FALSE(resizeTwoThirds(rgb, c));
  }
}

TEST(Resize, HalfAndTwoThirdsValues) {
  GrayImage src(ImageSize{2, 2});
  const unsigned char values[4] = {10, 11, 12, 13};
  for (int i = 0; i < 4; ++i) src.data()[i][0] = values[i];
  GrayImage dst(ImageSize{1, 1});
  ASSERT_TRUE(resizeHalf(src, dst));
  EXPECT_EQ(dst(0, 0)[0], 11);  // 46 / 4, truncated

  for (int c : {0, 1, 128, 254, 255}) {
    GrayImage flat(ImageSize{90, 30});
    for (auto& p : *flat.buffer()) p[0] = static_cast<unsigned char>(c);
    GrayImage out(ImageSize{59, 19});
    ASSERT_TRUE(resizeTwoThirds(flat, out));
    for (const auto& p : *out.buffer()) ASSERT_EQ(p[0], c);
  }
  // 19x1 is the right destination for 30x2 by the 66 / 100 rule, so the refusal can only come from
  // the source having no more than two rows.
  GrayImage twoRows(ImageSize{30, 2});
  GrayImage out(ImageSize{19, 1});
  out.data()[0][0] = 5;
  EXPECT_FALSE(resizeTwoThirds(twoRows, out));
  EXPECT_EQ(out.data()[0][0], 5);
}

TEST(Resize, LinearModeRoutesBySize) {
  const GrayImage src640 = test::randomImage<GrayPixel>(640, 480, 1);
  const GrayImage src641 = test::randomImage<GrayPixel>(641, 481, 2);
  enum Routine { Half, TwoThirds, ThreeQuarters, Bilinear };
  struct Case {
    const GrayImage* src;
    ImageSize size;
    Routine routine;
  };
  // Sizes must match the truncated integer formulas exactly. 640 * 66 / 100 is 422, so 422x316
  // takes the two-thirds routine, while 426x320, closer to a true two thirds, falls through to
  // bilinear.
  const std::vector<Case> cases = {
      {&src640, {320, 240}, Half},          {&src641, {320, 240}, Half},
      {&src640, {422, 316}, TwoThirds},     {&src640, {426, 320}, Bilinear},
      {&src640, {480, 360}, ThreeQuarters}, {&src640, {100, 100}, Bilinear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.size.width << "x" << c.size.height);
    GrayImage routed(c.size), direct(c.size), bilinear(c.size);
    resize(*c.src, routed);
    ASSERT_TRUE(resizeBilinear(*c.src, bilinear));
    switch (c.routine) {
      case Half:
        ASSERT_TRUE(resizeHalf(*c.src, direct));
        break;
      case TwoThirds:
        ASSERT_TRUE(resizeTwoThirds(*c.src, direct));
        break;
      case ThreeQuarters:
        ASSERT_TRUE(resizeThreeQuarters(*c.src, direct));
        break;
      case Bilinear:
        direct = bilinear.clone();
        break;
    }
    expectSamePixels(routed, direct);
    // Guards against a comparison that would pass whichever routine ran. Bilinear at half size
    // steps by 2.0 and just picks every second pixel, which differs from an average on random
    // data. Three quarters is expected to be equal because that routine forwards to bilinear.
    const bool sameAsBilinear = *routed.buffer() == *bilinear.buffer();
    EXPECT_EQ(sameAsBilinear, c.routine == Bilinear || c.routine == ThreeQuarters);
  }
}

TEST(Resize, BilinearIsCornerAlignedAndStaysInside) {
  // 640 -> 480 columns: column 479 samples 638.67, between 638 (0) and 639 (240).
  GrayImage src(ImageSize{640, 2});
  src(639, 0)[0] = src(639, 1)[0] = 240;
  src(0, 0)[0] = src(0, 1)[0] = 50;
  GrayImage dst(ImageSize{480, 2});
  ASSERT_TRUE(resizeBilinear(src, dst));
  // Destination 0 samples source 0 exactly, with no half-pixel offset. Column 478 lands at 637.33,
  // between two zero columns, so the bright last column must not leak into it.
  EXPECT_EQ(dst(0, 0)[0], 50);
  EXPECT_EQ(dst(478, 0)[0], 0);
  EXPECT_NEAR(dst(479, 0)[0], 160, 1);

  // Enlarging reaches the last column and row, which are held there.
  const GrayImage view = test::paddedView<GrayPixel>(5, 3, 2, 9);
  GrayImage big(ImageSize{10, 6});
  ASSERT_TRUE(resizeBilinear(view, big));
  // The step is 5 / 10 = 0.5, so column 9 lands at 4.5 and row 5 at 2.5. Their second samples are
  // held at the last column and row, which makes the blend equal to the corner pixel. Column 8 and
  // row 4 land on it exactly.
  EXPECT_EQ(big(9, 5)[0], view(4, 2)[0]);
  EXPECT_EQ(big(0, 0)[0], view(0, 0)[0]);
  EXPECT_EQ(big(8, 4)[0], view(4, 2)[0]);

  // Flat images stay flat, the largest values included (the 16-bit sums
  // have no room to spare).
  for (const ImageSize size : {ImageSize{7, 5}, ImageSize{41, 23}, ImageSize{2, 2}}) {
    RGBImage flat(ImageSize{33, 17});
    for (auto& p : *flat.buffer()) p = RGBPixel{{7, 255, 0}};
    RGBImage scaled(size);
    resize(flat, scaled);
    for (const auto& p : *scaled.buffer()) ASSERT_EQ(p, (RGBPixel{{7, 255, 0}}));
  }
}

TEST(Resize, Nearest) {
  GrayImage src(ImageSize{4, 1});
  for (int i = 0; i < 4; ++i) src.data()[i][0] = static_cast<unsigned char>(10 * (i + 1));
  GrayImage up(ImageSize{8, 1});
  // Positions advance by 0.5 and are floored, not rounded: 0, 0.5, 1, 1.5 read sources 0, 0, 1, 1,
  // so each value appears twice.
  resize(src, up, ResizeMode::Nearest);
  const std::vector<int> upExpected = {10, 10, 20, 20, 30, 30, 40, 40};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(up.data()[i][0], upExpected[i]);
  GrayImage down(ImageSize{2, 1});
  // Mode number 0 must select nearest: the step of 2 picks sources 0 and 2, giving 10 and 30 with
  // no averaging of neighbours.
  resize(src, down, toResizeMode(0));
  EXPECT_EQ(down.data()[0][0], 10);
  EXPECT_EQ(down.data()[1][0], 30);
}

TEST(Resize, ColourChannelsFollowTheGreyRules) {
  const RGBImage rgb = test::randomImage<RGBPixel>(67, 31, 4);
  auto plane = [](const RGBImage& image, int c) {
    GrayImage g(image.size());
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x) g(x, y)[0] = image(x, y)[c];
    return g;
  };
  // For 67x31 these take, in order, the half, two-thirds, three-quarters and bilinear routes; the
  // last shrinks across while enlarging down.
  const std::vector<ImageSize> sizes = {{33, 15}, {44, 20}, {50, 23}, {20, 40}};
  for (const ImageSize& size : sizes) {
    RGBImage out(size);
    resize(rgb, out);
    for (int c = 0; c < 3; ++c) {
      GrayImage expected(size);
      resize(plane(rgb, c), expected);
      expectSamePixels(plane(out, c), expected);
    }
  }
}

TEST(Resize, EmptyImagesAreLeftAlone) {
  const GrayImage src = test::randomImage<GrayPixel>(8, 8, 3);
  GrayImage none;
  resize(src, none);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(none.buffer(), nullptr);
  EXPECT_FALSE(resizeHalf(src, none));
  EXPECT_FALSE(resizeTwoThirds(src, none));
  EXPECT_FALSE(resizeThreeQuarters(src, none));
  EXPECT_FALSE(resizeBilinear(src, none));
  GrayImage dst(ImageSize{4, 4});
  dst.data()[0][0] = 3;
  EXPECT_FALSE(resizeHalf(GrayImage(), dst));
  // An image with zero width but a height must be turned away as well, before the step is computed
  // or a row is read.
  resize(GrayImage(ImageSize{0, 8}), dst, ResizeMode::Nearest);
  EXPECT_EQ(dst.data()[0][0], 3);
}

TEST(BuildImagePyramid, LevelSizes) {
  const GrayImage src(ImageSize{640, 480});
  struct Case {
    int levels;
    double factor;
    bool ok;
    std::vector<ImageSize> sizes;
  };
  // Each size is truncated from the level before it, not from the source: 448 * 0.7 = 313.6 gives
  // 313, then 313 * 0.7 gives 219. Eight halvings stop after 10x7, because 7 * 0.5 = 3.5 is under
  // the limit of 5; the call returns false but keeps the seven levels made.
  const std::vector<Case> cases = {
      {4, 0.5, true, {{640, 480}, {320, 240}, {160, 120}, {80, 60}}},
      {8, 0.5, false, {{640, 480}, {320, 240}, {160, 120}, {80, 60}, {40, 30}, {20, 15}, {10, 7}}},
      {4, 0.7, true, {{640, 480}, {448, 336}, {313, 235}, {219, 164}}},
      {3, 0.66, true, {{640, 480}, {422, 316}, {278, 208}}},
      {1, 0.5, true, {{640, 480}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.levels << " levels, factor " << c.factor);
    std::vector<GrayImage> levels;
    EXPECT_EQ(BuildImagePyramid(src, levels, static_cast<std::uint8_t>(c.levels), c.factor), c.ok);
    ASSERT_EQ(levels.size(), c.sizes.size());
    for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_EQ(levels[i].size(), c.sizes[i]) << i;
    // Level 0 shares the source's pixels instead of copying them, so later writes to the source
    // would show in the pyramid.
    EXPECT_EQ(levels[0].buffer(), src.buffer());
  }
  std::vector<GrayImage> none;
  EXPECT_FALSE(BuildImagePyramid(GrayImage(), none, 4, 0.5));
  EXPECT_FALSE(BuildImagePyramid(GrayImage(), none, 2, 1000.0));
  EXPECT_TRUE(none.empty());
  // Factors of 1 or more would grow the levels until the memory runs out.
  for (double factor : {0.0, -0.5, std::nan(""), 1.0, 1.5, 300.0}) {
    // The source is pushed before the factor is looked at, so a refused factor still leaves one
    // level. NaN is refused too, as it fails both comparisons of the range test.
    std::vector<GrayImage> one;
    EXPECT_FALSE(BuildImagePyramid(src, one, 3, factor)) << factor;
    EXPECT_EQ(one.size(), 1u);
  }
}

TEST(BuildImagePyramid, LevelsAreReductionsOfThePreviousLevel) {
  const GrayImage src = test::randomImage<GrayPixel>(200, 150, 8);
  // From 200x150 the three factors lead to the half, two-thirds and three-quarters routes at both
  // steps. The expected image is made from the previous level, so a level reduced straight from
  // the source would fail.
  for (double factor : {0.5, 0.66, 0.75}) {
    std::vector<GrayImage> levels;
    ASSERT_TRUE(BuildImagePyramid(src, levels, 3, factor));
    for (std::size_t i = 1; i < levels.size(); ++i) {
      GrayImage expected(levels[i].size());
      resize(levels[i - 1], expected);
      expectSamePixels(levels[i], expected);
    }
  }
}

TEST(BuildImagePyramid, SmoothedPyramidStartsFromTheBlurredSource) {
  const GrayImage src = test::randomImage<GrayPixel>(64, 48, 12);
  const auto pyramid = makeImagePyramid(src, 3, 0.5, true);
  ASSERT_EQ(pyramid->getImages().size(), 3u);
  GrayImage blurred(src.size());
  // The pyramid blurs through work buffers of its own while this call passes none; the pixels must
  // agree either way.
  gaussianBlurFilter(src, blurred, 5, false, nullptr, false, 1.0);
  expectSamePixels(pyramid->getImage(0), blurred);
  // The smoothing's intermediate image is not kept with the pyramid.
  EXPECT_TRUE(pyramid->mFilterBufferDouble.empty());
  EXPECT_TRUE(pyramid->mFilterBufferInt.empty());
}

}  // namespace
}  // namespace ZEBVision
