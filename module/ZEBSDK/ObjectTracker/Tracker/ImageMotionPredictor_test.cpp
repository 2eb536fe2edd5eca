#include "ZEBSDK/ObjectTracker/Tracker/ImageMotionPredictor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include <Eigen/Geometry>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

using SE3d = ZEBVision::SE3<double>;
using ZEBVision::GrayImage;

// A textured plane z = 0 (target coordinates, metres) seen by a 320 x 240
// pinhole camera; analytic, so the frames are exact for any pose.
constexpr int kW = 320, kH = 240;

std::shared_ptr<ZEBVision::CameraRadTan> camera() {
  auto c = std::make_shared<ZEBVision::CameraRadTan>();
  c->width = kW;
  c->height = kH;
  c->setIntrinsics({300.0, 300.0}, {160.0, 120.0});
  return c;
}

double planeTexture(double X, double Y) {
  if (std::abs(X) > 0.12 || std::abs(Y) > 0.09) return 60.0;
  return 128.0 + 50.0 * std::sin(95.0 * X) * std::cos(80.0 * Y) +
         40.0 * std::sin(40.0 * X + 55.0 * Y);
}

std::shared_ptr<ZEBVision::GrayImagePyramid> frame(const SE3d& pose, int levels = 3) {
  GrayImage img(kW, kH);
  const Eigen::Matrix3d Rt = pose.rotationMatrix().transpose();
  const Eigen::Vector3d c = -(Rt * pose.translation);  // camera centre in target coordinates
  for (int v = 0; v < kH; ++v)
    for (int u = 0; u < kW; ++u) {
      const Eigen::Vector3d d = Rt * Eigen::Vector3d((u - 160.0) / 300.0, (v - 120.0) / 300.0, 1.0);
      const double lambda = -c.z() / d.z();
      const Eigen::Vector3d p = c + lambda * d;
      img(u, v)[0] = std::uint8_t(std::lround(lambda > 0 ? planeTexture(p.x(), p.y()) : 0.0));
    }
  return ZEBVision::makeImagePyramid(img, static_cast<std::uint8_t>(levels), 0.5);
}

SE3d poseAt(double x, double y, double z, double yawDeg) {
  const Eigen::Quaterniond q(Eigen::AngleAxisd(yawDeg * M_PI / 180.0, Eigen::Vector3d::UnitZ()) *
                             Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX()));
  return SE3d(q, Eigen::Vector3d(x, y, z));
}

const std::vector<Eigen::Vector3d> kOutline = {
    {-0.1, -0.075, 0}, {0.1, -0.075, 0}, {0.1, 0.075, 0}, {-0.1, 0.075, 0}};

TEST(ImageMotionPredictor, NoPredictionWithoutRecentTemplate) {
  ImageMotionPredictor predictor(camera());
  predictor.addTarget("a");
  const SE3d p0 = poseAt(0.0, 0.0, 0.5, 0);
  const auto f0 = frame(p0);
  EXPECT_FALSE(predictor.estimate(*f0, "a", p0, TaggedId{1, 255}, false));  // no level camera
  EXPECT_EQ(predictor.templateAt("b"), nullptr);

  predictor.updateTargetTemplate(*f0, "a", p0, kOutline, TaggedId{1, 255});
  ASSERT_NE(predictor.levelCamera(), nullptr);
  EXPECT_EQ(predictor.levelCamera()->width, 80);
  EXPECT_DOUBLE_EQ(predictor.levelCamera()->focal.x(), 75.0);
  // Frame 3 after a template of frame 1: too old unless forced.
  EXPECT_FALSE(predictor.estimate(*f0, "a", p0, TaggedId{3, 255}, false));
  EXPECT_TRUE(predictor.estimate(*f0, "a", p0, TaggedId{3, 255}, true));
  // A forced estimate on an entry that never stored a template aligns nothing.
  predictor.addTarget("b");
  EXPECT_FALSE(predictor.estimate(*f0, "b", p0, TaggedId{2, 255}, true));
  // A pyramid without the template level.
  const auto shallow = frame(p0, 2);
  EXPECT_FALSE(predictor.estimate(*shallow, "a", p0, TaggedId{2, 255}, false));
  predictor.updateTargetTemplate(*shallow, "a", p0, kOutline, TaggedId{2, 255});
  EXPECT_EQ(predictor.templateAt("a")->frameId.value, 1);
}

TEST(ImageMotionPredictor, ConstantVelocityNeedsNoUpdate) {
  ImageMotionPredictor predictor(camera());
  predictor.addTarget("a");
  const SE3d p0 = poseAt(-0.02, 0.0, 0.5, 0), p1 = poseAt(0.0, 0.0, 0.5, 0),
             p2 = poseAt(0.02, 0.0, 0.5, 0);
  predictor.updateTargetTemplate(*frame(p0), "a", p0, kOutline, TaggedId{10, 255});
  predictor.updateTargetTemplate(*frame(p1), "a", p1, kOutline, TaggedId{11, 255});
  ASSERT_TRUE(predictor.estimate(*frame(p2), "a", p1, TaggedId{12, 255}, false));
  const TargetTemplate& t = *predictor.templateAt("a");
  EXPECT_LT(t.lastError, 10.0);
  EXPECT_EQ(t.aligner->getIteration(), 0u);
  EXPECT_LT((t.predictedPose.translation - p2.translation).norm(), 0.002);
  EXPECT_NEAR(t.predictedPose.rotation.norm(), 1.0, 1e-12);
  EXPECT_LT(t.predictedPose.rotation.angularDistance(p2.rotation), 0.02);
}

// A template stored after a gap (the target lost and found again) knows no
// motion: the motion of the frames before the loss would send the next
// prediction of a target at rest where it went then.
TEST(ImageMotionPredictor, MotionIsForgottenAcrossAGap) {
  ImageMotionPredictor predictor(camera());
  predictor.addTarget("a");
  const SE3d p0 = poseAt(-0.03, 0.0, 0.5, 0), p1 = poseAt(0.0, 0.0, 0.5, 0);
  predictor.updateTargetTemplate(*frame(p0), "a", p0, kOutline, TaggedId{10, 255});
  predictor.updateTargetTemplate(*frame(p1), "a", p1, kOutline, TaggedId{11, 255});
  ASSERT_FALSE(predictor.templateAt("a")->motionHomography.isIdentity(1e-6));
  predictor.updateTargetTemplate(*frame(p1), "a", p1, kOutline, TaggedId{20, 255});
  EXPECT_TRUE(predictor.templateAt("a")->motionHomography.isIdentity(1e-12));
  ASSERT_TRUE(predictor.estimate(*frame(p1), "a", p1, TaggedId{21, 255}, false));
  const TargetTemplate& t = *predictor.templateAt("a");
  EXPECT_EQ(t.aligner->getIteration(), 0u);
  EXPECT_LT((t.predictedPose.translation - p1.translation).norm(), 0.002);
}

TEST(ImageMotionPredictor, AlignmentMovesThePose) {
  ImageMotionPredictor predictor(camera());
  predictor.addTarget("a");
  const SE3d p0 = poseAt(0.0, 0.0, 0.5, 0), p1 = poseAt(0.012, -0.008, 0.5, 2);
  predictor.updateTargetTemplate(*frame(p0), "a", p0, kOutline, TaggedId{5, 255});
  ASSERT_TRUE(predictor.estimate(*frame(p1), "a", p0, TaggedId{6, 255}, false));
  const TargetTemplate& t = *predictor.templateAt("a");
  EXPECT_GE(t.aligner->getIteration(), 1u);
  const double before = (p0.translation - p1.translation).norm();
  EXPECT_LT((t.predictedPose.translation - p1.translation).norm(), 0.3 * before);
}

TEST(ImageMotionPredictor, BoxAtTheBorders) {
  // Level 2 is 80 x 60; origin projections with the box's 20 / 15 offsets.
  struct Case {
    double x;  // target x in metres at 0.5 m: pixel u = 75 * x / 0.5 + 40 at level 2
    bool stored;
    int originX;
  };
  const Case cases[] = {
      {0.0, true, 20}, {0.2, true, 50}, {0.24, true, 56}, {0.265, false, 59}, {-0.3, true, 1}};
  for (const auto& c : cases) {
    ImageMotionPredictor predictor(camera());
    predictor.addTarget("a");
    const SE3d p = SE3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(c.x, 0.0, 0.5));
    predictor.updateTargetTemplate(*frame(p), "a", p, kOutline, TaggedId{1, 255});
    const TargetTemplate& t = *predictor.templateAt("a");
    EXPECT_EQ(!t.frameId.isNone(), c.stored) << c.x;
    EXPECT_EQ(t.origin.x(), c.originX) << c.x;
    if (c.stored) {
      EXPECT_EQ(t.aligner->getTemplate().width(), std::min(40, 80 - c.originX - 2)) << c.x;
    }
  }
}

std::shared_ptr<ZEBVision::GrayImagePyramid> flatFrame(std::uint8_t value) {
  GrayImage img(kW, kH);
  for (int v = 0; v < kH; ++v)
    for (int u = 0; u < kW; ++u) img(u, v)[0] = value;
  return ZEBVision::makeImagePyramid(img, 3, 0.5);
}

// Flat frames give an ESM error of exactly |difference| (and no update): the
// prediction needs a final error below 50.
TEST(ImageMotionPredictor, FinalErrorMustStayBelow50) {
  struct Case {
    std::uint8_t current;
    bool predicted;
  };
  const Case cases[] = {{149, true}, {150, false}, {51, true}, {50, false}};
  const SE3d p0 = poseAt(0.0, 0.0, 0.5, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(int(c.current));
    ImageMotionPredictor predictor(camera());
    predictor.addTarget("a");
    const auto before = flatFrame(100), after = flatFrame(c.current);
    ASSERT_EQ(before->getImage(2)(10, 10)[0], 100);
    ASSERT_EQ(after->getImage(2)(10, 10)[0], c.current);
    predictor.updateTargetTemplate(*before, "a", p0, kOutline, TaggedId{1, 255});
    SE3d moved = p0;
    moved.translation.x() += 0.01;
    EXPECT_EQ(predictor.estimate(*after, "a", moved, TaggedId{2, 255}, false), c.predicted);
    const TargetTemplate& t = *predictor.templateAt("a");
    EXPECT_EQ(t.lastError, std::abs(double(c.current) - 100.0));
    // Without a prediction the pose handed in is kept.
    if (!c.predicted) {
      EXPECT_EQ(t.predictedPose.translation, moved.translation);
    }
  }
}

// Poses whose projections are not finite store no template and predict
// nothing; nothing is converted from a non-finite value.
TEST(ImageMotionPredictor, NonFinitePoses) {
  const double nan = std::nan("");
  const SE3d p0 = poseAt(0.0, 0.0, 0.5, 0);
  SE3d nanPose = p0, onCameraPlane = p0;
  nanPose.translation.x() = nan;
  onCameraPlane.translation.z() = 0.0;
  for (const bool box : {true, false}) {
    for (const SE3d& bad : {nanPose, onCameraPlane}) {
      ImageMotionPredictor predictor(camera());
      predictor.useBoxTemplate = box;
      predictor.addTarget("a");
      predictor.updateTargetTemplate(*frame(p0), "a", bad, kOutline, TaggedId{1, 255});
      EXPECT_TRUE(predictor.templateAt("a")->frameId.isNone()) << box;
    }
    // A stored template, then a non-finite current pose: no prediction.
    ImageMotionPredictor predictor(camera());
    predictor.useBoxTemplate = box;
    predictor.addTarget("a");
    predictor.updateTargetTemplate(*frame(p0), "a", p0, kOutline, TaggedId{1, 255});
    ASSERT_FALSE(predictor.templateAt("a")->frameId.isNone()) << box;
    EXPECT_FALSE(predictor.estimate(*frame(p0), "a", nanPose, TaggedId{2, 255}, false)) << box;
    // A non-finite pose of the next frame keeps the last motion homography.
    predictor.updateTargetTemplate(*frame(p0), "a", nanPose, kOutline, TaggedId{2, 255});
    EXPECT_TRUE(predictor.templateAt("a")->motionHomography.allFinite()) << box;
  }
}

// Prediction images go into the debug folder, named by the frame.
TEST(ImageMotionPredictor, PredictionImagesGoToTheDebugFolder) {
  const std::filesystem::path dir = zebtest::freshTestDirectory("predictor_");
  ImageMotionPredictor predictor(camera());
  predictor.writePredictionImages = true;
  predictor.debugFolder = dir;
  predictor.addTarget("a");
  const SE3d p0 = poseAt(0.0, 0.0, 0.5, 0), p1 = poseAt(0.004, 0.0, 0.5, 0);
  predictor.updateTargetTemplate(*frame(p0), "a", p0, kOutline, TaggedId{41, 255});
  ASSERT_TRUE(predictor.estimate(*frame(p1), "a", p0, TaggedId{42, 255}, false));
  EXPECT_TRUE(std::filesystem::is_regular_file(dir / "predict_00042.png"));
  EXPECT_FALSE(std::filesystem::exists("/predict_00042.png"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ZEBSDK
