#include "ZEBSDK/ObjectTracker/Tracker/ImageTarget/ImageTargetTrackerImpl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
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
  target.mCamera.setIntrinsics({double(kTargetW), double(kTargetW)},
                               {kTargetW / 2.0, kTargetH / 2.0});
  const GrayImage& img = f.picture.image;
  for (int y = 10; y < kTargetH - 10; y += 5)
    for (int x = 10; x < kTargetW - 10; x += 5) {
      ImageTargetKeypoint k;
      k.mImagePoint = {double(x), double(y)};
      k.mObjectPoint =
          f.picture.leftTop + (Eigen::Vector2d(x, y) + Eigen::Vector2d(0.5, 0.5)) * pixel;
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
  return ZEBVision::makeImagePyramid(
      zebtest::renderTargetView(*f.camera, pose, f.picture, f.background), 4, 0.5);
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
  seed.rotation =
      seed.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY()));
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
  for (const auto& [id, state] : pointsOf(r->points)) inliers += state.states[0] == 4;  // inlier
  EXPECT_EQ(inliers, r->inliers);

  // Without prediction levels 2, 1 and 0 are tracked.
  auto plain = makeTracker(false);
  plain->setTargetPose("blobs", TaggedId{1, 255}, seed);
  plain->track(frameAt(truth), TaggedId{1, 255}, kRequested);
  EXPECT_TRUE(plain->runtimeData("blobs")->levelTracked[2]);
  EXPECT_TRUE(plain->findRuntime("blobs")->tracked);
}

// A seed is what a detection reports: it may come frames late, the target
// since moved, and it may be wrong. A late seed is searched wider; a seed
// that is far off is refused, never reported at the pose the track settles on.
TEST(ImageTargetTracker, LateSeedsAreSearchedWiderAndWrongSeedsRefused) {
  const SE3d truth = poseOf(0.01, -0.01, 0.4, 30, 10);
  const double pixel = 0.4 / 300.0;  // metres per pixel at the target's distance
  const auto frame = frameAt(truth);
  struct Case {
    const char* what;
    Eigen::Vector3d shiftPixels;  // of the seed in the image
    Eigen::Vector3d turnAxis;     // in the target's frame
    double turnDeg;
    int age;  // frames from the seed's frame to the tracked one
    bool tracked;
  };
  const Case cases[] = {
      {"seed of this frame", {4, -3, 0}, {0, 1, 0}, 2, 0, true},
      {"two frames late, target moved 20 px", {16, -12, 0}, {0, 1, 0}, 3, 2, true},
      {"three frames late, target moved 25 px", {-20, 15, 0}, {1, 0, 0}, 3, 3, true},
      {"90 degrees about x", {0, 0, 0}, {1, 0, 0}, 90, 0, false},
      {"90 degrees about -x", {0, 0, 0}, {1, 0, 0}, -90, 0, false},
      {"90 degrees about y", {0, 0, 0}, {0, 1, 0}, 90, 0, false},
      {"90 degrees about z", {0, 0, 0}, {0, 0, 1}, 90, 0, false},
      {"90 degrees about x, late", {0, 0, 0}, {1, 0, 0}, -90, 2, false},
      {"90 degrees about z, late", {0, 0, 0}, {0, 0, 1}, 90, 2, false},
  };
  for (const bool prediction : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (prediction ? ", prediction on" : ", prediction off"));
      auto tracker = makeTracker(prediction);
      SE3d seed = truth;
      seed.translation += pixel * c.shiftPixels;
      seed.rotation = seed.rotation * Eigen::Quaterniond(Eigen::AngleAxisd(
                                          c.turnDeg * M_PI / 180.0, c.turnAxis.normalized()));
      tracker->setTargetPose("blobs", TaggedId{10 - c.age, 255}, seed);
      tracker->track(frame, TaggedId{10, 255}, kRequested);
      const ImageTrackerRuntime& r = *tracker->findRuntime("blobs");
      EXPECT_EQ(r.tracked, c.tracked);
      if (!c.tracked || !r.tracked) continue;
      EXPECT_LT((r.pose.translation - truth.translation).norm(), 0.002);
      EXPECT_LT(rotationErrorDeg(r.pose, truth), 1.0);
    }
}

// A detection lands frames after the frame it was made on, the target moving
// 16 px and turning 2 degrees per frame since: 96 px and 12 degrees by the
// current frame, beyond a search around the seed. Carried over the frames
// between, it is found on each; a frame on the way without the target is
// bridged from the last frame found.
TEST(ImageTargetTracker, LateSeedIsCarriedOverTheFramesSince) {
  const double step = 16 * 0.4 / 300.0;  // metres per frame at 0.4 m
  std::vector<SE3d> path;
  for (int i = 0; i <= 6; ++i)
    path.push_back(poseOf((i - 3) * step, 0.005 * i, 0.4, 20 + 2 * i, 2 * i));
  const auto blank = ZEBVision::makeImagePyramid(fixture().background, 4, 0.5);
  struct Case {
    const char* what;
    bool carried;
    int blankFrame;  // -1: none
    bool tracked;
  };
  const Case cases[] = {
      {"carried over the frames since", true, -1, true},
      {"a frame without the target on the way", true, 3, true},
      {"searched for on the current frame only", false, -1, false},
  };
  for (const bool prediction : {true, false})
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (prediction ? ", prediction on" : ", prediction off"));
      auto tracker = makeTracker(prediction);
      SE3d seed = path[0];
      seed.translation += Eigen::Vector3d(0.002, -0.001, 0.004);
      tracker->setTargetPose("blobs", TaggedId{100, 255}, seed);
      if (c.carried) {
        std::vector<PastFrame<std::shared_ptr<const ZEBVision::GrayImagePyramid>>> frames;
        for (int i = 0; i < 6; ++i)
          frames.push_back(
              {TaggedId{100 + i, 255}, i == c.blankFrame ? blank : frameAt(path[std::size_t(i)])});
        tracker->catchUp("blobs", frames);
      }
      tracker->track(frameAt(path[6]), TaggedId{106, 255}, kRequested);
      const ImageTrackerRuntime& r = *tracker->findRuntime("blobs");
      EXPECT_EQ(r.frameId.value, 106);
      EXPECT_EQ(r.tracked, c.tracked);
      if (!c.tracked || !r.tracked) continue;
      EXPECT_LT((r.pose.translation - path[6].translation).norm(), 0.002);
      EXPECT_LT(rotationErrorDeg(r.pose, path[6]), 1.0);
    }
  // A target that is tracked is not carried: its record stays as it is.
  auto tracker = makeTracker(true);
  tracker->setTargetPose("blobs", TaggedId{1, 255}, path[6]);
  tracker->track(frameAt(path[6]), TaggedId{2, 255}, kRequested);
  ASSERT_TRUE(tracker->findRuntime("blobs")->tracked);
  tracker->catchUp("blobs", {{TaggedId{1, 255}, frameAt(path[0])}});
  EXPECT_EQ(tracker->findRuntime("blobs")->frameId.value, 2);
  EXPECT_TRUE(tracker->findRuntime("blobs")->tracked);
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

// A level-0 view with three kinds of keypoint: ones that match (on the
// rendered target, correlation >= 0.9 at the true pose), ones correlated
// against a flat region (the frame's upper part is wiped) and ones outside
// the image (the target straddles the left border).
struct LevelScene {
  SE3d truth = poseOf(-0.08, 0.0, 0.3, 0, 0);
  GrayImage image;
  std::vector<std::int64_t> good, flat, outside;
};

const LevelScene& levelScene() {
  static const LevelScene scene = [] {
    LevelScene s;
    const Fixture& f = fixture();
    s.image = zebtest::renderTargetView(*f.camera, s.truth, f.picture, f.background);
    for (int y = 0; y < 125; ++y)
      for (int x = 0; x < s.image.width(); ++x) s.image(x, y)[0] = 110;
    auto probe = makeTracker(false);
    TargetRuntimeData r("probe", *f.trackable, f.camera);
    for (const auto& [id, kp] : f.trackable->keypoints) {
      const Eigen::Vector2d uv = probe->levelCamera(0).project(
          s.truth * Eigen::Vector3d(kp.objectPoint.x(), kp.objectPoint.y(), 0.0));
      if (uv.x() < 6.0) {
        s.outside.push_back(id.value);
      } else if (uv.x() > 20.0 && uv.x() < 150.0 && uv.y() > 55.0 && uv.y() < 110.0) {
        s.flat.push_back(id.value);
      } else if (uv.x() > 20.0 && uv.x() < 150.0 && uv.y() > 140.0 && uv.y() < 180.0) {
        const auto m =
            probe->findCorrespondence(r, probe->levelCamera(0), s.image,
                                      static_cast<std::uint64_t>(id.value), uv, s.truth, 0);
        if (m[2] >= 0.9 && std::hypot(m[0] - uv.x(), m[1] - uv.y()) < 1.5)
          s.good.push_back(id.value);
      }
    }
    // Matches spread over the band (ids in a row would leave the pose free).
    std::shuffle(s.good.begin(), s.good.end(), std::mt19937(3));
    return s;
  }();
  return scene;
}

// Root mean square image distance of the given keypoints under two poses.
double keypointErrorPx(const CameraModel& camera, const SE3d& a, const SE3d& b,
                       const std::vector<std::int64_t>& ids) {
  double sum = 0.0;
  for (const std::int64_t id : ids) {
    const auto& p = fixture().trackable->keypoints.at(TaggedId{id, 255}).objectPoint;
    const Eigen::Vector3d X(p.x(), p.y(), 0.0);
    sum += (camera.project(a * X) - camera.project(b * X)).squaredNorm();
  }
  return std::sqrt(sum / double(ids.size()));
}

// Equal element by element, NaN matching NaN.
bool samePose(const SE3d& a, const SE3d& b) {
  auto same = [](double x, double y) { return x == y || (std::isnan(x) && std::isnan(y)); };
  for (int i = 0; i < 3; ++i)
    if (!same(a.translation[i], b.translation[i])) return false;
  for (int i = 0; i < 4; ++i)
    if (!same(a.rotation.coeffs()[i], b.rotation.coeffs()[i])) return false;
  return true;
}

// Level-0 stop and acceptance rules. Limits with maxPts candidates wanted:
// attempts > 3 maxPts, geometric rejections > 3 maxPts / 2, and more than
// maxPts examined while fewer than maxPts / 5 matched.
TEST(ImageTargetTracker, LevelStopAndAcceptanceRules) {
  const LevelScene& scene = levelScene();
  ASSERT_GE(scene.good.size(), 230u);
  ASSERT_GE(scene.flat.size(), 100u);
  ASSERT_GE(scene.outside.size(), 60u);
  enum Kind { kGood, kFlat, kOutside, kUnknown, kBehind, kOnCameraPlane, kNonFinitePose };
  struct Run {
    Kind kind;
    int count;
  };
  struct Case {
    const char* what;
    std::int32_t maxPts, minInliers;
    std::vector<Run> list;
    std::size_t matches;
    std::uint64_t nccRejected, outsideImage, behindCamera;
    bool tracked;
  };
  const Case cases[] = {
      {"stops at maxPts matches", 200, 50, {{kGood, 230}}, 200, 0, 0, 0, true},
      {"201 examined, 39 matched", 200, 50, {{kGood, 39}, {kFlat, 300}}, 39, 162, 0, 0, false},
      {"40 matched: on to the attempt limit",
       200,
       50,
       {{kGood, 40}, {kFlat, 600}},
       40,
       561,
       0,
       0,
       false},
      {"geometric rejections count for the early stop",
       200,
       50,
       {{kOutside, 300}},
       0,
       0,
       201,
       0,
       false},
      {"reject limit", 200, 50, {{kGood, 40}, {kOutside, 400}}, 40, 0, 301, 0, false},
      {"small level: attempt limit", 50, 20, {{kGood, 10}, {kFlat, 200}}, 10, 141, 0, 0, false},
      {"small level: 9 of 51 matched", 50, 20, {{kGood, 9}, {kFlat, 60}}, 9, 42, 0, 0, false},
      {"unknown ids count nothing", 50, 20, {{kUnknown, 300}, {kGood, 21}}, 21, 0, 0, 0, true},
      {"exactly minInliers matches", 50, 20, {{kGood, 20}}, 20, 0, 0, 0, false},
      {"one more than minInliers", 50, 20, {{kGood, 21}}, 21, 0, 0, 0, true},
      {"behind the camera", 50, 20, {{kBehind, 100}}, 0, 0, 0, 51, false},
      {"depth 0 is outside, not behind", 50, 20, {{kOnCameraPlane, 100}}, 0, 0, 51, 0, false},
      {"non-finite pose: outside", 50, 20, {{kNonFinitePose, 100}}, 0, 0, 51, 0, false},
  };
  // 0.5 px off the truth, so that an accepted level visibly moves the pose.
  SE3d start = scene.truth;
  start.translation.x() += 0.0005;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto tracker = makeTracker(false);
    tracker->settings().maxPointsToTrack[0] = c.maxPts;
    tracker->settings().minInliersForGoodTrack[0] = c.minInliers;
    TargetRuntimeData r("blobs", *fixture().trackable, fixture().camera);
    std::vector<std::int64_t>& list = r.candidates[0];
    list.clear();
    SE3d pose = start;
    std::size_t good = 0;
    for (const Run& run : c.list)
      for (int i = 0; i < run.count; ++i) {
        switch (run.kind) {
          case kGood:
            list.push_back(scene.good[good++]);
            break;
          case kFlat:
            list.push_back(scene.flat[std::size_t(i) % scene.flat.size()]);
            break;
          case kUnknown:
            list.push_back(1000000 + i);
            break;
          default:
            list.push_back(scene.outside[std::size_t(i) % scene.outside.size()]);
        }
        if (run.kind == kBehind) pose = SE3d(Eigen::Quaterniond::Identity(), {0.0, 0.0, -0.1});
        if (run.kind == kOnCameraPlane) pose = SE3d();
        if (run.kind == kNonFinitePose) pose.translation.y() = std::nan("");
      }
    const SE3d before = pose;
    const bool tracked = tracker->trackLevel(r, 0, tracker->levelCamera(0), scene.image, 3, pose);
    std::size_t matched = 0;
    for (const auto& [id, state] : r.keypointStates) matched += state.scores[0] >= 0.0;
    EXPECT_EQ(matched, c.matches);
    EXPECT_EQ(r.counters[0].nccRejected, c.nccRejected);
    EXPECT_EQ(r.counters[0].outsideImage, c.outsideImage);
    EXPECT_EQ(r.counters[0].behindCamera, c.behindCamera);
    EXPECT_EQ(r.counters[0].patchFailed, 0u);
    ASSERT_EQ(tracked, c.tracked);
    if (tracked) {
      EXPECT_GT(r.inliers[0], std::uint64_t(c.minInliers));
      EXPECT_NE(pose.translation, before.translation);
      // The fit to integral match positions: about their rounding error.
      EXPECT_LT(r.rmse[0] * 300.0, 0.6);
      EXPECT_LT(keypointErrorPx(tracker->levelCamera(0), pose, scene.truth, scene.good), 1.0);
    } else {
      // A failed level leaves the pose exactly as it was; with too few
      // matches no pose update ran at all.
      EXPECT_TRUE(samePose(pose, before));
      EXPECT_EQ(r.inliers[0], 0u);
      EXPECT_EQ(r.rmse[0], DBL_MAX);
    }
  }
}

// The level loop of track(): a failed level does not stop it, but level 0
// decides. Prediction off, so levels 2, 1 and 0 run after the seed.
TEST(ImageTargetTracker, LevelLoopAndTheDecidingLevel) {
  const SE3d truth = poseOf(0.01, -0.01, 0.4, 25, 10);
  struct Case {
    int failingLevel;  // -1: none
    std::array<bool, 3> levels;
    bool tracked;
  };
  const Case cases[] = {
      {-1, {true, true, true}, true},
      {2, {true, true, false}, true},
      {1, {true, false, true}, true},
      {0, {false, true, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failingLevel);
    auto tracker = makeTracker(false);
    if (c.failingLevel >= 0)
      tracker->settings().minInliersForGoodTrack[std::size_t(c.failingLevel)] = 100000;
    tracker->setTargetPose("blobs", TaggedId{1, 255}, truth);
    tracker->track(frameAt(truth), TaggedId{1, 255}, kRequested);
    const TargetRuntimeData& r = *tracker->runtimeData("blobs");
    const ImageTrackerRuntime& view = *tracker->findRuntime("blobs");
    ASSERT_EQ(view.tracked, c.tracked);
    if (c.tracked) {
      for (std::size_t l = 0; l < 3; ++l) EXPECT_EQ(r.levelTracked[l], c.levels[l]) << l;
      EXPECT_LT((view.pose.translation - truth.translation).norm(), 0.002);
      continue;
    }
    // Lost although levels 2 and 1 succeeded: identity pose, every level's
    // results cleared, the nominal RMSE; the next frame starts from the seed.
    EXPECT_TRUE(r.pose.translation.isZero());
    EXPECT_TRUE(r.pose.rotation.coeffs().isApprox(Eigen::Quaterniond::Identity().coeffs()));
    for (int l = 0; l < 5; ++l) {
      EXPECT_FALSE(r.levelTracked[std::size_t(l)]);
      EXPECT_EQ(r.inliers[std::size_t(l)], 0u);
      EXPECT_EQ(r.counters[std::size_t(l)].nccRejected, 0u);
    }
    EXPECT_DOUBLE_EQ(r.rmse[0], 3.0 / 300.0);
    EXPECT_EQ(view.inliers, 0u);
  }
}

TEST(ImageTargetTracker, AddingTargetsAndPendingKeypointStates) {
  ImageTargetTrackerImpl tracker(fixture().camera);  // motion prediction on
  tracker.addTarget(nullptr);
  EXPECT_EQ(tracker.motionPredictor(), nullptr);
  tracker.addTarget(fixture().trackable);
  ASSERT_NE(tracker.motionPredictor(), nullptr);
  // A second target of the same name: the first record stays, the name is
  // registered with the predictor again (its aligner gets the settings back).
  TargetTemplate* entry = tracker.motionPredictor()->templateAt("blobs");
  ESMAligner::Parameters changed = entry->aligner->getParameters();
  changed.maxIterations = 99;
  entry->aligner->setParameters(changed);
  auto twin = std::make_shared<ImageTargetTrackableData>(*fixture().trackable);
  twin->keypoints.clear();
  tracker.addTarget(twin);
  EXPECT_EQ(tracker.runtimeData("blobs")->target, fixture().trackable.get());
  EXPECT_EQ(entry->aligner->getParameters().maxIterations, 5u);
  EXPECT_EQ(tracker.motionPredictor()->size(), 1u);

  auto other = std::make_shared<ImageTargetTrackableData>(*fixture().trackable);
  other->name = "other";
  tracker.addTarget(other);
  tracker.initialize(0.5);
  // Pending states go to the first requested record of the next track() (in
  // the order the targets were added), whichever target they were meant for.
  KeypointState marked;
  marked.scores[3] = 0.5;  // level-0 status 0: kept by prepare
  const auto frame = frameAt(poseOf(0, 0, 0.4, 10, 0));
  tracker.pendingKeypointStates[777777] = marked;
  tracker.track(frame, TaggedId{1, 255}, {{"other", true}});
  EXPECT_TRUE(tracker.pendingKeypointStates.empty());
  ASSERT_EQ(tracker.runtimeData("other")->keypointStates.count(777777), 1u);
  EXPECT_EQ(tracker.runtimeData("other")->keypointStates.at(777777).scores[3], 0.5);
  EXPECT_EQ(tracker.runtimeData("blobs")->keypointStates.count(777777), 0u);
  tracker.pendingKeypointStates[888888] = marked;
  tracker.track(frame, TaggedId{2, 255}, {{"other", true}, {"blobs", true}});
  EXPECT_EQ(tracker.runtimeData("blobs")->keypointStates.count(888888), 1u);
  EXPECT_EQ(tracker.runtimeData("other")->keypointStates.count(888888), 0u);
  EXPECT_TRUE(tracker.pendingKeypointStates.empty());
}

// The local warp needs a positive, finite determinant; a target plane
// mapping that collapses makes it exactly 0.
TEST(ImageTargetTracker, LocalWarpNeedsAPositiveFiniteDeterminant) {
  auto tracker = makeTracker(false);
  const SE3d pose = poseOf(0.0, 0.0, 0.4, 20, 0);
  const ImageTargetTrackableData& built = *fixture().trackable;
  const auto& kp = built.keypoints.begin()->second;
  const std::uint64_t id = static_cast<std::uint64_t>(kp.id.value);
  const Eigen::Vector2d projected = tracker->levelCamera(0).project(
      pose * Eigen::Vector3d(kp.objectPoint.x(), kp.objectPoint.y(), 0.0));
  struct Case {
    const char* what;
    Eigen::Vector2d planeScale;
    bool ok;
  };
  const Case cases[] = {
      {"as built", built.planeScale, true},
      {"collapsed plane: determinant 0", Eigen::Vector2d::Zero(), false},
      {"NaN scale", {std::nan(""), built.planeScale.y()}, false},
      {"infinite scale", {built.planeScale.x(), HUGE_VAL}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImageTargetTrackableData target = built;
    target.planeScale = c.planeScale;
    PatchWarp warp;
    double det = -1.0;
    EXPECT_EQ(
        tracker->computePatchWarp(target, tracker->levelCamera(0), id, projected, pose, warp, det),
        c.ok);
    if (c.planeScale.isZero()) {
      EXPECT_EQ(det, 0.0);
    }
    if (c.ok) {
      EXPECT_GT(det, 0.0);
    }
  }
}

// Matcher radii come from the search ranges current at initialize(); a
// negative range searches only the predicted position.
TEST(ImageTargetTracker, SearchRadiiFromTheSettingsAtInitialize) {
  ImageTargetTrackerImpl tracker(fixture().camera);
  tracker.settings().nccSearchRange = {-3, 0, 127, 5, 9};
  tracker.initialize(0.5);
  const std::int32_t expected[] = {0, 0, 127};
  for (int l = 0; l < 3; ++l) EXPECT_EQ(tracker.matcher(l).radius(), expected[l]) << l;
  EXPECT_EQ(tracker.levelCamera(2).width, 80);
}

}  // namespace
}  // namespace ZEBSDK
