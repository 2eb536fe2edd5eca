#include "ZEBSDK/ObjectTracker/Tracker/ImageTarget/ImageTargetTrackerImpl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <Eigen/Geometry>

#include "ZEBVision/Image/ImageOP.h"
#include "targets/Target.h"
#include "targets/TargetManager.h"
#include "targets/TrackableData.h"
#include "tests/support/SceneRenderer.h"

namespace ZEBSDK {
namespace {

using SE3d = ZEBVision::SE3<double>;
using ZEBVision::GrayImage;

constexpr int kTargetW = 240, kTargetH = 180;
constexpr double kWidthMetres = 0.18;

// Blobs of two sizes: random grids of 8 and 3 pixel cells upsampled
// bilinearly and mixed, so that 8x8 patches carry detail on every level.
GrayImage blobTexture(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  auto grid = [&](int cell) {
    GrayImage coarse(w / cell + 2, h / cell + 2);
    for (int y = 0; y < coarse.height(); ++y)
      for (int x = 0; x < coarse.width(); ++x) coarse(x, y)[0] = std::uint8_t(rng() % 256);
    return coarse;
  };
  const GrayImage big = grid(8), small = grid(3);
  GrayImage out(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double v = 0.6 * zebtest::sampleBilinear(big, x / 8.0, y / 8.0) +
                       0.4 * zebtest::sampleBilinear(small, x / 3.0, y / 3.0);
      out(x, y)[0] = std::uint8_t(std::lround(v));
    }
  return out;
}

struct Fixture {
  zebtest::PlanarPicture picture;
  GrayImage background;
  std::shared_ptr<ImageTargetTrackableData> trackable;
  std::shared_ptr<CameraModel> camera;
};

// Trackable data of a blob picture, keypoints on a grid scored by gradient.
Fixture makeFixture() {
  Fixture f;
  f.picture.image = blobTexture(kTargetW, kTargetH, 4);
  const double pixel = kWidthMetres / kTargetW;
  f.picture.factor = {pixel, pixel};
  f.picture.leftTop = -Eigen::Vector2d(kTargetW, kTargetH) * pixel / 2.0;
  ImageTargetDetectableData target;
  target.mTargetName = "blobs";
  target.mImages.push_back(f.picture.image);
  target.mFactorFromImageToPhysics = f.picture.factor;
  target.mTargetLeftTopObjPoint = f.picture.leftTop;
  target.mTargetRightBottomObjPoint = -f.picture.leftTop;
  target.mCamera.width = kTargetW;
  target.mCamera.height = kTargetH;
  target.mCamera.setIntrinsics({double(kTargetW), double(kTargetW)}, {kTargetW / 2.0, kTargetH / 2.0});
  const GrayImage& img = f.picture.image;
  for (int y = 10; y < kTargetH - 10; y += 5)
    for (int x = 10; x < kTargetW - 10; x += 5) {
      ImageTargetKeypoint k;
      k.mImagePoint = {double(x), double(y)};
      k.mObjectPoint = f.picture.leftTop + (Eigen::Vector2d(x, y) + Eigen::Vector2d(0.5, 0.5)) * pixel;
      const int gx = img(x + 1, y)[0] - img(x - 1, y)[0], gy = img(x, y + 1)[0] - img(x, y - 1)[0];
      k.mScore = float(gx * gx + gy * gy);
      k.mLevel = 0;
      target.mKeypoints.push_back(k);
    }
  TargetManager manager(nullptr);
  manager.addImageTargetTrackableData(&target);
  f.trackable = manager.imageTrackableData.at("blobs");
  f.camera = std::make_shared<CameraModel>();
  f.camera->width = 320;
  f.camera->height = 240;
  f.camera->setIntrinsics({300.0, 300.0}, {160.0, 120.0});
  f.background = GrayImage(320, 240);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x) f.background(x, y)[0] = 110;
  return f;
}

const Fixture& fixture() {
  static const Fixture f = makeFixture();
  return f;
}

SE3d poseOf(double x, double y, double z, double tiltDeg, double rollDeg) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(rollDeg * M_PI / 180.0, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(tiltDeg * M_PI / 180.0, Eigen::Vector3d::UnitX()));
  return SE3d(q, Eigen::Vector3d(x, y, z));
}

std::shared_ptr<ZEBVision::GrayImagePyramid> frameAt(const SE3d& pose) {
  const Fixture& f = fixture();
  return ZEBVision::makeImagePyramid(zebtest::renderTargetView(*f.camera, pose, f.picture, f.background),
                                     4, 0.5);
}

double rotationErrorDeg(const SE3d& a, const SE3d& b) {
  return a.rotation.angularDistance(b.rotation) * 180.0 / M_PI;
}

std::unique_ptr<ImageTargetTrackerImpl> makeTracker(bool prediction) {
  auto tracker = std::make_unique<ImageTargetTrackerImpl>(fixture().camera);
  tracker->settings().motionPredictionEnabled = prediction;
  tracker->addTarget(fixture().trackable);
  tracker->initialize(0.5);
  return tracker;
}

const std::unordered_map<std::string, bool> kRequested{{"blobs", true}};

TEST(ImageTargetTrackable, PlaneMappingPutsKeypointsOnTheirObjectPoints) {
  const ImageTargetTrackableData& t = *fixture().trackable;
  ASSERT_FALSE(t.keypoints.empty());
  for (const auto& [id, kp] : t.keypoints) {
    const Eigen::Vector2d n = t.camera.undistort(kp.levelPoints[0]);
    const Eigen::Vector2d plane((n.x() - t.planeOffset.x()) * t.planeScale.x(),
                                (n.y() - t.planeOffset.y()) * t.planeScale.y());
    ASSERT_LT((plane - kp.objectPoint).norm(), 1e-12);
  }
  EXPECT_DOUBLE_EQ(t.planeRect[0], -0.09);
  EXPECT_DOUBLE_EQ(t.planeRect[3], 0.0675);
}

TEST(ImageTargetTracker, SeededTargetIsTrackedAndRefined) {
  auto tracker = makeTracker(true);
  const SE3d truth = poseOf(0.01, -0.01, 0.4, 25, 10);
  SE3d seed = truth;
  seed.translation += Eigen::Vector3d(0.004, -0.003, 0.006);
  seed.rotation = seed.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY()));
  tracker->setTargetPose("blobs", TaggedId{1, 255}, seed);
  tracker->track(frameAt(truth), TaggedId{1, 255}, kRequested);
  const ImageTrackerRuntime* r = tracker->findRuntime("blobs");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->frameId.value, 1);
  ASSERT_TRUE(r->tracked);
  EXPECT_LT((r->pose.translation - truth.translation).norm(), 0.004 * 0.4 / 0.4 * 1.0);
  EXPECT_LT(rotationErrorDeg(r->pose, truth), 1.0);
  EXPECT_GT(r->inliers, 50u);
  // The first frame after a seed skips level 2 with prediction on.
  const TargetRuntimeData* data = tracker->runtimeData("blobs");
  EXPECT_FALSE(data->levelTracked[2]);
  EXPECT_TRUE(data->levelTracked[1]);
  std::size_t inliers = 0;
  for (const auto& [id, state] : r->points) inliers += state.states[0] == 4;  // inlier
  EXPECT_EQ(inliers, r->inliers);

  // Without prediction levels 2, 1 and 0 are tracked.
  auto plain = makeTracker(false);
  plain->setTargetPose("blobs", TaggedId{1, 255}, seed);
  plain->track(frameAt(truth), TaggedId{1, 255}, kRequested);
  EXPECT_TRUE(plain->runtimeData("blobs")->levelTracked[2]);
  EXPECT_TRUE(plain->findRuntime("blobs")->tracked);
}

TEST(ImageTargetTracker, LostTargetsAndUnrequestedOnes) {
  auto tracker = makeTracker(true);
  // Never seeded: starts from the identity pose (target plane through the
  // camera centre) and is lost with the nominal RMSE.
  const auto frame = frameAt(poseOf(0, 0, 0.4, 10, 0));
  tracker->track(frame, TaggedId{1, 255}, kRequested);
  const ImageTrackerRuntime* r = tracker->findRuntime("blobs");
  EXPECT_FALSE(r->tracked);
  EXPECT_DOUBLE_EQ(r->rmse, 3.0 / 300.0);
  EXPECT_EQ(r->inliers, 0u);
  EXPECT_TRUE(r->pose.translation.isZero());
  // A name that was never added changes nothing; an unrequested target keeps
  // its frame id and loses its results.
  tracker->setTargetPose("other", TaggedId{2, 255}, poseOf(0, 0, 0.4, 0, 0));
  EXPECT_EQ(tracker->findRuntime("other"), nullptr);
  tracker->track(frame, TaggedId{2, 255}, {});
  EXPECT_EQ(tracker->findRuntime("blobs")->frameId.value, 1);
  // A pyramid too shallow for the top level leaves the target lost.
  tracker->setTargetPose("blobs", TaggedId{3, 255}, poseOf(0, 0, 0.4, 10, 0));
  const auto shallow = ZEBVision::makeImagePyramid(frame->getImage(0), 2, 0.5);
  tracker->track(shallow, TaggedId{3, 255}, kRequested);
  EXPECT_FALSE(tracker->findRuntime("blobs")->tracked);
  EXPECT_EQ(tracker->findRuntime("blobs")->frameId.value, 3);
  // A level above 4 fails without throwing.
  SE3d pose = poseOf(0, 0, 0.4, 10, 0);
  EXPECT_FALSE(tracker->trackLevel(*tracker->runtimeData("blobs"), 5, tracker->levelCamera(0),
                                   frame->getImage(0), 3, pose));
  // A mirrored view gives no correspondence.
  PatchWarp warp;
  double det = 0.0;
  SE3d mirrored = poseOf(0, 0, 0.4, 180, 0);
  mirrored.translation.z() = 0.4;
  const auto& kp = fixture().trackable->keypoints.begin()->second;
  const Eigen::Vector2d projected = tracker->levelCamera(0).project(
      mirrored * Eigen::Vector3d(kp.objectPoint.x(), kp.objectPoint.y(), 0.0));
  EXPECT_FALSE(tracker->computePatchWarp(*fixture().trackable, tracker->levelCamera(0),
                                         static_cast<std::uint64_t>(kp.id.value), projected,
                                         mirrored, warp, det));
  EXPECT_LT(det, 0.0);
}

// After two seeded frames, 30 px per frame at constant velocity: kept with
// motion prediction, lost at once without it.
TEST(ImageTargetTracker, ConstantVelocityNeedsPrediction) {
  const double step = 30.0 * 0.4 / 300.0;  // 30 px at 0.4 m
  auto pose = [&](int frame) { return poseOf(-0.08 + step * frame, 0.0, 0.4, 15, 0); };
  auto run = [&](bool prediction) {
    auto tracker = makeTracker(prediction);
    int trackedAfterSeeds = 0;
    for (int frame = 0; frame < 5; ++frame) {
      const auto pyr = frameAt(pose(frame));
      if (frame < 2) {
        tracker->track(pyr, TaggedId{frame, 255}, {});  // not requested: forget the last track
        tracker->setTargetPose("blobs", TaggedId{frame, 255}, pose(frame));
      }
      tracker->track(pyr, TaggedId{frame, 255}, kRequested);
      const ImageTrackerRuntime* r = tracker->findRuntime("blobs");
      if (frame < 2) {
        EXPECT_TRUE(r->tracked) << frame;
        continue;
      }
      if (!r->tracked) break;
      EXPECT_LT((r->pose.translation - pose(frame).translation).norm(), 0.004) << frame;
      ++trackedAfterSeeds;
    }
    return trackedAfterSeeds;
  };
  EXPECT_EQ(run(true), 3);
  EXPECT_EQ(run(false), 0);
}

}  // namespace
}  // namespace ZEBSDK
