/*
 * Checks the edge search from its small helpers up to the full walk, on synthetic images whose
 * edges lie at known columns. Simple cameras and poses make model coordinates readable as pixels,
 * so the expected values can be worked out by hand. The helper tests come first, then the list of
 * active edges, then the projection of an edge and its normal. The search tests share SearchScene,
 * which holds one vertical edge and passes it through the real search; a test that needs more
 * samples or another scalar type calls the search directly.
 */
#include "ZEBVision/Tracking/EdgeSearch.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <numbers>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

namespace ZEBVision {
namespace {

using Vec3 = Eigen::Vector3f;
using CameraF = Camera<RadTanModel<5, float>, float>;

// Fills the image from a function of column and row. The result is cast to eight bits, so the
// function has to stay within 0 to 255.
GrayImage makeImage(std::int32_t width, std::int32_t height,
                    const std::function<int(std::int32_t, std::int32_t)>& grey) {
  GrayImage image(width, height);
  for (std::int32_t y = 0; y < height; ++y)
    for (std::int32_t x = 0; x < width; ++x) image(x, y)[0] = static_cast<std::uint8_t>(grey(x, y));
  return image;
}

TEST(SobelGradient, ZeroOnTheBorderAndQuarterScaledInside) {
  const GrayImage step =
      makeImage(8, 6, [](std::int32_t x, std::int32_t) { return x >= 4 ? 255 : 0; });
  // One position on each of the four borders: left, right, top and bottom.
  for (const auto& [x, y] : std::vector<std::pair<int, int>>{{0, 3}, {7, 3}, {3, 0}, {3, 5}})
    EXPECT_EQ(sobelGradient(step, x, y), Eigen::Vector2i::Zero()) << x << "," << y;
  // The step lies between columns 3 and 4: both see the full kernel.
  EXPECT_EQ(sobelGradient(step, 3, 2), Eigen::Vector2i(255, 0));
  // Column 4 compares column 3 (0) with column 5 (255): 4 * 255 = 1020, shifted right by 2 gives
  // 255.
  EXPECT_EQ(sobelGradient(step, 4, 2), Eigen::Vector2i(255, 0));
  // Columns 4 and 6 are both 255, so the difference vanishes although the step is close.
  EXPECT_EQ(sobelGradient(step, 5, 2), Eigen::Vector2i::Zero());
  // A falling step gives a negative gradient (arithmetic shift of -1020).
  const GrayImage down =
      makeImage(8, 6, [](std::int32_t, std::int32_t y) { return y >= 3 ? 0 : 255; });
  // Row 3 compares row 4 (0) with row 2 (255).
  EXPECT_EQ(sobelGradient(down, 3, 3), Eigen::Vector2i(0, -255));
}

TEST(BoundingBox2D, MinimumCornerAndExtent) {
  // All coordinates are negative, so a maximum that started at 0 would show. The extent is -1 -
  // (-5) = 4 by -2 - (-7) = 5.
  EXPECT_EQ(boundingBox2D({{-5.0f, -2.0f}, {-1.0f, -7.0f}}),
            Eigen::Vector4f(-5.0f, -7.0f, 4.0f, 5.0f));
  const Eigen::Vector4f empty = boundingBox2D({});
  EXPECT_TRUE(std::isinf(empty[2]) && std::isinf(empty[3]));
}

TEST(ProjectionMatrix, IsKTimesRotationAndTranslation) {
  const Eigen::Matrix3f K = (Eigen::Matrix3f() << 500, 0, 320, 0, 400, 240, 0, 0, 1).finished();
  // A turn about a skew axis together with a shift makes a transposed rotation or a swapped order
  // visible.
  const SE3<float> pose(Eigen::Quaternionf(Eigen::AngleAxisf(0.4f, Vec3(1, 2, 3).normalized())),
                        Vec3(0.1f, -0.2f, 2.0f));
  const Vec3 p(0.3f, 0.2f, -0.1f);
  const Vec3 expected = K * (pose.rotationMatrix() * p + pose.translation);
  // Compared before the division by depth, so the third component is checked as well.
  EXPECT_TRUE((projectionMatrix(K, pose) * p.homogeneous()).isApprox(expected, 1e-6f));
}

TEST(SuppressCandidates, KeepsLocalMaximaInListOrder) {
  struct Case {
    std::vector<std::int32_t> strengths;
    std::int32_t radius;
    std::vector<std::int32_t> kept;
  };
  // In the second case the 50 clears indices 0, 2 and 3 by distance, and the 5 because its
  // neighbour 30 is stronger. In the last one, index 3 is two positions from index 1 and stronger
  // than the 1 between them, so it survives radius 1.
  const Case cases[] = {
      {{10, 50, 20, 30, 5}, 0, {1, 3}},
      {{10, 50, 20, 30, 5}, 2, {1}},
      {{40, 40}, 0, {0, 1}},  // a neighbour must be strictly stronger
      {{40, 40}, 1, {0}},     // ties: the lower index wins
      {{7}, 2, {0}},
      {{1, 9, 1, 9, 1}, 1, {1, 3}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(suppressCandidates(c.strengths, c.radius), c.kept) << "radius " << c.radius;
}

// Edge pairs for the active-edge tests, seen from the identity pose pushed
// 1 unit along +z: a pair with one normal towards the camera and one away
// is on the silhouette, one with both towards it is not.
EdgeModel::SampledFacePair facePair(const Vec3& normalA, const Vec3& normalB, int samples,
                                    float x) {
  EdgeModel::SampledFacePair pair;
  pair.normalA = normalA;
  pair.normalB = normalB;
  pair.edge.pointA = Vec3(x, 0.1f, 0.0f);
  pair.edge.pointB = Vec3(x, 0.5f, 0.0f);
  // Each pair is given its own x, so a sample point tells which edge it came from. A count of 0
  // leaves the edge without points.
  for (int k = 0; k < samples; ++k)
    pair.samplePoints.emplace_back(x, 0.2f + 0.05f * float(k), 0.0f);
  return pair;
}

// Pairs 1, 3 and 4 have silhouette normals, pairs 0 and 2 do not. The sample counts 2, 3, 2, 0 and
// 1 make a point list that is off by one edge stand out.
EdgeModel activeEdgeModel(std::int32_t sharp, std::int32_t considered) {
  const Vec3 towards(0, 0, -1), away(0, 0, 1);
  EdgeModel model;
  model.facePairs = {facePair(towards, towards, 2, 0.0f), facePair(towards, away, 3, 0.1f),
                     facePair(towards, towards, 2, 0.2f), facePair(away, towards, 0, 0.3f),
                     facePair(towards, away, 1, 0.4f)};
  model.numSharpEdges = sharp;
  model.numConsideredEdges = considered;
  return model;
}

TEST(ComputeActiveEdges, SharpEdgesThenSilhouetteInEdgeOrder) {
  const SE3<float> pose(Eigen::Quaternionf::Identity(), Vec3(0, 0, 1));
  struct Case {
    std::int32_t sharp, considered;
    std::vector<std::int32_t> edges;
  };
  // Edge 3 has no sample points; edge 4 is beyond the considered count.
  const Case cases[] = {{1, 4, {0, 1, 3}}, {0, 4, {1, 3}}, {1, 1, {0}}, {2, 5, {0, 1, 3, 4}}};
  // In the last case edge 1 is sharp and has silhouette normals too, and is still expected just
  // once.
  for (const Case& c : cases) {
    const EdgeModel model = activeEdgeModel(c.sharp, c.considered);
    const std::vector<std::int32_t> sharp = sharpEdgeIndices(model);
    const std::vector<Vec3> sharpPoints = sharpSamplePointsOf(model);
    std::vector<std::int32_t> edges;
    std::vector<Vec3> points;
    computeActiveEdges(model, sharp, sharpPoints, pose, edges, points);
    EXPECT_EQ(edges, c.edges);
    // Order contract: the points are the listed edges' points in turn.
    std::vector<Vec3> expected;
    for (const std::int32_t e : edges)
      for (const Vec3& p : model.facePairs[std::size_t(e)].samplePoints) expected.push_back(p);
    EXPECT_EQ(points, expected);
    // Sharp points come first whatever the pose adds, so they form a fixed prefix of the list.
    EXPECT_TRUE(std::equal(sharpPoints.begin(), sharpPoints.end(), points.begin()));
    // The same pose twice gives the same lists.
    std::vector<std::int32_t> edges2;
    std::vector<Vec3> points2;
    computeActiveEdges(model, sharp, sharpPoints, pose, edges2, points2);
    EXPECT_EQ(edges2, edges);
    EXPECT_EQ(points2, points);
  }
}

TEST(ProjectPoints, NormalTurnsTheEdgeDirectionByAQuarter) {
  // At depth 5 the edge runs from pixel (320, 240) to (420, 240), so its image direction is +x and
  // the quarter turn gives (0, 1).
  const CameraIntrinsics camera = CameraIntrinsics::fromPinhole(640, 480, 500, 400, 320, 240);
  const SE3<float> pose(Eigen::Quaternionf::Identity(), Vec3(0, 0, 5));
  EdgeModel::SampledFacePair pair;
  pair.edge.pointA = Vec3(0, 0, 0);
  pair.edge.pointB = Vec3(1, 0, 0);
  const ProjectedSamples forward = projectPoints(pair, pose, camera);
  // The pair has no sample points; the normal comes from the two ends of the edge alone.
  EXPECT_TRUE(forward.points.empty());
  EXPECT_FLOAT_EQ(forward.angle, std::numbers::pi_v<float> / 2);
  EXPECT_NEAR(forward.normal.x(), 0.0f, 1e-6f);
  EXPECT_FLOAT_EQ(forward.normal.y(), 1.0f);
  std::swap(pair.edge.pointA, pair.edge.pointB);
  const ProjectedSamples backward = projectPoints(pair, pose, camera);
  // Swapped ends point along -x, an angle of pi, and the quarter turn brings it to 3 pi / 2.
  EXPECT_FLOAT_EQ(backward.angle, 3.0f * std::numbers::pi_v<float> / 2);
  EXPECT_FLOAT_EQ(backward.normal.y(), -1.0f);
  pair.edge.pointB = pair.edge.pointA;
  const ProjectedSamples degenerate = projectPoints(pair, pose, camera);
  // Ends that coincide still give a finite unit normal. The tiny x is the float cosine of pi / 2,
  // which is not exactly 0 because pi / 2 is rounded.
  EXPECT_EQ(degenerate.normal, Eigen::Vector2f(-4.371139e-08f, 1.0f));
}

// The search sees one vertical model edge at image column `column` (rows
// 10 to 50) through a camera with fx = fy = 100 and the principal point at
// the origin, so that model (x, y, 0) lands on pixel (100 x, 100 y).
// `towardsPlusX` sets the edge's image normal to (1, 0), else (-1, 0).
struct SearchScene {
  CameraF camera;
  EdgeModel model;
  EdgeSearchSettings settings;
  // Puts the model plane at depth 1, so dividing by depth changes nothing and x = 0.5 lands on
  // column 50.
  SE3<float> pose{Eigen::Quaternionf::Identity(), Vec3(0, 0, 1)};

  SearchScene(std::int32_t width, std::int32_t height, float column, float row, bool towardsPlusX)
      : camera(width, height, 100, 100, 0, 0, 0, 0, 0, 0, 0) {
    EdgeModel::SampledFacePair pair;
    pair.edge.pointA = Vec3(column / 100, 0.1f, 0);
    pair.edge.pointB = Vec3(column / 100, 0.5f, 0);
    // From pointA to pointB the edge runs down the image, direction (0, 1), and a quarter turn of
    // that is (-1, 0). Swapping the ends flips the normal and with it the direction of the walk.
    if (towardsPlusX) std::swap(pair.edge.pointA, pair.edge.pointB);
    pair.samplePoints = {Vec3(column / 100, row / 100, 0)};
    model.facePairs = {pair};
    model.numSharpEdges = 1;
    model.numConsideredEdges = 1;
  }

  std::vector<EdgeCorrespondence<float>> search(const GrayImage& image, std::int32_t range) const {
    std::vector<EdgeCorrespondence<float>> out;
    // One active edge and one flag for its one sample. Tests that add samples call the search
    // themselves with as many flags.
    searchEdgeCorrespondences<float>(image, camera, model, settings, {0}, {true}, pose, out, range);
    return out;
  }
};

// Pixels of the candidates of the only correspondence; empty when none.
std::vector<Eigen::Vector2f> candidatePixels(const std::vector<EdgeCorrespondence<float>>& found) {
  std::vector<Eigen::Vector2f> pixels;
  if (found.empty()) return pixels;
  EXPECT_EQ(found.size(), 1u);
  for (const EdgeCandidate<float>& c : found[0].candidates) {
    EXPECT_EQ(c.weight, 1.0f);
    // Holds only for a camera without distortion: with focal length 100 and the principal point at
    // 0, the undistorted position is the pixel divided by 100.
    EXPECT_TRUE(c.position.isApprox(c.pixel / 100.0f, 1e-6f));
    pixels.push_back(c.pixel);
  }
  return pixels;
}

TEST(SearchEdgeCorrespondences, WalkPositionsAndThresholds) {
  using Pixels = std::vector<Eigen::Vector2f>;
  // Builds an image that is 0 left of column first and value from there on, which puts the grey
  // step exactly at first.
  auto columnsFrom = [](std::int32_t first, int value) {
    return [=](std::int32_t x, std::int32_t) { return x >= first ? value : 0; };
  };
  struct Case {
    const char* name;
    std::int32_t width;
    float column;
    bool towardsPlusX;
    std::function<int(std::int32_t, std::int32_t)> grey;
    std::int32_t range;
    std::int32_t minStep;
    double alignment;
    Pixels expected;
  };
  // A position is compared with the one before it, so a step at column 50 is found at 50 and not
  // at 51, where both pixels are 200. Five steps from 50 reach column 55 but not 56. A step of 7
  // squares to 49, between the bounds 48 and 50. Gradients straight along the normal have
  // alignment 1, which does not exceed 1.0.
  const Case cases[] = {
      {"range 0 tests the point against the pixel before",
       100,
       50,
       true,
       columnsFrom(50, 200),
       0,
       50,
       0.96,
       {{50, 30}}},
      {"range 1 is range 0", 100, 50, true, columnsFrom(50, 200), 1, 50, 0.96, {{50, 30}}},
      {"range 0 one pixel past the step", 100, 51, true, columnsFrom(50, 200), 0, 50, 0.96, {}},
      {"range 10 reaches 5 steps", 100, 50, true, columnsFrom(55, 200), 10, 50, 0.96, {{55, 30}}},
      {"range 10 stops after 5 steps", 100, 50, true, columnsFrom(56, 200), 10, 50, 0.96, {}},
      {"negative range searches like 0",
       100,
       50,
       true,
       columnsFrom(50, 200),
       -4,
       50,
       0.96,
       {{50, 30}}},
      {"step of 7 below 50", 100, 50, true, columnsFrom(50, 7), 4, 50, 0.96, {}},
      {"step of 7 above 48", 100, 50, true, columnsFrom(50, 7), 4, 48, 0.96, {{50, 30}}},
      {"alignment must exceed the bound", 100, 50, true, columnsFrom(50, 200), 4, 50, 1.0, {}},
      // Entering across the last column: the walk starts at 101, enters at
      // 98 (with 99 before it) and tests 98 down to 91.
      {"entry across the last column",
       100,
       96,
       false,
       [](std::int32_t x, std::int32_t) { return x == 99 || x <= 90 ? 200 : 0; },
       10,
       50,
       0.96,
       {{98, 30}}},
      // Entering across the first column lands on column 0: nothing is read.
      {"entry across the first column", 100, 3, true, columnsFrom(5, 200), 10, 50, 0.96, {}},
      {"two edges in walk order",
       100,
       50,
       true,
       [](std::int32_t x, std::int32_t) { return x >= 48 && x < 52 ? 200 : 0; },
       10,
       50,
       0.5,
       {{48, 30}, {52, 30}}},
  };
  for (const Case& c : cases) {
    SearchScene scene(c.width, 60, c.column, 30, c.towardsPlusX);
    scene.settings.minSquaredIntensityStep = c.minStep;
    scene.settings.minGradientAlignment = c.alignment;
    // The last case needs radius 0: its two hits are neighbours in the candidate list with equal
    // strength, and the default radius of 2 would keep only the first.
    scene.settings.suppressionRadius = 0;
    const GrayImage image = makeImage(c.width, 60, c.grey);
    EXPECT_EQ(candidatePixels(scene.search(image, c.range)), c.expected) << c.name;
  }
}

TEST(SearchEdgeCorrespondences, CorrespondenceCarriesPointNormalAndUndistortedCandidates) {
  SearchScene scene(100, 60, 50, 30, true);
  // A first distortion coefficient of 0.1 makes undistorted positions differ from the pixel
  // divided by the focal length.
  scene.camera = CameraF(100, 60, 100, 100, 0, 0, 0.1f, 0, 0, 0, 0);
  const GrayImage image =
      makeImage(100, 60, [](std::int32_t x, std::int32_t) { return x >= 52 ? 200 : 0; });
  const auto found = scene.search(image, 10);
  ASSERT_EQ(found.size(), 1u);
  // Exact equality is right here: the point is handed over in model coordinates, not moved by the
  // pose.
  EXPECT_EQ(found[0].point, scene.model.facePairs[0].samplePoints[0]);
  EXPECT_NEAR(found[0].normal.x(), 1.0f, 1e-6f);
  ASSERT_EQ(found[0].candidates.size(), 1u);
  const EdgeCandidate<float>& c = found[0].candidates[0];
  EXPECT_EQ(c.pixel, Eigen::Vector2f(52, 30));
  EXPECT_TRUE(c.position.isApprox(scene.camera.undistort(52.0f, 30.0f), 1e-6f));
  // Makes sure the distortion is large enough to matter; otherwise the check before it would also
  // pass for a plain division.
  EXPECT_FALSE(c.position.isApprox(Eigen::Vector2f(0.52f, 0.30f), 1e-4f));
}

TEST(SearchEdgeCorrespondences, VisibilityBitsFollowTheActiveEdges) {
  // Two edges of two points each; only the second edge's second point is
  // visible, so only it may yield a correspondence.
  SearchScene scene(100, 60, 50, 30, true);
  // Copied before the first edge gets its second point; the copy then receives samples of its own
  // on rows 40 and 45.
  EdgeModel::SampledFacePair second = scene.model.facePairs[0];
  scene.model.facePairs[0].samplePoints.push_back(Vec3(0.5f, 0.35f, 0));
  second.samplePoints = {Vec3(0.5f, 0.4f, 0), Vec3(0.5f, 0.45f, 0)};
  scene.model.facePairs.push_back(second);
  const GrayImage image =
      makeImage(100, 60, [](std::int32_t x, std::int32_t) { return x >= 52 ? 200 : 0; });
  std::vector<EdgeCorrespondence<float>> found;
  // The first two flags belong to edge 0, the last two to edge 1. If the hidden edge 0 did not
  // move the flag position on, edge 1 would read false twice and nothing would be found.
  searchEdgeCorrespondences<float>(image, scene.camera, scene.model, scene.settings, {0, 1},
                                   {false, false, false, true}, scene.pose, found, 10);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].point, Vec3(0.5f, 0.45f, 0));
  EXPECT_EQ(found[0].candidates[0].pixel, Eigen::Vector2f(52, 45));
}

TEST(SearchEdgeCorrespondences, PointsOutsideTheImageAreReportedAndSkipped) {
  const GrayImage image =
      makeImage(100, 60, [](std::int32_t x, std::int32_t) { return x >= 2 ? 200 : 0; });
  struct Case {
    float column;
    bool warned;
  };
  // (int)(-0.5) is 0: still inside. Values that are not finite never convert.
  const Case cases[] = {{-0.5f, false},
                        {-1.2f, true},
                        {100.0f, true},
                        {std::numeric_limits<float>::infinity(), true},
                        {std::numeric_limits<float>::quiet_NaN(), true}};
  for (const Case& c : cases) {
    SearchScene scene(100, 60, 50, 10, true);
    // Only the sample is moved; the ends of the edge stay at column 50. The normal therefore
    // remains finite, and it is the test of the point itself that decides, even for infinity and
    // NaN.
    scene.model.facePairs[0].samplePoints[0].x() = c.column / 100;
    std::vector<EdgeCorrespondence<float>> found;
    const std::string text = zebtest::captureLog([&] { found = scene.search(image, 4); });
    EXPECT_EQ(text.find("is not visible in the image!") != std::string::npos, c.warned)
        << c.column << text;
    // From -0.5 with two steps each way, the last three positions round to columns 0, 1 and 2, so
    // the step is met at the very end of the walk.
    if (!c.warned) {
      EXPECT_EQ(found.size(), 1u) << "searched: the step at column 2";
    }
  }
  // Here the whole edge lies at column -1.2, and the wording is checked too: y is printed before
  // x.
  SearchScene scene(100, 60, -1.2f, 10, true);
  const std::string text = zebtest::captureLog([&] { scene.search(image, 4); });
  EXPECT_NE(text.find("Given point (y/x: 10/-1.2) is not visible in the image!"), std::string::npos)
      << text;
}

TEST(SearchEdgeCorrespondences, DoubleSearchFindsWhatFloatFinds) {
  // Fractional coordinates, so that float and double both have to round to the same pixels.
  SearchScene scene(120, 80, 60.3f, 40.6f, false);
  scene.model.facePairs[0].samplePoints.push_back(Vec3(0.603f, 0.2f, 0));
  // The integer division moves the edge one column to the left every 16 rows: it lies at column 59
  // on row 20 and at column 58 on row 41, the rows the two samples round to.
  const GrayImage image = makeImage(
      120, 80, [](std::int32_t x, std::int32_t y) { return x + y / 16 >= 60 ? 180 : 20; });
  std::vector<EdgeCorrespondence<float>> f;
  std::vector<EdgeCorrespondence<double>> d;
  searchEdgeCorrespondences<float>(image, scene.camera, scene.model, scene.settings, {0},
                                   {true, true}, scene.pose, f, 10);
  const Camera<RadTanModel<5, double>, double> cameraD(120, 80, 100, 100, 0, 0, 0, 0, 0, 0, 0);
  searchEdgeCorrespondences<double>(image, cameraD, scene.model, scene.settings, {0}, {true, true},
                                    scene.pose.cast<double>(), d, 10);
  // Requires both samples to be found first, since two empty results would agree as well.
  ASSERT_EQ(f.size(), 2u);
  ASSERT_EQ(d.size(), f.size());
  for (std::size_t i = 0; i < f.size(); ++i) {
    ASSERT_EQ(d[i].candidates.size(), f[i].candidates.size());
    // Pixels are whole numbers and can be compared exactly; the undistorted positions may differ
    // in their last digits and are left out.
    for (std::size_t j = 0; j < f[i].candidates.size(); ++j)
      EXPECT_EQ(d[i].candidates[j].pixel.cast<float>(), f[i].candidates[j].pixel);
  }
}

}  // namespace
}  // namespace ZEBVision
