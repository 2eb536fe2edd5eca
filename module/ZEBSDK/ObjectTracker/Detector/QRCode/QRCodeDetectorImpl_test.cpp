#include "ZEBSDK/ObjectTracker/Detector/QRCode/QRCodeDetectorImpl.h"

#include <cmath>

#include <gtest/gtest.h>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/QRCodeTargets.h"

namespace ZEBSDK {
namespace {

constexpr double kPi = 3.14159265358979323846;

QRCodeDetectorParameter defaults() {
  QRCodeDetectorParameter p;
  p.binaryThresholdValues = {127, 177, 77};
  return p;
}

std::shared_ptr<CameraModel> camera640() {
  auto camera = std::make_shared<CameraModel>();
  camera->setCalibration(640, 480, 520.0, 520.0, 319.5, 239.5, 0.0, 0.0, 0.0, 0.0, 0.0);
  return camera;
}

const ZEBVision::GrayImage& background640() {
  static const ZEBVision::GrayImage bg = zebtest::fitBackground(
      ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false), 640, 480);
  return bg;
}

struct Fixtures {
  std::vector<QRCodeTargetDetectableData> targets;
  Fixtures() {
    for (const std::string name : {"qr01", "qr02", "qr03"}) {
      targets.emplace_back();
      EXPECT_TRUE(QRCodeTargetVer2::loadQRCodeTargetFiles(zebtest::qrFixturePath(), name, targets.back()));
    }
  }
};

const Fixtures& fixtures() {
  static const Fixtures f;
  return f;
}

std::unique_ptr<QRCodeDetectorImpl> makeDetector(const std::vector<int>& registered = {0, 1, 2}) {
  auto detector = std::make_unique<QRCodeDetectorImpl>();
  EXPECT_TRUE(detector->setParameter(defaults()));
  detector->setCamera(camera640());
  for (const int i : registered)
    EXPECT_TRUE(detector->addTarget(fixtures().targets[i].mTargetName, &fixtures().targets[i]));
  return detector;
}

double rotationError(const ZEBVision::SE3d& a, const ZEBVision::SE3d& b) {
  return a.rotation.normalized().angularDistance(b.rotation.normalized());
}

TEST(QRCodeMarkerCandidates, ThreeFinderPatternsOnAWhiteFrame) {
  ZEBVision::GrayImage frame(160, 160);
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 160; ++x) {
      bool black = false;
      for (const auto& [x0, y0] : {std::pair{20, 20}, {100, 20}, {20, 100}}) {
        const int mx = (x - x0), my = (y - y0);
        if (mx < 0 || my < 0 || mx >= 35 || my >= 35) continue;
        const int cx = mx / 5, cy = my / 5;
        black = std::min(std::min(cx, cy), std::min(6 - cx, 6 - cy)) != 1;
      }
      frame(x, y)[0] = black ? 0 : 255;
    }
  QRCodeDetectorImpl detector;
  QRCodeDetectorParameter p = defaults();
  p.binaryThresholdValues = {127};
  ASSERT_TRUE(detector.setParameter(p));
  ZEBVision::GrayImage binary(160, 160);
  const auto rectangles = detector.collectRectangleCandidates([&] {
    ZEBVision::thresholdBinary(frame, binary, 127);
    return binary;
  }());
  EXPECT_EQ(rectangles.size(), 9u);
  EXPECT_EQ(detector.filterByCornerAngles(rectangles).size(), 9u);
  std::vector<MarkerCandidate> candidates;
  detector.searchMarkerCandidatesOverThresholds(frame, binary, candidates);
  ASSERT_EQ(candidates.size(), 3u);
  const double expected[3][10] = {
      {20, 55, 20, 19, 54, 19, 55, 54, 37.4857, 36.4857},
      {100, 55, 100, 19, 134, 19, 135, 54, 117.4857, 36.4857},
      {20, 135, 20, 99, 54, 99, 55, 134, 37.4857, 116.4857}};
  for (int i = 0; i < 3; ++i) {
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(candidates[i].mCorners[k].x(), expected[i][2 * k]) << i << k;
      EXPECT_EQ(candidates[i].mCorners[k].y(), expected[i][2 * k + 1]) << i << k;
    }
    EXPECT_NEAR(candidates[i].mCenter.x(), expected[i][8], 5e-5);
    EXPECT_NEAR(candidates[i].mCenter.y(), expected[i][9], 5e-5);
  }
  // No thresholds: nothing found, the binary image untouched.
  binary(0, 0)[0] = 7;
  p.binaryThresholdValues.clear();
  ASSERT_TRUE(detector.setParameter(p));
  candidates.clear();
  detector.searchMarkerCandidatesOverThresholds(frame, binary, candidates);
  EXPECT_TRUE(candidates.empty());
  EXPECT_EQ(binary(0, 0)[0], 7);
  p.scanLineStrideInterval = 0;
  EXPECT_FALSE(detector.setParameter(p));
}

TEST(QRCodeDetectorHelpers, Bounds) {
  const Eigen::Vector3d xAxis(0, 1, 0);  // the line y = 0
  EXPECT_TRUE(QRCodeDetectorImpl::isEdgeOnLine({0, 0.3}, {1, 0.3}, xAxis));
  EXPECT_FALSE(QRCodeDetectorImpl::isEdgeOnLine({0, 0.35}, {1, 0}, xAxis));
  EXPECT_FALSE(QRCodeDetectorImpl::isEdgeOnLine({0, 0}, {1, 0}, Eigen::Vector3d(0, 0, 1)));
  // Four points with squared cross ratio 104976 / 75625 and shifted ones.
  const double r = 104976.0 / 75625.0;
  EXPECT_TRUE(QRCodeDetectorImpl::isCrossRatioConsistent({0, 0}, {7, 0}, {18, 0}, {25, 0}, r, 0.08));
  EXPECT_FALSE(QRCodeDetectorImpl::isCrossRatioConsistent({0, 0}, {7, 0}, {18, 0}, {25, 0}, r + 0.08, 0.08));
  EXPECT_TRUE(QRCodeDetectorImpl::isCrossRatioConsistent({0, 0}, {7, 0}, {18, 0}, {25, 0}, r + 0.0799, 0.08));
  EXPECT_FALSE(QRCodeDetectorImpl::isCrossRatioConsistent({0, 0}, {0, 9}, {0, 18}, {0, 25}, r, 0.08));
}

TEST(QRCodeDetector, EmptyRequestsAndEmptyFrames) {
  auto detector = makeDetector();
  EXPECT_FALSE(detector->detect(background640(), {}, {}, TaggedId{}));
  EXPECT_TRUE(detector->getResults().empty());
  EXPECT_FALSE(detector->detect(background640(), {}, {"qr01", "nope"}, TaggedId{}));
  ASSERT_EQ(detector->getResults().size(), 2u);
  const QRCodeDetectionResult& r = detector->getResults().at("qr01");
  EXPECT_FALSE(r.mDetected);
  EXPECT_EQ(r.mHomography, Eigen::Matrix3d::Zero());
  EXPECT_EQ(r.mFrameId, TaggedId::none());
  EXPECT_FALSE(detector->detect(ZEBVision::GrayImage(), {}, {"qr01"}, TaggedId{}));
  EXPECT_FALSE(detector->addTarget("x", nullptr));
}

TEST(QRCodeDetector, IdentifiesEachFixtureAtAnyRotation) {
  auto detector = makeDetector();
  const auto camera = camera640();
  const std::set<std::string> all{"qr01", "qr02", "qr03"};
  unsigned seed = 1;
  for (int t = 0; t < 3; ++t) {
    const auto picture = zebtest::qrCardPicture(zebtest::qrFixtureAsciiBits(fixtures().targets[t].mTargetName));
    for (const double degrees : {0.0, 37.0, 90.0, 161.0, 235.0, 300.0}) {
      const auto pose = zebtest::qrViewPose(3.0, degrees * kPi / 180.0, 0.3, degrees, 0.2, -0.1);
      const auto frame =
          zebtest::blurAndNoise(zebtest::renderTargetView(*camera, pose, picture, background640()), 4, seed++);
      EXPECT_TRUE(detector->detect(frame, {}, all, TaggedId{}));
      for (const auto& [name, result] : detector->getResults()) {
        const bool expected = name == fixtures().targets[t].mTargetName;
        EXPECT_EQ(result.mDetected, expected) << name << " at " << degrees;
        if (!expected || !result.mDetected) continue;
        EXPECT_LT(rotationError(result.mPose, pose), 2.0 * kPi / 180.0) << degrees;
        EXPECT_LT((result.mPose.translation - pose.translation).norm(), 0.03 * 3.0) << degrees;
      }
    }
  }
}

TEST(QRCodeDetector, TwoCodesKeepTheirNamesAndStrangersAreNotReported) {
  const auto camera = camera640();
  auto twoCodes = [&](const zebtest::PlanarPicture& left, const zebtest::PlanarPicture& right) {
    const auto a = zebtest::renderTargetView(*camera, zebtest::qrViewPose(4.0, 0.4, 0, 0, -0.9, 0.1), left,
                                             background640());
    return zebtest::renderTargetView(*camera, zebtest::qrViewPose(4.0, -2.0, 0.4, 1.0, 0.8, -0.1), right, a);
  };
  const auto bits1 = zebtest::qrFixtureAsciiBits("qr01"), bits2 = zebtest::qrFixtureAsciiBits("qr02");
  auto detector = makeDetector();
  EXPECT_TRUE(detector->detect(twoCodes(zebtest::qrCardPicture(bits1), zebtest::qrCardPicture(bits2)), {},
                               {"qr01", "qr02", "qr03"}, TaggedId{}));
  const auto& results = detector->getResults();
  EXPECT_TRUE(results.at("qr01").mDetected);
  EXPECT_TRUE(results.at("qr02").mDetected);
  EXPECT_FALSE(results.at("qr03").mDetected);
  EXPECT_LT(results.at("qr01").mPose.translation.x(), 0.0);
  EXPECT_GT(results.at("qr02").mPose.translation.x(), 0.0);

  // Only qr03 registered: qr01 and qr02 are strangers; a mirrored qr03 is not qr03.
  auto only3 = makeDetector({2});
  const auto bits3 = zebtest::qrFixtureAsciiBits("qr03");
  EXPECT_FALSE(only3->detect(twoCodes(zebtest::qrCardPicture(bits1), zebtest::qrCardPicture(bits3, 8, true)),
                             {}, {"qr03"}, TaggedId{}));
  EXPECT_FALSE(only3->getResults().at("qr03").mDetected);

  // A tracked code is blacked out and not detected again.
  auto masked = makeDetector();
  const auto frame = twoCodes(zebtest::qrCardPicture(bits1), zebtest::qrCardPicture(bits2));
  EXPECT_TRUE(masked->detect(frame, {{"qr01", zebtest::qrViewPose(4.0, 0.4, 0, 0, -0.9, 0.1)}},
                             {"qr01", "qr02"}, TaggedId{}));
  EXPECT_FALSE(masked->getResults().at("qr01").mDetected);
  EXPECT_TRUE(masked->getResults().at("qr02").mDetected);
}

}  // namespace
}  // namespace ZEBSDK
