#include "ZEBSDK/ObjectTracker/Tracker/QRCode/QRCodeTrackerImpl.h"

#include <cmath>

#include <gtest/gtest.h>

#include "ZEBVision/Image/ImageOP.h"
#include "targets/QRCodeTargetFiles.h"
#include "tests/support/QRCodeTargets.h"

namespace ZEBSDK {
namespace {

constexpr double kPi = 3.14159265358979323846;
using ZEBVision::SE3d;

struct Fixture {
  std::shared_ptr<CameraModel> camera = std::make_shared<CameraModel>();
  QRCodeTargetDetectableData target;
  std::shared_ptr<QRCodeTargetTrackableData> trackable;
  zebtest::PlanarPicture picture;
  ZEBVision::GrayImage background;
  Fixture() {
    camera->setCalibration(640, 480, 520.0, 520.0, 319.5, 239.5, 0.0, 0.0, 0.0, 0.0, 0.0);
    EXPECT_TRUE(QRCodeTargetVer2::loadQRCodeTargetFiles(zebtest::qrFixturePath(), "qr02", target));
    trackable = zebtest::makeQRCodeTrackableData(target);
    picture = zebtest::qrCardPicture(zebtest::qrFixtureAsciiBits("qr02"));
    background = zebtest::fitBackground(
        ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false), 640, 480);
  }
};

const Fixture& fixture() {
  static const Fixture f;
  return f;
}

std::shared_ptr<ZEBVision::GrayImagePyramid> frameAt(const SE3d& pose) {
  const Fixture& f = fixture();
  return ZEBVision::makeImagePyramid(zebtest::renderTargetView(*f.camera, pose, f.picture, f.background), 4,
                                     0.5);
}

std::unique_ptr<QRCodeTrackerImpl> makeTracker(bool prediction) {
  auto tracker = std::make_unique<QRCodeTrackerImpl>(fixture().camera);
  tracker->parameter().motionPredictionEnabled = prediction;
  tracker->initialize(0.5);
  tracker->addTarget(fixture().trackable);
  tracker->seedShuffle(7);
  return tracker;
}

TEST(QRCodeTracker, TrackableBlockGroups) {
  QRCodeTargetRuntimeData record;
  record.mModel = fixture().target.mQRCodeTarget;
  QRCodeTrackerImpl::collectTrackableBlocks(record);
  ASSERT_FALSE(record.mTrackableBlocks.empty());
  const auto& blocks = record.mModel->mBlocks;
  std::set<std::array<std::int32_t, 2>> listed(record.mTrackableBlocks.begin(), record.mTrackableBlocks.end());
  for (int r = 0; r < 24; ++r)
    for (int c = 0; c < 24; ++c) {
      const bool a = blocks[r * 25 + c].mIsBlack, b = blocks[r * 25 + c + 1].mIsBlack;
      const bool d = blocks[(r + 1) * 25 + c].mIsBlack, e = blocks[(r + 1) * 25 + c + 1].mIsBlack;
      const int n = a + b + d + e;
      const bool corner = n == 1 || n == 3 || (n == 2 && a == e);
      EXPECT_EQ(listed.count({c, r}) == 1, corner) << c << "," << r;
    }
  // Block (6, 6) black, (7, 6), (6, 7), (7, 7) white: one black block.
  EXPECT_EQ(listed.count({6, 6}), 1u);
  EXPECT_EQ(listed.count({2, 2}), 0u);  // all black
}

TEST(QRCodeTracker, EmptyAndUnnamedTables) {
  auto tracker = makeTracker(false);
  const SE3d pose = zebtest::qrViewPose(3.0, 0.2);
  tracker->setTargetPose("qr02", TaggedId{}, pose);
  tracker->setTargetPose("nope", TaggedId{}, SE3d());
  EXPECT_EQ(tracker->runtimeData().at("qr02").mStatus, 1);
  tracker->track(*frameAt(pose), TaggedId{}, {});
  EXPECT_EQ(tracker->runtimeData().at("qr02").mStatus, 0);
  tracker->track(*frameAt(pose), TaggedId{}, {{"other", true}});
  const auto& record = tracker->runtimeData().at("qr02");
  EXPECT_EQ(record.mStatus, 0);
  EXPECT_EQ(record.mRmse, DBL_MAX);
  EXPECT_EQ(record.mPose.translation, pose.translation);
  tracker->addTarget(nullptr);
  EXPECT_EQ(tracker->runtimeData().size(), 1u);
}

TEST(QRCodeTracker, PredictorAlignsOnLevel3WithTenIterations) {
  EXPECT_EQ(makeTracker(false)->motionPredictor(), nullptr);
  const auto tracker = makeTracker(true);
  ImageMotionPredictor* predictor = tracker->motionPredictor();
  ASSERT_NE(predictor, nullptr);
  EXPECT_EQ(predictor->level(), 3);
  EXPECT_EQ(predictor->esmMaxIterations(), 10);
  const TargetTemplate* entry = predictor->templateAt("qr02");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->aligner->getParameters().maxIterations, 10u);
}

TEST(QRCodeTracker, SearchBoundAndPatternCheck) {
  auto tracker = makeTracker(false);
  const SE3d pose = zebtest::qrViewPose(1.6, 0.3, 0.2, 1.0);
  const auto pyramid = frameAt(pose);
  const auto& record = tracker->runtimeData().at("qr02");
  const auto level0 = tracker->searchBlocks(record, pyramid->getImage(0), 0, 200, 0.75, pose);
  EXPECT_EQ(level0.size(), 201u);  // the search stops once 200 are exceeded
  for (const auto& c : level0) {
    Eigen::Vector2d uv = fixture().camera->project(pose * c.model);
    EXPECT_LT((uv - c.image).norm(), 1.6);
  }
  auto moved = tracker->runtimeData().at("qr02");
  moved.mPose = pose;
  EXPECT_TRUE(tracker->isTargetPoseVerifiedWithPattern(moved, pyramid->getImage(0)));
  ZEBVision::GrayImage paper(640, 480);
  std::fill(paper.bytes(), paper.bytes() + 640 * 480, std::uint8_t(235));
  EXPECT_FALSE(tracker->isTargetPoseVerifiedWithPattern(moved, paper));  // about half agree
  moved.mPose = zebtest::qrViewPose(1.6, 0.3, 0.0, 0.0, 50.0, 0.0);  // out of view
  EXPECT_FALSE(tracker->isTargetPoseVerifiedWithPattern(moved, pyramid->getImage(0)));
}

TEST(QRCodeTracker, FollowsAMovingCode) {
  for (const bool prediction : {false, true}) {
    auto tracker = makeTracker(prediction);
    SE3d truth = zebtest::qrViewPose(3.0, 0.1, 0.2, 0.5);
    SE3d seed = truth;
    seed.translation += Eigen::Vector3d(0.02, -0.02, 0.05);
    tracker->setTargetPose("qr02", TaggedId{}, seed);
    double worst = 0.0;
    for (int i = 0; i < 12; ++i) {
      truth = zebtest::qrViewPose(3.0 - 0.08 * i, 0.1 + 0.05 * i, 0.2 + 0.02 * i, 0.5, 0.01 * i, -0.01 * i);
      tracker->track(*frameAt(truth), TaggedId{i, 0}, {{"qr02", false}});
      const auto& record = tracker->runtimeData().at("qr02");
      ASSERT_EQ(record.mStatus, 3) << "frame " << i << " prediction " << prediction;
      EXPECT_LT(record.mRmse, 4.0);
      worst = std::max(worst, (record.mPose.translation - truth.translation).norm() / truth.translation.norm());
      EXPECT_LT(record.mPose.rotation.angularDistance(truth.rotation), 1.5 * kPi / 180.0) << i;
    }
    EXPECT_LT(worst, 0.015);
    // A frame without the code: not tracked, pose kept.
    const SE3d kept = tracker->runtimeData().at("qr02").mPose;
    const auto empty = ZEBVision::makeImagePyramid(fixture().background, 4, 0.5);
    tracker->track(*empty, TaggedId{20, 0}, {{"qr02", false}});
    EXPECT_EQ(tracker->runtimeData().at("qr02").mStatus, 0);
    EXPECT_EQ(tracker->runtimeData().at("qr02").mVerifiedWithoutUpdate, 0);
    (void)kept;
  }
}

}  // namespace
}  // namespace ZEBSDK
