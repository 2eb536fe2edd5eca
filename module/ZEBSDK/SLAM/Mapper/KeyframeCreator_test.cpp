/*
 * Checks KeyframeCreator and the triangulation functions against geometry that is known in
 * advance. The scene tests turn a camera pose into a rendered view with depth, the view into an
 * image pyramid and that into a frame. A map is seeded from known points, and correspondences
 * computed by projection take the place of a tracker's output. The observation tests need no
 * geometry and run on seeded random textures instead. Expected values rest on map ids that count
 * up from 1 in insertion order, so the order in which a test inserts keyframes and points is part
 * of its logic.
 */
#include "ZEBSDK/SLAM/Mapper/KeyframeCreator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/Eventually.h"
#include "tests/support/ImageTestHelpers.h"
#include "tests/support/MutexWaiter.h"
#include "tests/support/TargetScene.h"

namespace ZEBSDK::SLAM {
namespace {

using ZEBVision::GrayImage;
using ZEBVision::SE3d;

// With a factor of 0.5, level 1 of a 640 x 480 frame is 320 x 240. The mask sizes and mask
// coordinates asserted further down depend on this factor.
std::shared_ptr<ZEBVision::GrayImagePyramid> pyramidOf(const GrayImage& image) {
  return ZEBVision::makeImagePyramid(image, 4, 0.5);
}

// The number is split over the first two bytes, low byte first, so numbers below 65536 give
// distinct descriptors: 1005 becomes 237 and 3. The constant last byte keeps descriptor 0 from
// being all zeros.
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
  // GoogleTest runs this once before the first test of the fixture. view() dereferences both
  // pointers, so it must not be called before this point, for example from a static initialiser.
  static void SetUpTestSuite() {
    scene = std::make_unique<zebtest::TargetScene>(zebtest::makeTargetScene(false));
    rays = std::make_unique<zebtest::SceneRays>(zebtest::makeSceneRays(zebtest::sceneCamera()));
  }
  // Releases the scene and the rays after the last test of the fixture instead of at program exit,
  // as they are static members.
  static void TearDownTestSuite() {
    scene.reset();
    rays.reset();
  }
  // The rays are computed once for the scene camera, so a call differs from the next in its pose
  // alone. The result carries the image and the depth per pixel, which some tests use to place
  // points on the surface.
  static zebtest::SceneView view(const SE3d& pose) {
    return zebtest::renderScene(*rays, pose, scene->scene);
  }
  // The pose is used for rendering and is not stored in the frame. A caller has to hand the same
  // pose to the creator again, or as the tracked pose, or image and geometry will disagree.
  static SLAMFrameData frameAt(const SE3d& pose, std::int64_t id = 1) {
    SLAMFrameData frame;
    frame.mFrameId = TaggedId{id, TaggedId::kFrameTag};
    frame.mImagePyramid = pyramidOf(view(pose).image);
    return frame;
  }

  static std::unique_ptr<zebtest::TargetScene> scene;
  static std::unique_ptr<zebtest::SceneRays> rays;
  // GoogleTest builds a new fixture object for each test, so the mutex starts out unlocked.
  // Creators are locals of the test bodies and are destroyed before it, which meets the rule that
  // the mutex outlives them.
  std::mutex mutex;
};
std::unique_ptr<zebtest::TargetScene> KeyframeCreatorScene::scene;
std::unique_ptr<zebtest::SceneRays> KeyframeCreatorScene::rays;

TEST(KeyframeCreator, TriangulationSettingsFollowTheCamera) {
  // Two focal lengths show that the tolerance is derived from the camera: 5 / 500 = 0.01 and 5 /
  // 600 = 0.00833. The other settings have to stay the same for both.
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
    // The extractor does not exist until the first detectCorners call, since its layout needs a
    // frame size.
    EXPECT_EQ(creator.cornerExtractor(), nullptr);
  }
  // The plain defaults are stricter than the creator's values, 2 degrees against 1 and a baseline
  // of 0.1 against 0.01 (both stored squared). This proves that the constructor really overrides
  // them.
  const TriangulationSettings defaults;
  EXPECT_EQ(defaults.mMaxIterations, 3);
  EXPECT_EQ(defaults.mMinParallaxDegrees, 2.0);
  EXPECT_EQ(defaults.mMinBaselineSquared, 0.01);
}

TEST_F(KeyframeCreatorScene, DetectCornersLaysTheGridOutPerFrameSize) {
  KeyframeCreator creator(zebtest::sharedSceneCamera(), &mutex);
  const auto pyramid = pyramidOf(view(zebtest::sceneFirstView()).image);
  // The size is taken at once because the returned reference is valid only until the next
  // detectCorners call.
  const std::size_t count = creator.detectCorners(*pyramid).size();
  const ZEBVision::MultiScaleCornerExtractor* extractor = creator.cornerExtractor();
  ASSERT_NE(extractor, nullptr);
  EXPECT_GT(count, 300u);
  EXPECT_LE(count, 2000u);
  EXPECT_EQ(extractor->gridCols, 3);
  EXPECT_EQ(extractor->gridRows, 2);
  EXPECT_EQ(extractor->minCornerDistance, 5);
  // Integer division drops the remainder: 610 / 3 gives cells 203 pixels wide, and 450 / 2 gives
  // cells 225 pixels high.
  EXPECT_EQ(extractor->cellWidth, (640 - 30) / 3);
  EXPECT_EQ(extractor->cellHeight, (480 - 30) / 2);
  for (const auto& c : extractor->corners) {
    EXPECT_LE(c.level, 1);                                      // two levels
    // A corner of level 0 has at most one descriptor and a corner of level 1 at most two. The
    // bound is an upper one, so a corner without descriptors passes.
    EXPECT_LE(c.descriptors.size(), std::size_t(c.level) + 1);  // none where a level refuses
  }

  // Same size: the layout (and its pattern table) is kept.
  const auto* table = extractor->patternTable.get();
  // A different view of the same size separates the two possible triggers: new image content must
  // not cause a new layout, a new size must.
  const auto other = pyramidOf(view(zebtest::orbitPath(10)[3]).image);
  EXPECT_GT(creator.detectCorners(*other).size(), 300u);
  EXPECT_EQ(extractor->patternTable.get(), table);

  // Another size: laid out again, corners inside the smaller frame.
  const GrayImage half = view(zebtest::sceneFirstView()).image.subImage(0, 0, 320, 240).clone();
  const auto& small = creator.detectCorners(*pyramidOf(half));
  // The pointer fetched before the size change is read again, so the test also relies on the
  // creator keeping the same extractor object and laying it out anew. The expected width is 290 /
  // 3 = 96.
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
  KeyframeCreator creator(zebtest::sharedSceneCamera(), &mutex);
  std::vector<KnownPoint> points;
  // 300 points on the target, all in view.
  for (int i = 0; i < 300; ++i) {
    KnownPoint p;
    // The index runs along rows of 20: i % 20 is the column and the integer division i / 20 the
    // row, 0 to 14. For i = 25 that is column 5 of row 1, at x = -0.0379 and y = -0.0857.
    p.mPosition = Eigen::Vector3d(-0.08 + 0.16 * (i % 20) / 19.0, -0.1 + 0.2 * (i / 20) / 14.0, 0);
    // Two different descriptors per point let the later comparison detect a lost, swapped or
    // shared entry. The first ones use the numbers 0 to 299 and the second ones 1000 to 1299, so
    // the two ranges do not meet.
    p.mDescriptors = {numberedDescriptor(i), numberedDescriptor(i + 1000)};
    points.push_back(p);
  }
  struct Edge {
    Eigen::Vector3d position;
    bool kept;
    const char* what;
  };
  const double W = 640, H = 480;
  // The pixel is rounded by adding 0.5 and truncating towards zero, which makes the left edge
  // asymmetric. -1.6 becomes -1.1 and then -1, which is outside, while -1.4 becomes -0.9 and then
  // 0, which is inside. On the right, 639.4 ends at 639 and is kept, and 639.6 ends at 640 and is
  // dropped.
  const Edge edges[] = {
      {pose.inverse() * Eigen::Vector3d(0.01, 0.02, -0.4), false, "behind the camera"},
      {pose.inverse() * Eigen::Vector3d(0.1, 0.0, 0.0), false, "depth 0"},
      {zebtest::scenePointAt(pose, -1.6, 100, 0.5), false, "left, rounds to -1"},
      {zebtest::scenePointAt(pose, -1.4, 100, 0.5), true, "left, truncates to 0"},
      {zebtest::scenePointAt(pose, W - 0.6, 100, 0.5), true, "rounds to width - 1"},
      {zebtest::scenePointAt(pose, W - 0.4, 100, 0.5), false, "rounds to width"},
      {zebtest::scenePointAt(pose, 300, H - 0.4, 0.5), false, "rounds to height"},
      {zebtest::scenePointAt(pose, 300, -40, 0.5), false, "above the image"},
  };
  std::vector<int> keptIndices;
  for (int i = 0; i < 300; ++i) keptIndices.push_back(i);
  for (const Edge& e : edges) {
    // The index is taken before the point is appended, so points.size() is the place the point is
    // about to get. Two edge cases are kept, at 303 and 304, which makes 302 kept points in all.
    if (e.kept) keptIndices.push_back(int(points.size()));
    KnownPoint p;
    p.mPosition = e.position;
    p.mDescriptors = {numberedDescriptor(int(points.size()))};
    points.push_back(p);
  }

  Map map;
  const TaggedId id = creator.createAndAddFromKnownPoints(map, frame, pose, points);
  ASSERT_EQ(id, (TaggedId{1, 0}));
  // Making the first keyframe leaves the map version as it was.
  EXPECT_EQ(map.mMapVersion.load(), 0);
  const Keyframe& keyframe = *map.findKeyframe(id);
  // This compares pointers: the keyframe shares the frame's pyramid and does not copy the pixels.
  EXPECT_EQ(keyframe.mImagePyramid, frame.mImagePyramid);
  ASSERT_EQ(map.mMapPoints.size(), keptIndices.size());
  ASSERT_EQ(map.mObservations.size(), keptIndices.size());
  // Keypoints are stored in two runs, the detected corners first and then one per kept known
  // point. The length of the first run is therefore what remains after subtracting the kept
  // points, and it is the offset of the second run.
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
    // Ids are consecutive over the kept points, so a rejected point must not use one up. Index 303
    // follows 299 in the kept list and gets id 301.
    const TaggedId pointId{std::int64_t(j) + 1, 0};
    const MapPoint* point = map.findMapPoint(pointId);
    ASSERT_NE(point, nullptr);
    // Position and descriptors are compared exactly because they are copied. The pixel and the
    // normalised coordinates below are computed values and get a tolerance.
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
  EXPECT_EQ(
      creator.createAndAddFromKnownPoints(empty, frame, pose, {KnownPoint{edges[0].position, {}}}),
      (TaggedId{1, 0}));
  EXPECT_EQ(empty.mKeyframes.size(), 1u);
  EXPECT_TRUE(empty.mMapPoints.empty());
  Map none;
  EXPECT_TRUE(creator.createAndAddFromKnownPoints(none, SLAMFrameData{}, pose, points).isNone());
  EXPECT_TRUE(none.mKeyframes.empty());
  EXPECT_TRUE(none.mMapPoints.empty());
}

// Camera at `centre` with the rotation `R` (map -> camera).
SE3d cameraAt(const Eigen::Vector3d& centre,
              const Eigen::Matrix3d& R = Eigen::Matrix3d::Identity()) {
  // A map point X has camera coordinates R * (X - centre), which gives the translation -(R *
  // centre). With the centre at (0, 0, -100) and no rotation, the point (0.25, 0, -99) comes out
  // at depth 1.
  return SE3d(R, Eigen::Vector3d(-(R * centre)));
}

// Gives coordinates on the normalised image plane, without focal length or distortion. The sign of
// the depth is not checked: (0.5, 0, -2) seen from the origin yields (-0.25, 0), and the case
// behind both cameras needs exactly that.
Eigen::Vector2d seenAt(const SE3d& pose, const Eigen::Vector3d& X) {
  const Eigen::Vector3d c = pose * X;
  return c.head<2>() / c.z();
}

TEST(Triangulation, PreChecksDepthAndLinearSolution) {
  TriangulationSettings creatorSettings;  // as the keyframe creator sets them
  creatorSettings.mMinParallaxDegrees = 1.0;
  creatorSettings.mMinBaselineSquared = 1e-4;
  TriangulationSettings noChecks;
  noChecks.mMinParallaxDegrees = 0.0;
  noChecks.mMinBaselineSquared = 0.0;
  const Eigen::Matrix3d turned =
      Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix();
  // The output starts with this marker, which shows whether triangulatePoint wrote to it. A
  // rejection by the parallax or baseline check leaves it alone, but a rejection for depth comes
  // after the solution is stored. Callers therefore must not use the output when the result is
  // false.
  const Eigen::Vector3d kUntouched(7, 7, 7);
  struct Case {
    const char* what;
    TriangulationSettings settings;
    SE3d pose1;
    Eigen::Vector2d u1;
    SE3d pose2;
    Eigen::Vector2d u2;
    bool refine;
    bool result;
    Eigen::Vector3d X;  // expected output (kUntouched: not written)
  };
  // The cameras stand 0.5 apart at z = -100 and look along z. Slopes of 0.25 and -0.25 meet after
  // depth 1, at x = 0 + 0.25 = 0.5 - 0.25, and the angle between the rays is 2 * atan(0.25), about
  // 28 degrees.
  const Eigen::Vector3d far(0.25, 0.0, -99.0);
  const SE3d farA = cameraAt({0, 0, -100}), farB = cameraAt({0.5, 0, -100});
  const Eigen::Vector3d behind(0.5, 0.0, -2.0);
  // Each rejected case is built to fail for one reason. A baseline of 0.009 squares to 8.1e-5,
  // below 1e-4, although its rays meet at about 10 degrees. The pair 0.01 apart and 100 away has
  // rays only 0.0057 degrees apart, below the minimum of 1 degree. With both limits at zero, what
  // remains is the check of the solution itself, which must lie in front of both cameras.
  const Case cases[] = {
      {"same centre",
       creatorSettings,
       cameraAt({1, 2, 3}),
       {0.1, 0.0},
       cameraAt({1, 2, 3}, turned),
       {0.2, 0.1},
       true,
       false,
       kUntouched},
      {"baseline 0.009, rays at 10 degrees", creatorSettings, cameraAt({0, 0, 0}),
       seenAt(cameraAt({0, 0, 0}), {0.0045, 0, 0.05}), cameraAt({0.009, 0, 0}),
       seenAt(cameraAt({0.009, 0, 0}), {0.0045, 0, 0.05}), false, false, kUntouched},
      // The two depth-1 points coincide, but the rays meet at 28 degrees.
      {"rays at 28 degrees",
       creatorSettings,
       farA,
       {0.25, 0.0},
       farB,
       {-0.25, 0.0},
       false,
       true,
       far},
      {"rays at 28 degrees, refined",
       creatorSettings,
       farA,
       {0.25, 0.0},
       farB,
       {-0.25, 0.0},
       true,
       true,
       far},
      {"rays at 0.006 degrees", creatorSettings, farA, seenAt(farA, {0, 0, 0}),
       cameraAt({0.01, 0, -100}), seenAt(cameraAt({0.01, 0, -100}), {0, 0, 0}), false, false,
       kUntouched},
      {"no checks: rays at 28 degrees",
       noChecks,
       farA,
       {0.25, 0.0},
       farB,
       {-0.25, 0.0},
       false,
       true,
       far},
      {"no checks: behind both cameras", noChecks, cameraAt({0, 0, 0}),
       seenAt(cameraAt({0, 0, 0}), behind), cameraAt({1, 0, 0}),
       seenAt(cameraAt({1, 0, 0}), behind), false, false, behind},
      // The first ray passes through the second centre, where the point lands.
      {"no checks: depth 0 in the second camera",
       noChecks,
       cameraAt({0, 0, 0}),
       {0.0, 0.0},
       cameraAt({0, 0, 0.5}),
       {1.0, 0.0},
       false,
       false,
       Eigen::Vector3d(0, 0, 0.5)},
      // Parallel rays meet at infinity.
      {"no checks: parallel rays",
       noChecks,
       cameraAt({0, 0, 0}),
       {0.0, 0.0},
       cameraAt({1, 0, 0}),
       {0.0, 0.0},
       true,
       false,
       Eigen::Vector3d::Constant(NAN)},
  };
  for (const Case& c : cases) {
    Eigen::Vector3d X = kUntouched;
    EXPECT_EQ(triangulatePoint(c.settings, c.pose1, c.u1, c.pose2, c.u2, X, c.refine), c.result)
        << c.what;
    // A non-finite expected point means that the output must not be finite either, as NaN cannot
    // be compared by distance. For finite points the tolerance grows with the distance from the
    // origin, since the far point has a norm of about 99.
    if (c.X.allFinite())
      EXPECT_LT((X - c.X).norm(), 1e-9 * std::max(1.0, c.X.norm()))
          << c.what << ": " << X.transpose();
    else
      EXPECT_FALSE(X.allFinite()) << c.what << ": " << X.transpose();
  }
}

TEST(Triangulation, RefinePointTakesAtMostItsIterations) {
  const Eigen::Vector3d truth(0.05, -0.02, 1.0);
  const std::vector<SE3d> poses = {cameraAt({0, 0, 0}), cameraAt({0.1, 0.02, 0})};
  const std::vector<Eigen::Vector2d> seen = {seenAt(poses[0], truth), seenAt(poses[1], truth)};
  const TriangulationSettings settings;
  // The start is wrong mainly in depth, by 0.4 at a true depth of 1, which is far enough that
  // three updates do not reach the solution.
  const Eigen::Vector3d start = truth + Eigen::Vector3d(0.05, -0.03, 0.4);

  Eigen::Vector3d X = start;
  // The last two arguments are the iteration cap and the robust scale. A cap of zero counts as
  // success and leaves the point bit for bit unchanged.
  EXPECT_TRUE(refinePoint(settings, poses, seen, X, 0, 0.0));
  EXPECT_EQ(X, start);

  // Three calls of one update each are the same as one call of three.
  Eigen::Vector3d stepwise = start;
  std::vector<double> errors;
  for (int i = 0; i < 3; ++i) {
    // A scale of 0 asks refinePoint to estimate the scale from the residuals, so each of these
    // calls estimates it again at its own starting point.
    ASSERT_TRUE(refinePoint(settings, poses, seen, stepwise, 1, 0.0));
    errors.push_back((stepwise - truth).norm());
  }
  Eigen::Vector3d three = start, four = start;
  ASSERT_TRUE(refinePoint(settings, poses, seen, three, 3, 0.0));
  ASSERT_TRUE(refinePoint(settings, poses, seen, four, 4, 0.0));
  // The equality is exact, so an update may depend on the current point and the measurements but
  // on nothing carried over from the update before.
  EXPECT_EQ(three, stepwise);
  EXPECT_NE(three, four);  // not converged after three: the cap stopped it
  EXPECT_LT(errors[1], errors[0]);
  EXPECT_LT(errors[2], errors[1]);
  Eigen::Vector3d many = start;
  ASSERT_TRUE(refinePoint(settings, poses, seen, many, 50, 0.0));
  EXPECT_LT((many - truth).norm(), 1e-9);

  // One view (rank 2) and no view cannot be solved.
  Eigen::Vector3d one = start;
  // A view contributes two equations and the point has three unknowns, so a single view leaves the
  // depth along its ray open. The function reports this through its result.
  EXPECT_FALSE(refinePoint(settings, {poses[0]}, {seen[0]}, one, 3, 0.0));
  Eigen::Vector3d none = start;
  EXPECT_FALSE(refinePoint(settings, {}, {}, none, 3, 0.0));
  // Without views the point must come back unchanged. For the single view above, only the result
  // is checked.
  EXPECT_EQ(none, start);
}

TEST(Triangulation, RefinePointEstimatesTheRobustScale) {
  // Four views whose residuals at the truth have squared norms 1e-6, 1e-6,
  // 4e-6 and 1e-2: scale 1.4826 x (1 + 5 / 1) x 0.002 = 0.01779.
  const Eigen::Vector3d truth(0.02, -0.01, 0.03);
  const std::vector<SE3d> poses = {
      zebtest::lookAtPose({0.0, 0.0, -1.0}, truth, Eigen::Vector3d::UnitY()),
      zebtest::lookAtPose({0.4, 0.0, -0.9}, truth, Eigen::Vector3d::UnitY()),
      zebtest::lookAtPose({0.0, 0.5, -0.9}, truth, Eigen::Vector3d::UnitY()),
      zebtest::lookAtPose({-0.3, -0.3, -0.9}, truth, Eigen::Vector3d::UnitY())};
  // The residual lengths are 0.001, 0.001, 0.002 and 0.1. In the scale formula, the 0.002 is the
  // third of the four sorted lengths (the upper median), and the 1 under the 5 is four views less
  // three unknowns.
  const Eigen::Vector2d offsets[] = {{0.001, 0.0}, {0.0, -0.001}, {0.0012, 0.0016}, {0.06, 0.08}};
  std::vector<Eigen::Vector2d> seen;
  for (std::size_t i = 0; i < poses.size(); ++i)
    seen.push_back(seenAt(poses[i], truth) + offsets[i]);
  const TriangulationSettings settings;
  // Starting at the true point makes the residuals of the first update equal to the offsets above,
  // up to rounding. With a cap of one update, the result then depends on the scale and the
  // measurements alone.
  const auto refined = [&](double scale, const std::vector<Eigen::Vector2d>& measurements) {
    Eigen::Vector3d X = truth;
    EXPECT_TRUE(refinePoint(settings, poses, measurements, X, 1, scale));
    return X;
  };
  const Eigen::Vector3d estimated = refined(0.0, seen);
  // The estimated scale is not returned, so it is identified by its effect: the step must agree
  // with the one taken at the scale worked out by hand. The two scales tried next lie about 4.5
  // percent to either side and must miss by over a hundred times as much, which shows that the
  // step is sensitive enough to tell.
  const double near = (estimated - refined(0.0177912, seen)).norm();
  EXPECT_LT(near, 1e-9);
  EXPECT_GT((estimated - refined(0.0170, seen)).norm(), 100 * near);
  EXPECT_GT((estimated - refined(0.0186, seen)).norm(), 100 * near);
  // The view 0.1 off has weight 0: moving it further changes nothing.
  std::vector<Eigen::Vector2d> further = seen;
  // The residual doubles from 0.1 to 0.2 and stays the largest, so the median and with it the
  // scale do not move. Exact equality then shows that the view's weight is zero and not merely
  // small.
  further[3] += Eigen::Vector2d(0.06, 0.08);
  EXPECT_EQ(refined(0.0, further), estimated);
  // Without it the step differs (the weights of the others change with it).
  std::vector<Eigen::Vector2d> inlying = seen;
  // Removing the offset makes this residual zero, and the sorted lengths become 0, 0.001, 0.001
  // and 0.002. The third one is now 0.001, so the scale halves to 0.0089 and the other views are
  // weighted differently.
  inlying[3] -= offsets[3];
  EXPECT_NE(refined(0.0, inlying), estimated);
}

// The seed determines the texture, so tests that use different seeds work on different images.
GrayImage textureImage(unsigned seed) {
  return ZEBVision::boxFilter(ZEBVision::test::randomImage<ZEBVision::GrayPixel>(640, 480, seed),
                              3);
}

// Of the map point only the id is filled in and the rest keeps its defaults. A caller that needs
// the position assigns the whole map point afterwards, as trackedAt does.
MapPointCorrespondence correspondence(const TaggedId& pointId, const Eigen::Vector2d& pixel,
                                      bool inlier) {
  MapPointCorrespondence c;
  c.mMapPoint.mId = pointId;
  c.mPixel = pixel;
  c.mNormalized = zebtest::sceneCamera().undistort(pixel);
  c.mInlier = inlier ? 1 : 0;
  return c;
}

// Counts the value 255 exactly, so a pixel marked with another value would show up as missing in
// the totals.
int markedPixels(const GrayImage& mask) {
  int n = 0;
  for (int y = 0; y < mask.height(); ++y)
    for (int x = 0; x < mask.width(); ++x) n += mask(x, y)[0] == 255 ? 1 : 0;
  return n;
}

// Reads the 3 x 3 block around (x, y) without a bounds check. The centre has to lie at least one
// pixel inside the mask.
bool blockMarked(const GrayImage& mask, int x, int y) {
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx)
      if (mask(x + dx, y + dy)[0] != 255) return false;
  return true;
}

TEST(KeyframeCreatorObservations, InliersBecomeObservationsAndMaskBlocks) {
  std::mutex mutex;
  KeyframeCreator creator(zebtest::sharedSceneCamera(), &mutex);
  ZEBVision::DescriptorPatternTable table;
  // Passing false leaves out the rotated-pattern cache, as in the creator's own table, so that the
  // descriptors computed here can be compared with the stored ones bit for bit.
  ZEBVision::MultiScaleCornerExtractor::initOrientation(table, false);
  Map map;
  // Points no keyframe sees: the neighbour search has nothing to offer.
  std::vector<TaggedId> points;
  for (int i = 0; i < 60; ++i) points.push_back(map.insertMapPoint({0.01 * i, 0, 1}, false));
  const TaggedId k = map.insertKeyframe(SE3d(), pyramidOf(textureImage(3)));
  TrackResult tracked;
  std::vector<Eigen::Vector2d> inlierPixels;
  for (int i = 0; i < 40; ++i) {
    // The pixels lie at least 40 apart in x or y, which is 20 in the half-size mask. The 3 x 3
    // blocks therefore do not overlap, and the total of 40 * 9 marked pixels can be exact.
    const Eigen::Vector2d pixel =
        i == 0 ? Eigen::Vector2d(100.6, 50.2)
               : Eigen::Vector2d(30.3 + 60 * (i % 10), 90.2 + 100 * (i / 10));
    inlierPixels.push_back(pixel);
    tracked.mCorrespondences.push_back(correspondence(points[std::size_t(i)], pixel, true));
    // An outlier follows every inlier, on points 40 to 59 that no inlier uses. Inlier i thus sits
    // at index 2 * i of the correspondences, and recording an outlier would change both the count
    // and the order of the result.
    tracked.mCorrespondences.push_back(
        correspondence(points[std::size_t(40 + i % 20)], pixel + Eigen::Vector2d(20, 30), false));
  }
  const std::vector<TaggedId> added = creator.addObservation(map, map.keyframe(k), tracked);
  ASSERT_EQ(added.size(), 40u);
  // The wording of the message is fixed by this comparison. Its counts say that all 40
  // observations came from the inliers and none from the search.
  EXPECT_EQ(creator.lastMessage(),
            "Newly added observations from tracker 40, from additional map searching 0, final "
            "new obs 40");
  const GrayImage& level0 = map.keyframe(k).mImagePyramid->getImage(0);
  for (std::size_t i = 0; i < added.size(); ++i) {
    const Observation* o = map.findObservation(added[i]);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->mKeyframeId, k);
    EXPECT_EQ(o->mMapPointId, points[i]);
    // The observation keeps the pixel as tracked, with its fraction. Rounding is used for reading
    // the descriptor only: (100.6, 50.2) is described at (101, 50).
    EXPECT_EQ(o->mPixel, inlierPixels[i]);
    EXPECT_EQ(o->mNormalized, tracked.mCorrespondences[2 * i].mNormalized);
    ASSERT_EQ(o->mDescriptors.size(), 1u);
    Descriptor expected;
    // This has to be the same rounding as the creator's, because a descriptor taken one pixel away
    // would differ.
    const std::int32_t p[2] = {std::int32_t(inlierPixels[i].x() + 0.5),
                               std::int32_t(inlierPixels[i].y() + 0.5)};
    ASSERT_TRUE(ZEBVision::computeOrientedDescriptor(table, level0, p, expected));
    EXPECT_EQ(o->mDescriptors[0], expected);
  }
  const GrayImage& mask = creator.mObservedMask;
  ASSERT_EQ(mask.width(), 320);
  ASSERT_EQ(mask.height(), 240);
  // Together with the block checks below, the total rules out marks anywhere else.
  EXPECT_EQ(markedPixels(mask), 40 * 9);
  // (100.6, 50.2) at scale 0.5: (int)(50.3 + 0.5), (int)(25.1 + 0.5).
  EXPECT_TRUE(blockMarked(mask, 50, 25));
  for (const Eigen::Vector2d& p : inlierPixels)
    EXPECT_TRUE(blockMarked(mask, int(0.5 * p.x() + 0.5), int(0.5 * p.y() + 0.5)));

  // The next keyframe's mask holds only its own marks.
  const TaggedId k2 = map.insertKeyframe(SE3d(), pyramidOf(textureImage(4)));
  TrackResult next;
  for (int i = 0; i < 5; ++i)
    next.mCorrespondences.push_back(
        correspondence(points[std::size_t(i)], Eigen::Vector2d(407.0 + 40 * i, 421.0), true));
  ASSERT_EQ(creator.addObservation(map, map.keyframe(k2), next).size(), 5u);
  EXPECT_EQ(markedPixels(creator.mObservedMask), 5 * 9);
  // The odd pixels land on a half and are rounded up: 407 * 0.5 = 203.5 goes to 204 and 421 * 0.5
  // = 210.5 goes to 211. A step of 40 pixels in the frame is 20 in the mask.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(blockMarked(creator.mObservedMask, 204 + 20 * i, 211));

  // A map without map points: nothing, and the mask stays as it was.
  Map bare;
  const TaggedId k3 = bare.insertKeyframe(SE3d(), pyramidOf(textureImage(5)));
  // The inliers passed in would give 40 observations in a map with points. The early return has to
  // come before the mask is cleared, or the marks of the previous keyframe would be gone.
  EXPECT_TRUE(creator.addObservation(bare, bare.keyframe(k3), tracked).empty());
  EXPECT_TRUE(bare.mObservations.empty());
  EXPECT_EQ(markedPixels(creator.mObservedMask), 5 * 9);
}

TEST(KeyframeCreatorObservations, DescriptorBorderDecides) {
  std::mutex mutex;
  KeyframeCreator creator(zebtest::sharedSceneCamera(), &mutex);
  Map map;
  const TaggedId point = map.insertMapPoint({0, 0, 1}, false);
  const TaggedId k = map.insertKeyframe(SE3d(), pyramidOf(textureImage(6)));
  struct Case {
    Eigen::Vector2d pixel;
    bool added;
  };
  // A descriptor exists for rounded x from 18 to 621 and rounded y from 18 to 461, that is up to
  // width - 19 and height - 19. The pairs 0.2 apart around a half show that the rounded pixel
  // decides and not the tracked one.
  const Case cases[] = {
      {{10.4, 200.0}, false},   // 10 < 18
      {{17.4, 200.0}, false},   // rounds to 17
      {{17.6, 200.0}, true},    // rounds to 18
      {{621.4, 200.0}, true},   // 621 = width - 19
      {{621.6, 200.0}, false},  // 622 = width - 18
      {{300.0, 17.6}, true},   {{300.0, 461.4}, true}, {{300.0, 461.6}, false},
  };
  TrackResult tracked;
  for (const Case& c : cases)
    tracked.mCorrespondences.push_back(correspondence(point, c.pixel, true));
  const std::vector<TaggedId> added = creator.addObservation(map, map.keyframe(k), tracked);
  std::size_t next = 0;
  for (const Case& c : cases) {
    // Rejected pixels leave no gap in the returned ids, so a separate index walks through them.
    // The final comparison catches an observation too many.
    if (!c.added) continue;
    ASSERT_LT(next, added.size()) << c.pixel.transpose();
    EXPECT_EQ(map.findObservation(added[next++])->mPixel, c.pixel);
  }
  EXPECT_EQ(next, added.size());
}

TEST_F(KeyframeCreatorScene, ObservationSearchKeepsToItsCaps) {
  const SE3d poseK = zebtest::sceneFirstView();
  const Eigen::Vector3d centre = zebtest::cameraCentre(poseK);
  std::vector<SE3d> poses = {poseK};  // K, then A, B, C at 1, 2 and 3 cm
  // The steps are about 1.1, 2.2 and 3.2 cm long, far below the neighbour distance of 0.5.
  // Distance therefore excludes none of the three, and only the caps can.
  for (int i = 1; i <= 3; ++i)
    poses.push_back(zebtest::lookAtPose(centre + Eigen::Vector3d(0.01 * i, 0.004 * i, 0),
                                        Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitY()));
  std::vector<zebtest::SceneView> views;
  for (const SE3d& pose : poses) views.push_back(view(pose));
  const CameraModel camera = zebtest::sceneCamera();

  struct Built {
    Map map;
    TaggedId k;
    // The braces build four empty lists, since 4 cannot turn into a list itself. Entry 0 belongs
    // to K, which gets no points of its own and stays empty.
    std::vector<std::vector<TaggedId>> points{4};  // per keyframe
  };
  // Keyframe i sees counts[i] points of its own, at pixels of a grid.
  const auto build = [&](const std::array<int, 4>& counts) {
    // A, B and C go in before K, which gives them the ids 1 to 3 and K the id 4. The expected list
    // below looks the neighbours up by these ids.
    auto b = std::make_unique<Built>();
    std::vector<TaggedId> ids;
    for (std::size_t i = 1; i < 4; ++i)
      ids.push_back(b->map.insertKeyframe(poses[i], pyramidOf(views[i].image)));
    for (std::size_t i = 1; i < 4; ++i)
      for (int j = 0; j < counts[i]; ++j) {
        // The offsets by keyframe separate the points of different keyframes: A starts at (170,
        // 200), B at (190, 250) and C at (210, 300). The coordinates are whole numbers, so the
        // depth is read at exactly the pixel that is projected back, and the point lies on the
        // rendered surface.
        const double u = 150 + 70 * j + 20 * i, v = 150 + 50 * i;
        const double z = views[i].depth.at(int(u), int(v));
        const Eigen::Vector3d X = zebtest::scenePointAt(poses[i], u, v, z);
        const TaggedId p = b->map.insertMapPoint(X, false);
        b->map.insertObservation(ids[i - 1], p, {u, v}, camera.normalize(u, v));
        b->points[i].push_back(p);
      }
    b->k = b->map.insertKeyframe(poseK, pyramidOf(views[0].image));
    return b;
  };
  // Uses the order in which the map itself lists a keyframe's points. Which points count as the
  // first n is thus the map's choice and not the order of insertion in build.
  const auto firstOf = [](const Map& map, const TaggedId& keyframe, std::size_t n) {
    std::vector<TaggedId> out;
    for (const TaggedId& id : map.mapPointsOfKeyframe(keyframe))
      if (out.size() < n) out.push_back(id);
    return out;
  };

  struct Case {
    const char* what;
    std::array<int, 4> counts;
    std::uint8_t maxNeighbors;
    bool trackFirstTwo;  // the first points of A and B are tracked inliers
  };
  // The cap counts K itself as a keyframe, so 3 leaves A and B and 4 adds C. It also limits the
  // points taken in total: with 4, one point of A and one of B leave room for two of C's five.
  const Case cases[] = {
      {"three keyframes: C is not searched", {0, 1, 1, 5}, 3, false},
      {"four keyframes: C's first two are", {0, 1, 1, 5}, 4, false},
      {"no cut, no point", {0, 1, 1, 5}, 0, false},
      {"the candidates are tracked", {0, 1, 1, 5}, 3, true},
      {"three points of A's six", {0, 6, 0, 0}, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto b = build(c.counts);
    Map& map = b->map;
    std::vector<TaggedId> expected;  // searched and (in this scene) found
    // Zero needs its own branch here. 0 - 1 is negative and turns into a huge unsigned value,
    // which the minimum would cut to 3, so that all three neighbours would count as searched.
    if (c.maxNeighbors != 0) {
      for (std::size_t i = 1; i <= std::min<std::size_t>(c.maxNeighbors - 1, 3); ++i)
        for (const TaggedId& id : firstOf(map, TaggedId{std::int64_t(i), 0}, c.maxNeighbors))
          if (expected.size() < c.maxNeighbors) expected.push_back(id);
    }
    TrackResult tracked;
    if (c.trackFirstTwo) {
      for (const std::size_t i : {1, 2}) {
        const TaggedId p = b->points[i][0];
        const Eigen::Vector2d uv = camera.project(poseK * map.findMapPoint(p)->mPosition);
        tracked.mCorrespondences.push_back(
            correspondence(p, Eigen::Vector2d(std::round(uv.x()), std::round(uv.y())), true));
        // A point that is already tracked must not be searched again. It leaves the expected list
        // without another point moving up in its place, so this case ends with the two tracked
        // observations alone.
        expected.erase(std::remove(expected.begin(), expected.end(), p), expected.end());
      }
    }
    KeyframeCreator creator(zebtest::sharedSceneCamera(), &mutex);
    creator.mMaxNeighborKeyframes = c.maxNeighbors;
    const std::vector<TaggedId> added = creator.addObservation(map, map.keyframe(b->k), tracked);
    ASSERT_EQ(added.size(), tracked.mCorrespondences.size() + expected.size());
    std::vector<TaggedId> searched;
    // Observations of tracked inliers come first in the result, so the searched ones start right
    // after them.
    for (std::size_t i = tracked.mCorrespondences.size(); i < added.size(); ++i) {
      const Observation& o = *map.findObservation(added[i]);
      searched.push_back(o.mMapPointId);
      EXPECT_EQ(o.mDescriptors.size(), 1u);
    }
    // Both lists are sorted because the test fixes which points are found, not the order in which
    // the search reports them.
    std::sort(searched.begin(), searched.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(searched, expected);
  }
}

// What the map-point tracker gives for a frame at `pose`: every map point in
// front that projects 20 pixels inside the frame, as an inlier at its
// rounded pixel.
TrackResult trackedAt(const Map& map, const SE3d& pose) {
  const CameraModel camera = zebtest::sceneCamera();
  TrackResult result;
  result.mPose = pose;
  result.mSuccess = true;
  std::vector<TaggedId> ids;
  for (const auto& [id, point] : map.mMapPoints) ids.push_back(id);
  // Sorting by id makes the order of the correspondences independent of the order in which the
  // map's container is walked.
  std::sort(ids.begin(), ids.end());
  for (const TaggedId& id : ids) {
    const MapPoint& point = *map.findMapPoint(id);
    const Eigen::Vector3d c = pose * point.mPosition;
    // Written as a negation so that a depth that is not a number is dropped as well.
    if (!(c.z() > 0)) continue;
    const Eigen::Vector2d uv = camera.project(c);
    // Rounding can move a pixel to 620 or 460 at most, still within the 621 and 461 up to which a
    // descriptor exists. Each inlier made here can therefore become an observation, which the test
    // of new points counts on.
    if (uv.x() < 20 || uv.y() < 20 || uv.x() >= 620 || uv.y() >= 460) continue;
    MapPointCorrespondence m = correspondence(id, uv.array().round(), true);
    m.mMapPoint = point;
    result.mCorrespondences.push_back(m);
  }
  result.mNumInliers = result.mCorrespondences.size();
  return result;
}

// Known points on a grid over the target.
std::vector<KnownPoint> targetGrid(const zebtest::TargetScene& s, int columns, int rows) {
  const Eigen::Vector2d lt = s.target.mTargetLeftTopObjPoint,
                        rb = s.target.mTargetRightBottomObjPoint;
  std::vector<KnownPoint> points;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      KnownPoint p;
      // The added 0.5 puts the points at the centres of the grid cells, so none lies on the edge
      // of the target. With 20 columns the first one is 1/40 of the width from the left edge.
      p.mPosition = Eigen::Vector3d(lt.x() + (rb.x() - lt.x()) * (c + 0.5) / columns,
                                    lt.y() + (rb.y() - lt.y()) * (r + 0.5) / rows, 0.0);
      p.mDescriptors = {numberedDescriptor(r * columns + c)};
      points.push_back(p);
    }
  return points;
}

TEST_F(KeyframeCreatorScene, NewPointsLieOnTheSceneSurface) {
  // Target, box and a strip of the wall in view.
  const Eigen::Vector3d centre = zebtest::cameraCentre(zebtest::sceneFirstView());
  const Eigen::Vector3d look(0.07, -0.08, 0.0);
  const std::vector<SE3d> poses = {
      zebtest::lookAtPose(centre, look, Eigen::Vector3d::UnitY()),
      zebtest::lookAtPose(centre + Eigen::Vector3d(0.03, 0.0, 0.0), look, Eigen::Vector3d::UnitY()),
      zebtest::lookAtPose(centre + Eigen::Vector3d(0.06, -0.005, 0.005), look,
                          Eigen::Vector3d::UnitY())};
  const SE3d& first = poses[0];
  const Eigen::Vector2d lt = scene->target.mTargetLeftTopObjPoint,
                        rb = scene->target.mTargetRightBottomObjPoint;
  // Accepts points above the target's rectangle and within 5 mm of its plane z = 0. Points that
  // pass are left out of the distance statistics, which then describe the rest of the scene.
  const auto onTarget = [&](const Eigen::Vector3d& p) {
    return p.x() >= lt.x() && p.x() <= rb.x() && p.y() >= lt.y() && p.y() <= rb.y() &&
           std::abs(p.z()) < 0.005;
  };

  Map map;
  KeyframeCreator creator(zebtest::sharedSceneCamera(), &mutex);
  ASSERT_EQ(
      creator.createAndAddFromKnownPoints(map, frameAt(first), first, targetGrid(*scene, 20, 15)),
      (TaggedId{1, 0}));
  std::vector<double> offTarget, offFloor;
  for (std::size_t i = 1; i < poses.size(); ++i) {
    // New map points get consecutive ids, so those made by this step run from before + 1 to the
    // last id afterwards.
    const std::int64_t before = map.mLastMapPointId.value;
    const TaggedId k{std::int64_t(i) + 1, 0};
    // This must run before createFromFrame, while the map holds the older points alone. In the
    // second round it includes the points that the first round made.
    const TrackResult tracked = trackedAt(map, poses[i]);
    const zebtest::SceneView seenFromK = view(poses[i]);
    SLAMFrameData frame;
    frame.mFrameId = TaggedId{std::int64_t(i) + 1, TaggedId::kFrameTag};
    frame.mImagePyramid = pyramidOf(seenFromK.image);
    ASSERT_TRUE(creator.createFromFrame(map, frame, tracked));
    EXPECT_FALSE(creator.busy());
    const Keyframe& keyframe = *map.findKeyframe(k);
    EXPECT_EQ(keyframe.mPose.translation, poses[i].translation);
    // Every tracked inlier becomes an observation, and the neighbour search and the new points can
    // only add to that number.
    EXPECT_GE(map.observationsOfKeyframe(k).size(), tracked.mCorrespondences.size());
    int made = 0;
    std::set<int> cells;  // of the extractor's 3 x 2 grid, where K's corners were
    for (std::int64_t v = before + 1; v <= map.mLastMapPointId.value; ++v, ++made) {
      const TaggedId id{v, 0};
      const MapPoint& point = *map.findMapPoint(id);
      EXPECT_EQ(point.mFixed, 0);
      EXPECT_EQ(point.mReferenceKeyframeId, k);
      const IdToId& seen = map.observationsOfMapPoint(id);
      ASSERT_EQ(seen.size(), 2u);  // K and the one neighbour it was matched in
      ASSERT_EQ(seen.count(k), 1u);
      EXPECT_EQ(point.mReferenceObservationId, seen.at(k));
      const Observation& inK = *map.findObservation(seen.at(k));
      EXPECT_FALSE(inK.mDescriptors.empty());
      // Numbers the cells row by row: the pixel (500, 300) is in column 2 of row 1 and gives 2 + 3
      // * 1 = 5. The set has to reach all six numbers.
      cells.insert(int(inK.mPixel.x() * 3 / 640) + 3 * int(inK.mPixel.y() * 2 / 480));
      // Corners next to an observation of K are not offered.
      EXPECT_NE(creator.mObservedMask(int(0.5 * inK.mPixel.x() + 0.5),
                                      int(0.5 * inK.mPixel.y() + 0.5))[0],
                255);
      for (const auto& [other, observation] : seen)
        if (other != k) {
          // A match can come only from a keyframe that existed before K, so its id is smaller.
          EXPECT_LT(other.value, k.value);
          EXPECT_EQ(map.findObservation(observation)->mDescriptors.size(), 1u);
        }
      if (!onTarget(point.mPosition)) {
        offTarget.push_back(zebtest::distanceToScene(scene->scene, point.mPosition));
        // What K sees at the corner: the box or the wall rather than the floor?
        const double depth = seenFromK.depth.at(int(inK.mPixel.x()), int(inK.mPixel.y()));
        // The class is decided by the rendered depth at the corner and not by the triangulated
        // point, whose own error could put it in the wrong group. More than 1 cm off the plane z =
        // 0 counts as box or wall.
        if (zebtest::scenePointAt(poses[i], inK.mPixel.x(), inK.mPixel.y(), depth).z() < -0.01)
          offFloor.push_back(offTarget.back());
      }
    }
    std::printf("keyframe %lld: %zu inliers, %d new map points\n", (long long)k.value,
                tracked.mCorrespondences.size(), made);
    EXPECT_GT(made, 30);
    // The candidates are not all taken from the first cell's corners.
    EXPECT_EQ(cells.size(), 6u);
  }
  ASSERT_GT(offTarget.size(), 20u);
  std::sort(offTarget.begin(), offTarget.end());
  // With an even count this takes the upper of the two middle values. Of 50 distances it is entry
  // 25, and the 90 percent value is entry 45.
  const double median = offTarget[offTarget.size() / 2];
  const double p90 = offTarget[offTarget.size() * 9 / 10];
  std::sort(offFloor.begin(), offFloor.end());
  std::printf(
      "off the target: %zu new points, distance to the surface median %.2f mm, 90%% "
      "%.2f mm; %zu of them off the floor (box, wall), median %.2f mm\n",
      offTarget.size(), 1000 * median, 1000 * p90, offFloor.size(),
      offFloor.empty() ? 0.0 : 1000 * offFloor[offFloor.size() / 2]);
  // Without enough points on the box and the wall, the limits on the median would say little more
  // than that the flat floor is reconstructed well.
  EXPECT_GT(offFloor.size(), 10u);
  EXPECT_LT(median, 0.01);
  EXPECT_LT(p90, 0.03);
  // Regression bounds: 1.5 times what every run measures (3.15 and 7.21 mm).
  EXPECT_LT(median, 0.0047);
  EXPECT_LT(p90, 0.011);
}

TEST_F(KeyframeCreatorScene, NewPointsNeedANeighbourAndUnmaskedCorners) {
  const SE3d poseK = zebtest::sceneFirstView();
  const Eigen::Vector3d centre = zebtest::cameraCentre(poseK);
  const SLAMFrameData frameK = frameAt(poseK);
  const SE3d near = zebtest::lookAtPose(centre + Eigen::Vector3d(0.03, 0, 0),
                                        Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitY());
  const SE3d far = zebtest::lookAtPose(centre + Eigen::Vector3d(0.6, 0, 0), Eigen::Vector3d::Zero(),
                                       Eigen::Vector3d::UnitY());
  const SLAMFrameData frameNear = frameAt(near, 2), frameFar = frameAt(far, 3);
  // kNone leaves the mask empty as in a new creator, which is different from kClear, a mask of the
  // right size without marks. The first must stop the creation of points and the second must allow
  // it.
  enum class Mask { kNone, kClear, kFull };
  struct Case {
    const char* what;
    SE3d neighbour;
    const SLAMFrameData* frame;
    Mask mask;
    bool made;
  };
  // The neighbour 0.6 away is beyond the neighbour distance of 0.5. K then remains alone, below
  // the minimum of two keyframes that counts K itself.
  const Case cases[] = {
      {"neighbour 3 cm away", near, &frameNear, Mask::kClear, true},
      {"neighbour 0.6 m away: K alone", far, &frameFar, Mask::kClear, false},
      {"no mask", near, &frameNear, Mask::kNone, false},
      {"every corner masked", near, &frameNear, Mask::kFull, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Map map;
    KeyframeCreator creator(zebtest::sharedSceneCamera(), &mutex);
    ASSERT_FALSE(
        creator.createAndAddFromKnownPoints(map, *c.frame, c.neighbour, targetGrid(*scene, 10, 10))
            .isNone());
    // K with its corners and the known points it sees (for its depth).
    const TaggedId k = map.insertKeyframe(poseK, frameK.mImagePyramid);
    Keyframe& keyframe = map.keyframe(k);
    for (const auto& corner : creator.detectCorners(*frameK.mImagePyramid)) {
      Keyframe::Keypoint p;
      p.mPosition = corner.position;
      keyframe.mKeypoints.push_back(p);
    }
    const TrackResult tracked = trackedAt(map, poseK);
    for (const MapPointCorrespondence& m : tracked.mCorrespondences)
      map.insertObservation(k, m.mMapPoint.mId, m.mPixel, m.mNormalized);
    if (c.mask != Mask::kNone) {
      // 320 x 240 matches pyramid level 1 of the frame. The clear case relies on a new image
      // holding no 255.
      creator.mObservedMask = GrayImage(320, 240);
      if (c.mask == Mask::kFull)
        for (int y = 0; y < 240; ++y)
          for (int x = 0; x < 320; ++x) creator.mObservedMask(x, y)[0] = 255;
    }
    const std::size_t points = map.mMapPoints.size();
    const std::vector<TaggedId> made = creator.addNewMapPointsFast(map, keyframe);
    EXPECT_EQ(!made.empty(), c.made) << made.size();
    // The map must grow by exactly the returned ids, so the cases that yield nothing must not
    // leave stray points behind either.
    EXPECT_EQ(map.mMapPoints.size(), points + made.size());
  }
}

TEST_F(KeyframeCreatorScene, DrawKeyframeMarksKeypointsAndObservations) {
  const SE3d pose = zebtest::sceneFirstView();
  const SLAMFrameData frame = frameAt(pose);
  Map map;
  KeyframeCreator creator(zebtest::sharedSceneCamera(), &mutex);
  const TaggedId k = map.insertKeyframe(pose, frame.mImagePyramid);
  Keyframe::Keypoint keypoint;
  // Crosses are centred on the rounded pixel: (100.4, 200.6) is drawn at (100, 201), and the
  // observation at (300.6, 100.4) at (301, 100).
  keypoint.mPosition = {100.4, 200.6};
  map.keyframe(k).mKeypoints.push_back(keypoint);
  map.insertObservation(k, map.insertMapPoint({0, 0, 0}, true), {300.6, 100.4}, {0, 0});
  const ZEBVision::RGBImage image = creator.drawKeyframe(map, map.keyframe(k));
  ASSERT_EQ(image.width(), 640);
  ASSERT_EQ(image.height(), 480);
  const auto is = [](const ZEBVision::RGBPixel& p, int r, int g, int b) {
    return p[0] == r && p[1] == g && p[2] == b;
  };
  // Checks the centre and a pixel 3 away along each arm, so the crosses have to reach at least
  // that far.
  for (const auto& [dx, dy] : {std::pair{0, 0}, {3, 0}, {-3, 0}, {0, 3}, {0, -3}}) {
    EXPECT_TRUE(is(image(100 + dx, 201 + dy), 0, 255, 255));
    EXPECT_TRUE(is(image(301 + dx, 100 + dy), 255, 0, 0));
  }
  const GrayImage& grey = frame.mImagePyramid->getImage(0);
  // The pixel (10, 10) is off both crosses and must still show the grey value of the frame.
  EXPECT_EQ(image(10, 10)[1], grey(10, 10)[0]);
}

TEST_F(KeyframeCreatorScene, CreateFromFrameInsertsUnderTheMapMutex) {
  const SE3d first = zebtest::sceneFirstView();
  const SE3d second =
      zebtest::lookAtPose(zebtest::cameraCentre(first) + Eigen::Vector3d(0.03, 0, 0),
                          Eigen::Vector3d::Zero(), Eigen::Vector3d::UnitY());
  Map map;
  KeyframeCreator creator(zebtest::sharedSceneCamera(), &mutex);
  // Seeds the map with the neighbour that the second frame is matched against. It also accounts
  // for the single keyframe that is counted while the mutex is held.
  creator.createAndAddFromKnownPoints(map, frameAt(first), first, targetGrid(*scene, 10, 10));
  const SLAMFrameData frame = frameAt(second, 2);
  const TrackResult tracked = trackedAt(map, second);

  // The mutex is taken before the thread starts, so the keyframe cannot be inserted early however
  // the threads are scheduled.
  std::unique_lock<std::mutex> held(mutex);
  // The thread uses the test's locals by reference, so it has to be joined before they go away.
  // The checks up to the join are therefore of the kind that continues after a failure; leaving
  // the test early would destroy a joinable thread and terminate the program.
  std::thread mapper([&] { creator.createFromFrame(map, frame, tracked); });
  // The creator is busy from its start; after the corners it waits for the
  // mutex to insert the keyframe.
  EXPECT_TRUE(zebtest::eventually([&] { return zebtest::hasWaiter(mutex); }));
  EXPECT_TRUE(creator.busy());
  // Reading the map here does not race with the mapper, which needs the mutex held by this thread
  // before it can insert.
  EXPECT_EQ(map.mKeyframes.size(), 1u);
  // The lock has to be released before the join, because the mapper cannot finish without it and
  // both threads would wait for each other.
  held.unlock();
  mapper.join();
  EXPECT_FALSE(creator.busy());
  ASSERT_EQ(map.mKeyframes.size(), 2u);
  EXPECT_FALSE(map.findKeyframe(TaggedId{2, 0})->mKeypoints.empty());

  // A frame without pixels makes no keyframe and reports it.
  EXPECT_FALSE(creator.createFromFrame(map, SLAMFrameData{}, tracked));
  // The busy flag has to be cleared on the early return too, not only after a completed keyframe.
  EXPECT_FALSE(creator.busy());
  EXPECT_EQ(map.mKeyframes.size(), 2u);
}

}  // namespace
}  // namespace ZEBSDK::SLAM
