#include "ZEBSDK/SLAM/Mapper/KeyframeCreator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/ImageTestHelpers.h"
#include "tests/support/TargetScene.h"

namespace ZEBSDK::SLAM {
namespace {

using ZEBVision::GrayImage;
using ZEBVision::SE3d;

std::shared_ptr<const CameraModel> testCamera() {
  return std::make_shared<const CameraModel>(zebtest::sceneCamera());
}

std::shared_ptr<ZEBVision::GrayImagePyramid> pyramidOf(const GrayImage& image) {
  return ZEBVision::makeImagePyramid(image, 4, 0.5);
}

// The map point at pixel (u, v) and camera depth z of `pose`.
Eigen::Vector3d pointAt(const SE3d& pose, double u, double v, double z) {
  const Eigen::Vector2d n = zebtest::sceneCamera().normalize(u, v);
  return pose.inverse() * Eigen::Vector3d(n.x() * z, n.y() * z, z);
}

Descriptor numberedDescriptor(int i) {
  Descriptor d{};
  d[0] = std::uint8_t(i & 0xFF);
  d[1] = std::uint8_t(i >> 8);
  d[31] = 0xA5;
  return d;
}

// Rendered views of the test scene, shared by the tests of this file.
class KeyframeCreatorScene : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene = std::make_unique<zebtest::TargetScene>(zebtest::makeTargetScene(false));
    rays = std::make_unique<zebtest::SceneRays>(zebtest::makeSceneRays(zebtest::sceneCamera()));
  }
  static void TearDownTestSuite() {
    scene.reset();
    rays.reset();
  }
  static zebtest::SceneView view(const SE3d& pose) {
    return zebtest::renderScene(*rays, pose, scene->scene);
  }
  static SLAMFrameData frameAt(const SE3d& pose, std::int64_t id = 1) {
    SLAMFrameData frame;
    frame.mFrameId = TaggedId{id, TaggedId::kFrameTag};
    frame.mImagePyramid = pyramidOf(view(pose).image);
    return frame;
  }

  static std::unique_ptr<zebtest::TargetScene> scene;
  static std::unique_ptr<zebtest::SceneRays> rays;
  std::mutex mutex;
};
std::unique_ptr<zebtest::TargetScene> KeyframeCreatorScene::scene;
std::unique_ptr<zebtest::SceneRays> KeyframeCreatorScene::rays;

TEST(KeyframeCreator, TriangulationSettingsFollowTheCamera) {
  for (const double fx : {500.0, 600.0}) {
    auto camera = std::make_shared<CameraModel>(640, 480, fx, fx, 320, 240, 0, 0, 0, 0, 0);
    std::mutex mutex;
    const KeyframeCreator creator(camera, &mutex);
    const TriangulationSettings& s = creator.mTriangulationSettings;
    EXPECT_DOUBLE_EQ(s.mTolerance, 5.0 / fx);
    EXPECT_EQ(s.mMaxIterations, 3);
    EXPECT_EQ(s.mMinParallaxDegrees, 1.0);
    EXPECT_EQ(s.mMinBaselineSquared, 1e-4);
    EXPECT_EQ(s.mConvergenceThreshold, 1e-7);
    EXPECT_FALSE(creator.busy());
    EXPECT_TRUE(creator.mObservedMask.empty());
    EXPECT_EQ(creator.cornerExtractor(), nullptr);
  }
  const TriangulationSettings defaults;
  EXPECT_EQ(defaults.mMaxIterations, 3);
  EXPECT_EQ(defaults.mMinParallaxDegrees, 2.0);
  EXPECT_EQ(defaults.mMinBaselineSquared, 0.01);
}

TEST_F(KeyframeCreatorScene, DetectCornersLaysTheGridOutPerFrameSize) {
  KeyframeCreator creator(testCamera(), &mutex);
  const auto pyramid = pyramidOf(view(zebtest::sceneFirstView()).image);
  const std::size_t count = creator.detectCorners(*pyramid).size();
  const ZEBVision::MultiScaleCornerExtractor* extractor = creator.cornerExtractor();
  ASSERT_NE(extractor, nullptr);
  EXPECT_GT(count, 300u);
  EXPECT_LE(count, 2000u);
  EXPECT_EQ(extractor->gridCols, 3);
  EXPECT_EQ(extractor->gridRows, 2);
  EXPECT_EQ(extractor->minCornerDistance, 5);
  EXPECT_EQ(extractor->cellWidth, (640 - 30) / 3);
  EXPECT_EQ(extractor->cellHeight, (480 - 30) / 2);
  for (const auto& c : extractor->corners) {
    EXPECT_LE(c.level, 1);  // two levels
    EXPECT_LE(c.descriptors.size(), std::size_t(c.level) + 1);  // none where a level refuses
  }

  // Same size: the layout (and its pattern table) is kept.
  const auto* table = extractor->patternTable.get();
  const auto other = pyramidOf(view(zebtest::orbitPath(10)[3]).image);
  EXPECT_GT(creator.detectCorners(*other).size(), 300u);
  EXPECT_EQ(extractor->patternTable.get(), table);

  // Another size: laid out again, corners inside the smaller frame.
  const GrayImage half = view(zebtest::sceneFirstView()).image.subImage(0, 0, 320, 240).clone();
  const auto& small = creator.detectCorners(*pyramidOf(half));
  EXPECT_EQ(extractor->cellWidth, (320 - 30) / 3);
  EXPECT_FALSE(small.empty());
  for (const auto& c : small) {
    EXPECT_LT(c.position.x(), 320.0);
    EXPECT_LT(c.position.y(), 240.0);
  }

  // Nothing to detect on: no corners, not the last frame's.
  EXPECT_TRUE(creator.detectCorners(ZEBVision::GrayImagePyramid()).empty());
}

TEST_F(KeyframeCreatorScene, KnownPointsBecomeFixedPointsOfTheFirstKeyframe) {
  const SE3d pose = zebtest::sceneFirstView();
  const SLAMFrameData frame = frameAt(pose);
  KeyframeCreator creator(testCamera(), &mutex);
  std::vector<KnownPoint> points;
  // 300 points on the target, all in view.
  for (int i = 0; i < 300; ++i) {
    KnownPoint p;
    p.mPosition = Eigen::Vector3d(-0.08 + 0.16 * (i % 20) / 19.0, -0.1 + 0.2 * (i / 20) / 14.0, 0);
    p.mDescriptors = {numberedDescriptor(i), numberedDescriptor(i + 1000)};
    points.push_back(p);
  }
  struct Edge {
    Eigen::Vector3d position;
    bool kept;
    const char* what;
  };
  const double W = 640, H = 480;
  const Edge edges[] = {
      {pose.inverse() * Eigen::Vector3d(0.01, 0.02, -0.4), false, "behind the camera"},
      {pose.inverse() * Eigen::Vector3d(0.1, 0.0, 0.0), false, "depth 0"},
      {pointAt(pose, -1.6, 100, 0.5), false, "left, rounds to -1"},
      {pointAt(pose, -1.4, 100, 0.5), true, "left, truncates to 0"},
      {pointAt(pose, W - 0.6, 100, 0.5), true, "rounds to width - 1"},
      {pointAt(pose, W - 0.4, 100, 0.5), false, "rounds to width"},
      {pointAt(pose, 300, H - 0.4, 0.5), false, "rounds to height"},
      {pointAt(pose, 300, -40, 0.5), false, "above the image"},
  };
  std::vector<int> keptIndices;
  for (int i = 0; i < 300; ++i) keptIndices.push_back(i);
  for (const Edge& e : edges) {
    if (e.kept) keptIndices.push_back(int(points.size()));
    KnownPoint p;
    p.mPosition = e.position;
    p.mDescriptors = {numberedDescriptor(int(points.size()))};
    points.push_back(p);
  }

  Map map;
  const TaggedId id = creator.createAndAddFromKnownPoints(map, frame, pose, points);
  ASSERT_EQ(id, (TaggedId{1, 0}));
  EXPECT_EQ(map.mMapVersion.load(), 0);
  const Keyframe& keyframe = *map.findKeyframe(id);
  EXPECT_EQ(keyframe.mImagePyramid, frame.mImagePyramid);
  ASSERT_EQ(map.mMapPoints.size(), keptIndices.size());
  ASSERT_EQ(map.mObservations.size(), keptIndices.size());
  const std::size_t cornerCount = keyframe.mKeypoints.size() - keptIndices.size();
  EXPECT_GT(cornerCount, 300u);
  for (std::size_t k = 0; k < cornerCount; ++k) {
    EXPECT_EQ(keyframe.mKeypoints[k].mFromKnownPoint, 0);
    EXPECT_FALSE(keyframe.mKeypoints[k].mDescriptors.empty());
  }
  const CameraModel camera = zebtest::sceneCamera();
  // Ids follow the kept points in order.
  for (std::size_t j = 0; j < keptIndices.size(); ++j) {
    const KnownPoint& known = points[std::size_t(keptIndices[j])];
    const TaggedId pointId{std::int64_t(j) + 1, 0};
    const MapPoint* point = map.findMapPoint(pointId);
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->mPosition, known.mPosition);
    EXPECT_EQ(point->mFixed, 1);
    EXPECT_EQ(point->mReferenceKeyframeId, id);
    const Observation* seen = map.findObservation(point->mReferenceObservationId);
    ASSERT_NE(seen, nullptr);
    EXPECT_EQ(seen->mKeyframeId, id);
    EXPECT_EQ(seen->mMapPointId, pointId);
    const Eigen::Vector3d c = pose * known.mPosition;
    EXPECT_LT((seen->mPixel - camera.project(c)).norm(), 1e-9);
    EXPECT_LT((seen->mNormalized - c.head<2>() / c.z()).norm(), 1e-9);
    EXPECT_EQ(seen->mDescriptors, known.mDescriptors);
    const Keyframe::Keypoint& keypoint = keyframe.mKeypoints[cornerCount + j];
    EXPECT_EQ(keypoint.mPosition, seen->mPixel);
    EXPECT_EQ(keypoint.mScore, 1.0);
    EXPECT_EQ(keypoint.mFromKnownPoint, 1);
    EXPECT_EQ(keypoint.mDescriptors, known.mDescriptors);
  }

  // Nothing in view: still a keyframe. No pyramid: nothing at all.
  Map empty;
  EXPECT_EQ(creator.createAndAddFromKnownPoints(empty, frame, pose, {KnownPoint{edges[0].position, {}}}),
            (TaggedId{1, 0}));
  EXPECT_EQ(empty.mKeyframes.size(), 1u);
  EXPECT_TRUE(empty.mMapPoints.empty());
  Map none;
  EXPECT_TRUE(creator.createAndAddFromKnownPoints(none, SLAMFrameData{}, pose, points).isNone());
  EXPECT_TRUE(none.mKeyframes.empty());
  EXPECT_TRUE(none.mMapPoints.empty());
}

}  // namespace
}  // namespace ZEBSDK::SLAM
