#include "ZEBVision/Detection/Linemod/OrientationHysteresis.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <numbers>
#include <random>
#include <vector>

#include "ZEBVision/Detection/Linemod/ColorGradientPyramid.h"
#include "tests/support/GradientTwins.h"
#include "tests/support/LogCapture.h"

namespace ZEBVision::Linemod {
namespace {

GrayImage labelsFrom(int w, int h, const std::vector<int>& values) {
  GrayImage image(ImageSize{w, h});
  for (int i = 0; i < w * h; ++i) image.data()[i][0] = static_cast<unsigned char>(values[i]);
  return image;
}

// One pixel of phase and magnitude inside a 3 x 3 image (the centre).
int centreLabel(float phase, float magnitude) {
  FloatImage p(ImageSize{3, 3}), m(ImageSize{3, 3});
  p(1, 1)[0] = phase;
  m(1, 1)[0] = magnitude;
  GrayImage labels;
  quantizePhase(p, m, labels);
  return labels(1, 1)[0];
}

TEST(OrientationHysteresis, PhaseLabels) {
  const float pi = std::numbers::pi_v<float>;
  struct Case {
    float phase, magnitude;
    int label;
  };
  const Case cases[] = {
      {-pi, 1, 0},
      {0, 1, 0},
      {pi, 1, 0},
      {pi / 2, 1, 4},
      {-pi / 2, 1, 4},
      {pi / 8, 1, 1},
      {-pi / 8, 1, 7},
      {3 * pi / 4, 7, 6},
      {0.3f, 0, 8},
      {0.3f, -2, 8},
      {0.3f, std::numeric_limits<float>::quiet_NaN(), 8},
  };
  for (const Case& c : cases) EXPECT_EQ(centreLabel(c.phase, c.magnitude), c.label) << c.phase;
}

// Rows of 1..70 pixels cover every tail of the 32-pixel step; the border and
// weak pixels are in every row.
TEST(OrientationHysteresis, QuantisationEqualsScalarTwinOverEveryTailLength) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> phase(-3.1415927f, 3.1415927f);
  for (int w = 1; w <= 70; ++w)
    for (int h : {1, 2, 4}) {
      FloatImage p(ImageSize{w, h}), m(ImageSize{w, h});
      for (int i = 0; i < w * h; ++i) {
        p.data()[i][0] = phase(rng);
        m.data()[i][0] = i % 5 == 0 ? 0.0f : float(i);
      }
      GrayImage labels;
      quantizePhase(p, m, labels);
      const GrayImage twin = zebtest::labelTwin(p, m);
      for (int i = 0; i < w * h; ++i)
        ASSERT_EQ(labels.data()[i][0], twin.data()[i][0]) << w << "x" << h << " at " << i;
    }
}

TEST(OrientationHysteresis, NeighbourhoodVote) {
  struct Case {
    std::vector<int> window;  // row by row, centre at index 4
    int expected;
  };
  const Case cases[] = {
      {{3, 3, 5, 5, 3, 5, 8, 8, 8}, 8},    // the centre's label wins the 3:3 tie
      {{0, 0, 0, 2, 6, 2, 2, 6, 8}, 1},    // label 0 outvotes the centre, 2 only ties
      {{8, 8, 8, 8, 4, 8, 8, 4, 8}, 0},    // two votes are too few
      {{8, 8, 8, 8, 5, 8, 8, 8, 8}, 0},    // an isolated pixel
      {{7, 7, 1, 1, 8, 1, 7, 7, 1}, 0},    // no orientation in the centre
      {{6, 6, 6, 5, 4, 5, 6, 8, 8}, 64},   // neighbours outvote the centre
      {{2, 2, 3, 3, 3, 2, 8, 8, 8}, 8},    // 3:3 between 2 and 3: the centre's 3
      {{200, 9, 1, 1, 1, 8, 8, 8, 8}, 2},  // labels above 8 count as none
  };
  for (const Case& c : cases) {
    // The window sits inside a 5 x 5 image whose border is not voted on.
    std::vector<int> values(25, 8);
    for (int i = 0; i < 9; ++i) values[(1 + i / 3) * 5 + 1 + i % 3] = c.window[i];
    GrayImage out;
    voteOrientations(labelsFrom(5, 5, values), out);
    EXPECT_EQ(out(2, 2)[0], c.expected) << c.window[4];
  }
  // Random labels against the twin: only single bits, nothing on the border.
  std::mt19937 rng(2);
  // Few labels (odd widths), so that windows hold ties and majorities, or
  // all nine (even widths).
  const unsigned char choices[] = {0, 1, 2, 7, 8};
  std::uniform_int_distribution<int> pick(0, 4), any(0, 8);
  // Every width up to 70 covers each tail of the 32-pixel step.
  std::vector<ImageSize> sizes{ImageSize{2, 7}, ImageSize{7, 2}, ImageSize{137, 23}};
  for (int w = 3; w <= 70; ++w) sizes.push_back(ImageSize{w, 5});
  for (const ImageSize size : sizes) {
    GrayImage labels(size);
    for (int i = 0; i < size.width * size.height; ++i)
      labels.data()[i][0] =
          static_cast<unsigned char>(size.width % 2 ? choices[pick(rng)] : any(rng));
    GrayImage out;
    voteOrientations(labels, out);
    const GrayImage twin = zebtest::voteTwin(labels);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x) {
        const int v = out(x, y)[0];
        ASSERT_EQ(v, twin(x, y)[0]);
        EXPECT_TRUE(v == 0 || std::has_single_bit(unsigned(v)));
        if (x == 0 || y == 0 || x == size.width - 1 || y == size.height - 1) {
          EXPECT_EQ(v, 0);
        }
      }
  }
}

TEST(OrientationHysteresis, LabelsAndBits) {
  for (int label = 0; label < 8; ++label) {
    EXPECT_EQ(orientationBit(static_cast<std::uint8_t>(label)), 1 << label);
    EXPECT_EQ(quantizedOrientationLabel(static_cast<std::uint8_t>(1 << label)), label);
  }
  EXPECT_EQ(orientationBit(8), 0);
  for (int invalid : {0, 3, 255}) {
    std::uint8_t label = 0;
    const std::string text = zebtest::captureLog(
        [&] { label = quantizedOrientationLabel(static_cast<std::uint8_t>(invalid)); });
    EXPECT_EQ(label, 8);
    EXPECT_EQ(text, "[error][ZEBVision][Invalid value of quantized orientation bit]\n");
  }
}

TEST(OrientationHysteresis, ColourTable) {
  struct Case {
    int value;
    bool oneHot;
    RGBPixel color;
  };
  const Case cases[] = {
      {0, false, {{0, 0, 127}}},  {1, false, {{0, 18, 255}}}, {7, false, {{127, 0, 0}}},
      {8, false, {{0, 0, 0}}},    {9, false, {{127, 0, 0}}},  {1, true, {{0, 0, 127}}},
      {128, true, {{127, 0, 0}}}, {0, true, {{0, 0, 0}}},     {3, true, {{0, 0, 0}}},
  };
  for (const Case& c : cases) {
    GrayImage pixel(ImageSize{1, 1});
    pixel.data()[0][0] = static_cast<unsigned char>(c.value);
    RGBImage out;
    zebtest::captureLog([&] { out = colorizeOrientations(pixel, c.oneHot); });
    EXPECT_EQ(out.data()[0], c.color) << c.value << " " << c.oneHot;
  }
}

TEST(OrientationHysteresis, FilterOutputAndDebugView) {
  ColorGradientPyramid pyramid;
  // Too small for an interior: nothing survives.
  FloatImage m(ImageSize{2, 5}), p(ImageSize{2, 5});
  for (int i = 0; i < 10; ++i) m.data()[i][0] = 100.0f;
  pyramid.hysteresisGradient(m, p);
  ASSERT_EQ(pyramid.quantizedAngle.size(), (ImageSize{2, 5}));
  for (int i = 0; i < 10; ++i) EXPECT_EQ(pyramid.quantizedAngle.data()[i][0], 0);
  pyramid.hysteresisGradient(FloatImage(ImageSize{0, 3}), FloatImage(ImageSize{0, 3}));
  EXPECT_EQ(pyramid.quantizedAngle.size(), (ImageSize{0, 3}));

  // The debug view: three panels side by side, each titled in red.
  FloatImage magnitude(ImageSize{40, 20});
  for (int i = 0; i < 800; ++i) magnitude.data()[i][0] = 300.0f;
  GrayImage labels(ImageSize{40, 20}), angles(ImageSize{40, 20});
  const RGBImage view = hysteresisDebugView(magnitude, labels, angles);
  ASSERT_EQ(view.size(), (ImageSize{120, 20}));
  EXPECT_EQ(view(39, 19), (RGBPixel{{255, 255, 255}}));  // squared magnitudes above 255 are white
  EXPECT_EQ(view(79, 19), (RGBPixel{{0, 0, 127}}));      // label 0
  EXPECT_EQ(view(119, 19), (RGBPixel{{0, 0, 0}}));       // no orientation
  for (int panel = 0; panel < 3; ++panel) {
    bool red = false;
    for (int y = 4; y < 19; ++y)
      for (int x = 4; x < 12; ++x) red |= view(panel * 40 + x, y) == RGBPixel{{255, 0, 0}};
    EXPECT_TRUE(red) << panel;
  }
}

}  // namespace
}  // namespace ZEBVision::Linemod
