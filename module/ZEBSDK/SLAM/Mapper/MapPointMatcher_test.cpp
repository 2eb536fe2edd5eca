#include "ZEBSDK/SLAM/Mapper/MapPointMatcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/ImageTestHelpers.h"
#include "tests/support/TargetScene.h"

namespace ZEBSDK::SLAM {
namespace {

using ZEBVision::GrayImage;
using ZEBVision::SE3d;

std::unique_ptr<Patch8x8Matcher> makeMatcher(std::uint8_t radius = 5) {
  auto m = std::make_unique<Patch8x8Matcher>();
  m->setCamera(zebtest::sharedSceneCamera());
  m->setSearchRadius(radius);
  return m;
}

// Random bytes smoothed a little, so that bilinear samples stay textured.
GrayImage texture(int w, int h, unsigned seed) {
  return ZEBVision::boxFilter(ZEBVision::test::randomImage<ZEBVision::GrayPixel>(w, h, seed), 3);
}

GrayImage flatImage(int w, int h, std::uint8_t value) {
  GrayImage image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) image(x, y)[0] = value;
  return image;
}

Keyframe keyframeOf(std::int64_t id, const SE3d& pose, const GrayImage& image) {
  return Keyframe(TaggedId{id, 0}, pose, ZEBVision::makeImagePyramid(image, 4, 0.5));
}

bool isFailure(const MapPointMatch& m) {
  return m.mScore == 0.0 && m.mMapPointId.isNone() && m.mSourceKeyframeId.isNone() &&
         m.mTargetKeyframeId.isNone() && m.mDescriptors.empty() && m.mExtraDescriptors.empty();
}

TEST(MapPointMatcherSample, BilinearTable) {
  GrayImage image(4, 3);
  const int values[3][4] = {{10, 21, 30, 40}, {50, 60, 71, 80}, {90, 100, 110, 121}};
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) image(x, y)[0] = std::uint8_t(values[y][x]);
  struct Case {
    double x, y;
    int expected;  // -1: nothing
  };
  const Case cases[] = {
      {0.0, 0.0, 10},                           // integer positions give the pixel itself
      {2.0, 1.0, 71},          {0.5, 0.0, 15},  // (10 + 21) / 2 truncated
      {1.5, 1.0, 65},                           // (60 + 71) / 2 truncated
      {0.0, 0.5, 30},                           // vertical mean
      {0.25, 0.75, 42},                         // 42.56: weights 6144, 2048, 18432, 6144 (/ 32768)
      {2.999, 1.999, 120},                      // last cell that has a right and a lower neighbour
      {3.0, 0.0, -1},                           // x0 = width - 1
      {0.0, 2.0, -1},                           // y0 = height - 1
      {-0.5, 0.0, -1},                          // left of the image, though it truncates to 0
      {std::nan(""), 0.0, -1},
  };
  for (const Case& c : cases) {
    const auto v = sampleBilinear(image, Eigen::Vector2d(c.x, c.y));
    if (c.expected < 0) {
      EXPECT_FALSE(v.has_value()) << c.x << "," << c.y;
    } else {
      ASSERT_TRUE(v.has_value()) << c.x << "," << c.y;
      EXPECT_EQ(int(*v), c.expected) << c.x << "," << c.y;
    }
  }
  EXPECT_FALSE(sampleBilinear(GrayImage(), Eigen::Vector2d(0, 0)).has_value());
}

TEST(MapPointMatcherWarp, IdentityScaleAndGuards) {
  auto matcher = makeMatcher();
  const GrayImage image = texture(640, 480, 1);
  const SE3d pose = zebtest::sceneFirstView();
  const Keyframe a = keyframeOf(1, pose, image);
  // Same keyframe on both sides: the identity, for points anywhere in view.
  for (const auto& [u, v, z] : std::vector<std::array<double, 3>>{
           {100, 80, 0.4}, {320.5, 240, 1.0}, {600, 400, 3.0}, {20, 460, 0.05}}) {
    const AffineWarp w = computeAffineWarp(*matcher, zebtest::scenePointAt(pose, u, v, z), a, a);
    ASSERT_TRUE(w.valid) << u << "," << v;
    EXPECT_LT((w.matrix - Eigen::Matrix2d::Identity()).cwiseAbs().maxCoeff(), 1e-6) << u;
    EXPECT_NEAR(w.determinant, 1.0, 1e-6);
  }
  // A source twice as far along the same axis sees everything half as large.
  const Eigen::Vector3d p(0.03, 0.0, 0.5);
  const Keyframe near = keyframeOf(1, SE3d(), image);
  const Keyframe far =
      keyframeOf(2, SE3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(0, 0, 0.5)), image);
  const AffineWarp half = computeAffineWarp(*matcher, p, near, far);
  ASSERT_TRUE(half.valid);
  EXPECT_NEAR(half.matrix(0, 0), 0.5, 1e-3);
  EXPECT_NEAR(half.matrix(1, 1), 0.5, 1e-3);
  EXPECT_NEAR(half.determinant, 0.25, 1e-3);
  // No x component towards the source camera: no plane direction from the x
  // axis, so no warp; nor without a camera or for a point that is not finite.
  EXPECT_FALSE(computeAffineWarp(*matcher, Eigen::Vector3d(0, 0.1, 0.5), near, far).valid);
  EXPECT_FALSE(computeAffineWarp(*matcher, Eigen::Vector3d(NAN, 0, 0.5), near, far).valid);
  Patch8x8Matcher bare;
  bare.setSearchRadius(5);
  EXPECT_FALSE(computeAffineWarp(bare, p, near, far).valid);
}

TEST(MapPointMatcherSearch, MapPointBoundsTable) {
  // A radius-2 search fits from x = 6 on, so the 7 / width - 8 bounds decide.
  auto matcher = makeMatcher(2);
  const GrayImage image = texture(640, 480, 2);
  const SE3d pose = zebtest::sceneFirstView();
  const Keyframe k = keyframeOf(1, pose, image);
  struct Case {
    double u, v;
    bool found;
  };
  const Case cases[] = {{7.0, 200, false},   {7.49, 200, false}, {7.5, 200, true},
                        {8.0, 200, true},    {631.0, 200, true}, {631.5, 200, false},
                        {632.0, 200, false}, {100, 7.0, false},  {100, 8.0, true},
                        {100, 471.0, true},  {100, 472.0, false}};
  for (const Case& c : cases) {
    const Eigen::Vector3d p = zebtest::scenePointAt(pose, c.u, c.v, 0.5);
    const Eigen::Vector2d s(std::floor(c.u + 0.5), std::floor(c.v + 0.5));
    const MapPointMatch m = searchMapPoint(*matcher, k, k, p, s, 0.7);
    if (!c.found) {
      EXPECT_TRUE(isFailure(m)) << c.u << "," << c.v;
      continue;
    }
    ASSERT_GT(m.mScore, 0.99) << c.u << "," << c.v;
    EXPECT_EQ(m.mTargetPosition, s);
    EXPECT_EQ(m.mSourcePosition, s);
    EXPECT_EQ(m.mSourceKeyframeId, (TaggedId{1, 0}));
    EXPECT_EQ(m.mTargetKeyframeId, (TaggedId{1, 0}));
    EXPECT_TRUE(m.mMapPointId.isNone());
  }
  // The source patch must lie inside the source image with a pixel to spare.
  const Eigen::Vector3d p = zebtest::scenePointAt(pose, 100, 200, 0.5);
  EXPECT_TRUE(isFailure(searchMapPoint(*matcher, k, k, p, {4.0, 200}, 0.7)));
  EXPECT_GT(searchMapPoint(*matcher, k, k, p, {5.0, 200}, 0.0).mScore, 0.0);
  EXPECT_TRUE(isFailure(searchMapPoint(*matcher, k, k, p, {100, 475.0}, 0.0)));
  // A score must exceed the minimum, and a keyframe needs its pixels.
  EXPECT_TRUE(isFailure(searchMapPoint(*matcher, k, k, p, {100, 200}, 1.0)));
  const Keyframe empty(TaggedId{2, 0}, pose, nullptr);
  EXPECT_TRUE(isFailure(searchMapPoint(*matcher, k, empty, p, {100, 200}, 0.7)));
  EXPECT_TRUE(isFailure(searchMapPoint(*matcher, empty, k, p, {100, 200}, 0.7)));
}

// Source with a random texture; the target flat but for two copies of the
// source's block around the corner on the corner's epipolar line.
TEST(MapPointMatcherSearch, RawCornerTiesKeepSmallerX) {
  auto matcher = makeMatcher();
  const GrayImage sourceImage = texture(640, 480, 3);
  const SE3d sourcePose;
  const Eigen::Vector2d corner(330, 250);
  for (const double baseline : {0.05, -0.05}) {
    // The target moved sideways: epipolar lines are rows, the segment runs
    // right to left for one sign and left to right for the other.
    const SE3d targetPose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(baseline, 0, 0));
    GrayImage targetImage = flatImage(640, 480, 128);
    const Keyframe source = keyframeOf(1, sourcePose, sourceImage);
    const int row = 250;
    // Pixels of the segment for depths 0.3 .. 1.5: x = 330 + 600·b / z.
    const int xa = int(330 + 600 * baseline / 0.5), xb = int(330 + 600 * baseline / 1.0);
    const int left = std::min(xa, xb), right = std::max(xa, xb);
    ASSERT_GT(right - left, 12);
    for (const int x : {left, right})
      for (int dy = -6; dy <= 6; ++dy)
        for (int dx = -6; dx <= 6; ++dx)
          targetImage(x + dx, row + dy)[0] = sourceImage(330 + dx, 250 + dy)[0];
    const Keyframe target = keyframeOf(2, targetPose, targetImage);
    const CornerScore best = searchRawCornerBest(*matcher, target, source, corner, {0.3, 1.5});
    EXPECT_EQ(best.x, double(left)) << baseline;
    EXPECT_EQ(best.y, double(row));
    EXPECT_GT(best.score, 0.9);
    const MapPointMatch m = searchRawCorner(*matcher, target, source, corner, {0.3, 1.5}, 0.7);
    EXPECT_EQ(m.mTargetPosition, Eigen::Vector2d(left, row));
    EXPECT_EQ(m.mScore, best.score);
    EXPECT_TRUE(
        isFailure(searchRawCorner(*matcher, target, source, corner, {0.3, 1.5}, best.score)));
    // Masked corners keep their failure records; the rest are searched.
    const std::vector<MapPointMatch> all = searchRawCorners(
        *matcher, target, {corner, corner, corner}, {true, false, true}, source, 0.7);
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].mTargetPosition, Eigen::Vector2d(left, row));
    EXPECT_TRUE(isFailure(all[1]));
    EXPECT_EQ(all[2].mScore, best.score);
    // A segment wholly outside the target image finds nothing.
    const SE3d aside(Eigen::Quaterniond::Identity(), Eigen::Vector3d(5.0 * baseline * 20, 0, 0));
    const Keyframe away = keyframeOf(3, aside, targetImage);
    EXPECT_EQ(searchRawCornerBest(*matcher, away, source, corner, {0.3, 1.5}).score, 0.0);
    EXPECT_TRUE(isFailure(searchRawCorner(*matcher, away, source, corner, {0.3, 1.5}, 0.0)));
  }
}

TEST(MapPointMatcherSearch, CornerDepthFromObservations) {
  Map map;
  const SE3d pose;
  const TaggedId k = map.insertKeyframe(pose, nullptr);
  const TaggedId other = map.insertKeyframe(pose, nullptr);
  EXPECT_EQ(cornerDepth(map, *map.findKeyframe(k), {0.3, 1.5}), 1.0);  // nothing observed
  const auto observe = [&](const TaggedId& keyframe, double z) {
    const TaggedId p = map.insertMapPoint(Eigen::Vector3d(0.1, 0.0, z), false);
    map.insertObservation(keyframe, p, Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero());
  };
  observe(other, 0.4);
  observe(k, -2.0);  // behind the camera: left out
  EXPECT_EQ(cornerDepth(map, *map.findKeyframe(k), {0.3, 1.5}), 1.0);
  for (const double z : {0.8, 0.55, 2.5}) observe(k, z);
  EXPECT_DOUBLE_EQ(cornerDepth(map, *map.findKeyframe(k), {0.3, 1.5}), 0.8);
  EXPECT_DOUBLE_EQ(cornerDepth(map, *map.findKeyframe(k), {0.3, 0.6}), 0.6);
  EXPECT_DOUBLE_EQ(cornerDepth(map, *map.findKeyframe(k), {0.9, 1.5}), 0.9);
}

TEST(MapPointMatcherSearch, FastSearchStopsAtAFailedCoarsePass) {
  auto matcher = makeMatcher();
  const GrayImage image = texture(640, 480, 4);
  const SE3d pose;
  const Keyframe source = keyframeOf(1, pose, image);
  const Eigen::Vector2d corner(300, 200);
  Keyframe target = keyframeOf(2, pose, image);
  const MapPointMatch found = searchRawCornerFast(*matcher, target, source, corner, 1.0, 0.7);
  ASSERT_GT(found.mScore, 0.9);
  EXPECT_EQ(found.mTargetPosition, corner);
  // Level 1 flat, level 0 unchanged: the level-0 pass alone would succeed.
  auto flatCoarse = std::make_shared<ZEBVision::GrayImagePyramid>(*target.mImagePyramid);
  flatCoarse->mLevels[1] =
      flatImage(flatCoarse->mLevels[1].width(), flatCoarse->mLevels[1].height(), 90);
  target.mImagePyramid = flatCoarse;
  EXPECT_TRUE(isFailure(searchRawCornerFast(*matcher, target, source, corner, 1.0, 0.7)));
}

// Two rendered views of the test scene: map points and corners on the
// target and floor are found where they truly project.
class MapPointMatcherScene : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene = std::make_unique<zebtest::TargetScene>(zebtest::makeTargetScene(false));
  }
  static void TearDownTestSuite() { scene.reset(); }
  static std::unique_ptr<zebtest::TargetScene> scene;
};
std::unique_ptr<zebtest::TargetScene> MapPointMatcherScene::scene;

TEST_F(MapPointMatcherScene, FindsTrueProjections) {
  const auto camera = zebtest::sceneCamera();
  const zebtest::SceneRays rays = zebtest::makeSceneRays(camera);
  const std::vector<SE3d> path = zebtest::orbitPath(60);
  const SE3d poseA = path[0], poseB = path[12];
  const zebtest::SceneView viewA = zebtest::renderScene(rays, poseA, scene->scene);
  const zebtest::SceneView viewB = zebtest::renderScene(rays, poseB, scene->scene);
  Map map;
  const TaggedId idA = map.insertKeyframe(poseA, ZEBVision::makeImagePyramid(viewA.image, 4, 0.5));
  const TaggedId idB = map.insertKeyframe(poseB, ZEBVision::makeImagePyramid(viewB.image, 4, 0.5));
  const Keyframe& a = *map.findKeyframe(idA);
  const Keyframe& b = *map.findKeyframe(idB);
  auto matcher = makeMatcher();

  // Points on a grid of B's pixels, at the depth B's depth map gives.
  IdSet candidates;
  std::vector<Eigen::Vector2d> corners;
  for (int v = 60; v < 440; v += 40)
    for (int u = 60; u < 600; u += 40) {
      const double z = viewB.depth.at(u, v);
      if (!(z > 0)) continue;
      const Eigen::Vector3d p = zebtest::scenePointAt(poseB, u, v, z);
      const TaggedId id = map.insertMapPoint(p, false);
      map.insertObservation(idB, id, Eigen::Vector2d(u, v), camera.normalize(u, v));
      candidates.insert(id);
      corners.emplace_back(u, v);
    }
  candidates.insert(map.insertMapPoint(Eigen::Vector3d(0, 0, 0), false));  // never observed
  const TaggedId orphan = map.insertMapPoint(Eigen::Vector3d(0.01, 0, 0), false);
  map.insertObservation(TaggedId{99, 0}, orphan, Eigen::Vector2d(320, 240), Eigen::Vector2d(0, 0));
  candidates.insert(orphan);  // its keyframe is not in the map

  const std::vector<MapPointMatch> matches = searchMapPoints(*matcher, map, candidates, a);
  std::vector<TaggedId> order;
  for (const TaggedId& id : candidates) order.push_back(id);
  std::size_t close = 0, position = 0;
  for (const MapPointMatch& m : matches) {
    while (position < order.size() && !(order[position] == m.mMapPointId)) ++position;
    ASSERT_LT(position, order.size()) << "out of the candidates' order";
    ASSERT_FALSE(m.mMapPointId == orphan);
    EXPECT_EQ(m.mSourceKeyframeId, idB);
    EXPECT_EQ(m.mTargetKeyframeId, idA);
    const Eigen::Vector2d truth =
        camera.project(poseA * map.findMapPoint(m.mMapPointId)->mPosition);
    if ((m.mTargetPosition - truth).norm() <= 1.5) ++close;
  }
  EXPECT_GE(matches.size(), candidates.size() * 6 / 10);
  // Grid pixels, not corners: a few lie on edges or smooth patches.
  EXPECT_GE(close, matches.size() * 85 / 100);

  // The same grid as corners without depth: the fast search at the median
  // depth of B's observations, and the epipolar search.
  std::size_t fastFound = 0, fastClose = 0, rawFound = 0, rawClose = 0;
  for (std::size_t i = 0; i < corners.size(); ++i) {
    const double z = viewB.depth.at(int(corners[i].x()), int(corners[i].y()));
    const Eigen::Vector2d truth =
        camera.project(poseA * zebtest::scenePointAt(poseB, corners[i].x(), corners[i].y(), z));
    const MapPointMatch fast =
        searchRawCornerFast(*matcher, map, a, corners[i], b, {0.3, 1.5}, 0.7);
    if (fast.mScore > 0) {
      ++fastFound;
      if ((fast.mTargetPosition - truth).norm() <= 1.5) ++fastClose;
    }
    const MapPointMatch raw = searchRawCorner(*matcher, a, b, corners[i], {0.3, 1.5}, 0.7);
    if (raw.mScore > 0) {
      ++rawFound;
      if ((raw.mTargetPosition - truth).norm() <= 1.5) ++rawClose;
    }
  }
  std::printf(
      "%zu candidates: %zu matched, %zu within 1.5 px; %zu corners: fast %zu (%zu close), "
      "raw %zu (%zu close)\n",
      candidates.size(), matches.size(), close, corners.size(), fastFound, fastClose, rawFound,
      rawClose);
  EXPECT_GE(fastFound, corners.size() * 6 / 10);
  EXPECT_GE(fastClose, fastFound * 9 / 10);
  EXPECT_GE(rawFound, corners.size() * 6 / 10);
  EXPECT_GE(rawClose, rawFound * 8 / 10);
  // Regression bounds: 1.5 times the misses that every run measures (117 of
  // 142 matched, 110 close; fast 103 of 140, 97 close; raw 122, 118 close).
  EXPECT_GE(matches.size(), candidates.size() * 74 / 100);
  EXPECT_GE(close, matches.size() * 91 / 100);
  EXPECT_GE(fastClose, fastFound * 91 / 100);
  EXPECT_GE(rawFound, corners.size() * 81 / 100);
  EXPECT_GE(rawClose, rawFound * 95 / 100);
}

}  // namespace
}  // namespace ZEBSDK::SLAM
