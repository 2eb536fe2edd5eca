/*
 * Checks the colour maps and the depth-to-distance conversion against exact expected values. The
 * map tests either call a map directly with x, or send grey levels through paint, which runs
 * applyColorMap on a one-row image and so also covers the scaling by 255 and the truncation to
 * bytes. Table maps share one parameterised test, while control-point maps, formula maps, unknown
 * codes and destination handling have their own. The depth check is a template run for float and
 * double, with a camera whose numbers keep the arithmetic exact. Tests share no state, so their
 * order does not matter.
 */
#include "ZEBVision/Image/ColorMap.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "ZEBVision/Image/ColorMapTables.h"

namespace ZEBVision {
namespace {

using Bytes = std::array<int, 3>;

// The channels widen to int, so a failed comparison prints them as numbers rather than as
// characters.
Bytes bytesOf(const RGBPixel& p) { return {p[0], p[1], p[2]}; }

// Paints a one-row image holding `greys` and returns the bytes.
std::vector<Bytes> paint(ColorMapType type, const std::vector<unsigned char>& greys) {
  // Pixel i of the single row carries greys[i], so the result lists colours in the order of the
  // input. The destination starts empty, which makes applyColorMap give it the width of the
  // source; the last loop relies on that.
  GrayImage src(static_cast<std::int32_t>(greys.size()), 1);
  for (std::size_t i = 0; i < greys.size(); ++i) src(std::int32_t(i), 0)[0] = greys[i];
  RGBImage dst;
  applyColorMap(src, dst, type);
  std::vector<Bytes> out;
  for (std::int32_t i = 0; i < dst.width(); ++i) out.push_back(bytesOf(dst(i, 0)));
  return out;
}

// One table-backed map with the data needed to test it. The map, table and type must name the same
// colour map, because the test compares results of all three with one another.
struct TableMapCase {
  const char* name;
  Color (*map)(double);
  // Points at rows of three doubles. The row count of 256 is lost in this type, so reading row 255
  // relies on the tables' declared size.
  const double (*table)[3];
  ColorMapType type;
  Bytes grey0, grey128, grey255;
};

class TableMapTest : public ::testing::TestWithParam<TableMapCase> {};

TEST_P(TableMapTest, EndsClampAndMiddleInterpolates) {
  const TableMapCase& c = GetParam();
  const Color first(c.table[0][0], c.table[0][1], c.table[0][2]);
  const Color last(c.table[255][0], c.table[255][1], c.table[255][2]);
  EXPECT_EQ(c.map(0.0), first);
  EXPECT_EQ(c.map(-0.25), first);
  EXPECT_EQ(c.map(1.0), last);
  EXPECT_EQ(c.map(7.0), last);
  EXPECT_EQ(c.map(std::numeric_limits<double>::quiet_NaN()), last);
  // s = 127.5: the plain mean of the two neighbouring entries.
  const Color mid = c.map(0.5);
  // x = 0.5 falls at 0.5 * 255 = 127.5, halfway between entries 127 and 128. Both weights are
  // exactly 0.5, so the comparison can demand equality without a tolerance.
  for (int k = 0; k < 3; ++k) EXPECT_EQ(mid[k], 0.5 * c.table[127][k] + 0.5 * c.table[128][k]);

  // Grey v is painted at x = v / 255, which lands on table entry v, so these three bytes reflect
  // entries 0, 128 and 255. They also pin truncation: Parula starts with blue 0.5292, and 255 *
  // 0.5292 = 134.9 must become 134, not 135.
  const std::vector<Bytes> bytes = paint(c.type, {0, 128, 255});
  EXPECT_EQ(bytes[0], c.grey0);
  EXPECT_EQ(bytes[1], c.grey128);
  EXPECT_EQ(bytes[2], c.grey255);
}

// The lambda at the end turns the name field into the test's suffix. GoogleTest needs these
// suffixes to be unique and made of letters, digits or underscores, so a new case must keep to
// that.
INSTANTIATE_TEST_SUITE_P(Tables, TableMapTest,
                         ::testing::Values(TableMapCase{"Parula",
                                                        colorMapParula,
                                                        detail::kParulaTable,
                                                        ColorMapType::Parula,
                                                        {53, 42, 134},
                                                        {51, 184, 160},
                                                        {248, 250, 13}},
                                           TableMapCase{"Turbo",
                                                        colorMapTurbo,
                                                        detail::kTurboTable,
                                                        ColorMapType::Turbo,
                                                        {48, 18, 59},
                                                        {164, 252, 59},
                                                        {122, 4, 2}},
                                           TableMapCase{"Magma",
                                                        colorMapMagma,
                                                        detail::kMagmaTable,
                                                        ColorMapType::Magma,
                                                        {0, 0, 3},
                                                        {182, 54, 121},
                                                        {251, 252, 191}},
                                           TableMapCase{"Inferno",
                                                        colorMapInferno,
                                                        detail::kInfernoTable,
                                                        ColorMapType::Inferno,
                                                        {0, 0, 3},
                                                        {187, 55, 84},
                                                        {252, 254, 164}},
                                           TableMapCase{"Plasma",
                                                        colorMapPlasma,
                                                        detail::kPlasmaTable,
                                                        ColorMapType::Plasma,
                                                        {12, 7, 134},
                                                        {203, 71, 119},
                                                        {239, 248, 33}},
                                           TableMapCase{"Viridis",
                                                        colorMapViridis,
                                                        detail::kViridisTable,
                                                        ColorMapType::Viridis,
                                                        {68, 1, 84},
                                                        {32, 144, 140},
                                                        {253, 231, 36}},
                                           TableMapCase{"Cividis",
                                                        colorMapCividis,
                                                        detail::kCividisTable,
                                                        ColorMapType::Cividis,
                                                        {0, 32, 76},
                                                        {124, 123, 120},
                                                        {255, 233, 69}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Literal copies are needed here because the parameterised test takes its expected colours from
// the same tables the maps read, and its byte checks would miss small changes in a row.
TEST(ColorMapTest, PublishedEndEntries) {
  // The first and last rows as published, guarding the generated tables.
  struct Ends {
    const double (*table)[3];
    Color first, last;
  };
  const Ends cases[] = {
      {detail::kParulaTable, {0.2081, 0.1663, 0.5292}, {0.9763, 0.9831, 0.0538}},
      {detail::kTurboTable, {0.18995, 0.07176, 0.23217}, {0.4796, 0.01583, 0.01055}},
      {detail::kMagmaTable, {0.001462, 0.000466, 0.013866}, {0.987053, 0.991438, 0.749504}},
      {detail::kInfernoTable, {0.001462, 0.000466, 0.013866}, {0.988362, 0.998364, 0.644924}},
      {detail::kPlasmaTable, {0.050383, 0.029803, 0.527975}, {0.940015, 0.975158, 0.131326}},
      {detail::kViridisTable, {0.267004, 0.004874, 0.329415}, {0.993248, 0.906157, 0.143936}},
      {detail::kCividisTable, {0.0, 0.1262, 0.3015}, {1.0, 0.9169, 0.2731}},
  };
  for (const Ends& e : cases) {
    EXPECT_EQ(Color(e.table[0][0], e.table[0][1], e.table[0][2]), e.first);
    EXPECT_EQ(Color(e.table[255][0], e.table[255][1], e.table[255][2]), e.last);
  }
  // The midpoint is a computed mean of rows 127 and 128, so it is compared with EXPECT_DOUBLE_EQ,
  // which allows a few units in the last place; the end rows above must match exactly.
  const Color turboMid = colorMapTurbo(0.5);
  EXPECT_DOUBLE_EQ(turboMid[0], 0.638425);
  EXPECT_DOUBLE_EQ(turboMid[1], 0.99097);
  EXPECT_DOUBLE_EQ(turboMid[2], 0.236465);
}

TEST(ColorMapTest, ControlPointMaps) {
  struct Case {
    ColorMapType type;
    std::vector<Bytes> expected;  // greys 0, 100, 128, 255
  };
  // Five colours leave four intervals, so grey v sits at 4 * v / 255. For Heat, grey 100 gives
  // 1.569: 0.569 of the way from the second colour to the third, with blue at 255 * 0.431 = 110.
  // Grey 128 gives 2.0078, where red would be 2 in exact arithmetic; rounding leaves it just
  // below, and truncation makes it 1. Reordering the interpolation arithmetic can therefore change
  // this byte.
  const Case cases[] = {
      {ColorMapType::Heat, {{0, 0, 255}, {0, 255, 110}, {1, 255, 0}, {255, 0, 0}}},
      {ColorMapType::Jet, {{0, 0, 127}, {17, 255, 237}, {129, 255, 125}, {127, 0, 0}}},
      {ColorMapType::GreenScale, {{237, 237, 237}, {155, 212, 123}, {122, 200, 110}, {24, 96, 38}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(paint(c.type, {0, 100, 128, 255}), c.expected) << int(c.type);

  const std::array<Color, 5> points = {Color(0, 0, 0), Color(1, 0, 0), Color(0, 1, 0),
                                       Color(0, 0, 1), Color(1, 1, 1)};
  EXPECT_EQ(colorMapFromControlPoints(points, -1.0), points[0]);
  EXPECT_EQ(colorMapFromControlPoints(points, 2.0), points[4]);
  // x = 0.25 is exactly the second control colour, the seam between two intervals. The next check,
  // x = 0.375, is 1.5 intervals along and gives the mean of the second and third colours.
  EXPECT_EQ(colorMapFromControlPoints(points, 0.25), points[1]);
  EXPECT_EQ(colorMapFromControlPoints(points, 0.375), Color(0.5, 0.5, 0));
  EXPECT_EQ(colorMapFromControlPoints(points, std::numeric_limits<double>::quiet_NaN()), points[4]);
}

TEST(ColorMapTest, HotAndGrayFormulas) {
  // Hot fills one channel after another. Red is v / 0.4, so 101 gives 252.5, truncated to 252, and
  // 102 reaches 255. Green then starts, with 150 giving (150 - 102) / 0.4 = 120 and 204 giving
  // 255. Blue covers the last fifth, with 230 giving (230 - 204) / 0.2 = 130.
  EXPECT_EQ(paint(ColorMapType::Hot, {0, 50, 101, 102, 150, 204, 230, 255}),
            (std::vector<Bytes>{{0, 0, 0},
                                {125, 0, 0},
                                {252, 0, 0},
                                {255, 0, 0},
                                {255, 120, 0},
                                {255, 255, 0},
                                {255, 255, 130},
                                {255, 255, 255}}));
  EXPECT_EQ(paint(ColorMapType::Gray, {0, 127, 255}),
            (std::vector<Bytes>{{255, 255, 255}, {128, 128, 128}, {0, 0, 0}}));
  // Outside the range both clamp to their ends instead of wrapping a byte.
  EXPECT_EQ(bytesOf(colorMapHot(-0.5)), (Bytes{0, 0, 0}));
  EXPECT_EQ(bytesOf(colorMapHot(1.5)), (Bytes{255, 255, 255}));
  EXPECT_EQ(bytesOf(colorMapGray(-0.5)), (Bytes{255, 255, 255}));
  EXPECT_EQ(bytesOf(colorMapGray(1.5)), (Bytes{0, 0, 0}));
}

TEST(ColorMapTest, CodesAboveGreenScalePaintViridis) {
  const std::vector<Bytes> viridis = paint(ColorMapType::Viridis, {0, 77, 255});
  // The enum has a fixed 32-bit underlying type, so casting codes without an enumerator is well
  // defined. Both 12, the first code past GreenScale, and a distant one must fall back.
  for (std::uint32_t code : {12u, 13u, 1000u})
    EXPECT_EQ(paint(static_cast<ColorMapType>(code), {0, 77, 255}), viridis) << code;
}

TEST(ColorMapTest, ApplyColorMapDestinations) {
  GrayImage parent(5, 4);
  for (std::int32_t y = 0; y < 4; ++y)
    for (std::int32_t x = 0; x < 5; ++x) parent(x, y)[0] = static_cast<unsigned char>(40 * y + x);
  // The view holds greys 41, 42, 43 and 81, 82, 83, while its rows lie five pixels apart in the
  // parent. A loop that took the source as compact would read 44 where 81 belongs.
  const GrayImage view = parent.subImage(1, 1, 3, 2);  // strided source

  RGBImage made;
  applyColorMap(view, made, ColorMapType::Gray);
  ASSERT_EQ(made.size(), (ImageSize{3, 2}));
  EXPECT_EQ(made.rowPixels(), 3);
  for (std::int32_t y = 0; y < 2; ++y)
    for (std::int32_t x = 0; x < 3; ++x)
      EXPECT_EQ(made(x, y), colorMapGray(view(x, y)[0] / 255.0)) << x << "," << y;

  // A destination with pixels is used as it stands, painted from its first pixel.
  RGBImage given(6, 1);
  // Six pixels are enough for the 3 by 2 source, so the shape stays 6 by 1 and the rows are
  // written one after the other. The second source row therefore starts at pixel 3.
  applyColorMap(view, given, ColorMapType::Gray);
  EXPECT_EQ(given(3, 0), made(0, 1));
  EXPECT_EQ(given.size(), (ImageSize{6, 1}));

  // Too small a destination is left alone rather than overrun.
  RGBImage small(2, 2);
  // Four pixels cannot hold six. The expected black is the content of the new image, so a partial
  // painting would show up too.
  applyColorMap(view, small, ColorMapType::Gray);
  for (std::int32_t y = 0; y < 2; ++y)
    for (std::int32_t x = 0; x < 2; ++x) EXPECT_EQ(small(x, y), (RGBPixel{{0, 0, 0}}));

  RGBImage fromEmpty;
  applyColorMap(GrayImage(), fromEmpty, ColorMapType::Jet);
  EXPECT_TRUE(fromEmpty.empty());
}

template <typename T>
void checkDepthToDistance() {
  using ImageT = Image<Pixel<T, 1>>;
  // The image is 8 by 6, with fx = 4, fy = 2, cx = 2, cy = 3 and zero for the rest. Focal lengths
  // that are powers of two have exact reciprocals, which is why the distances below can be
  // compared for equality in float as well as in double.
  Camera<RadTanModel<5, T>, T> camera(8, 6, T(4), T(2), T(2), T(3), T(0), T(0), T(0), T(0), T(0));
  ImageT depth(8, 6);
  depth(2, 3)[0] = T(5);  // principal point
  depth(6, 3)[0] = T(1);  // one focal length right
  depth(2, 5)[0] = T(2);  // one focal length down
  depth(7, 0)[0] = T(0);
  depth(0, 0)[0] = T(3);  // X = -1.5, Y = -4.5
  // Pixels not set above are not checked. At (6, 3), X = (6 - 2) * 1 / 4 = 1, giving sqrt(2); at
  // (2, 5), Y = (5 - 3) * 2 / 2 = 2, giving sqrt(8).
  const ImageT d = depthToDistance(depth, camera);
  ASSERT_EQ(d.width(), 8);
  ASSERT_EQ(d.height(), 6);
  EXPECT_EQ(d(2, 3)[0], T(5));
  EXPECT_EQ(d(6, 3)[0], std::sqrt(T(2)));
  EXPECT_EQ(d(2, 5)[0], T(2) * std::sqrt(T(2)));
  EXPECT_EQ(d(7, 0)[0], T(0));
  EXPECT_EQ(d(0, 0)[0], std::sqrt(T(9) + T(2.25) + T(20.25)));

  const ImageT view = depth.subImage(2, 3, 5, 1);  // strided: (0, 0) of the view is (2, 3)
  const ImageT dv = depthToDistance(view, camera);
  // The result is compact, five pixels per row, although the view keeps the parent's row step of
  // eight.
  EXPECT_EQ(dv.rowPixels(), 5);
  // The view's own coordinates count: X = -2 * 5 / 4, Y = -3 * 5 / 2.
  EXPECT_EQ(dv(0, 0)[0], std::sqrt((T(25) + T(6.25)) + T(56.25)));

  EXPECT_TRUE(depthToDistance(ImageT(), camera).empty());
}

TEST(DepthToDistanceTest, FloatAndDouble) {
  checkDepthToDistance<float>();
  checkDepthToDistance<double>();
}

}  // namespace
}  // namespace ZEBVision
