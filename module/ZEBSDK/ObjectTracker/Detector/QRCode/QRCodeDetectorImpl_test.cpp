/*
 * Tests for the QR-code detector, from single stages up to whole detect() calls on rendered camera
 * views. The stage tests draw small images or project the model's corners themselves and compare
 * corners, counts and accept/reject limits with worked-out values. The frame tests render code
 * cards over a photo at known poses, then compare the reported names and poses with those used for
 * rendering. Code targets, loaded once, and the background are shared by the tests, while each
 * test builds its own detectors, because settings, registered targets and results are kept inside
 * the detector.
 */
#include "ZEBSDK/ObjectTracker/Detector/QRCode/QRCodeDetectorImpl.h"

#include <cmath>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/QRCodeTargets.h"

namespace ZEBSDK {
namespace {

constexpr double kPi = 3.14159265358979323846;

// The order matters: a later threshold is tried only when the earlier ones gave fewer than three
// marker candidates, so 127 decides first.
QRCodeDetectorParameter defaults() {
  QRCodeDetectorParameter p;
  p.binaryThresholdValues = {127, 177, 77};
  return p;
}

// 319.5 and 239.5 are (640 - 1) / 2 and (480 - 1) / 2, the middle of the image when pixel centres
// lie at whole numbers.
std::shared_ptr<CameraModel> camera640() {
  auto camera = std::make_shared<CameraModel>();
  camera->setCalibration(640, 480, 520.0, 520.0, 319.5, 239.5, 0.0, 0.0, 0.0, 0.0, 0.0);
  return camera;
}

// Read and fitted on the first call only; later calls return the same image, so callers must
// render onto a copy.
const ZEBVision::GrayImage& background640() {
  static const ZEBVision::GrayImage bg = zebtest::fitBackground(
      ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false), 640,
      480);
  return bg;
}

// Tests pick targets by index: 0 is qr01, 1 is qr02 and 2 is qr03. Changing the order of the names
// changes what makeDetector({0}) and makeDetector({2}) register.
struct Fixtures {
  std::vector<QRCodeTargetDetectableData> targets;
  Fixtures() {
    for (const std::string name : {"qr01", "qr02", "qr03"}) {
      targets.emplace_back();
      EXPECT_TRUE(
          QRCodeTargetVer2::loadQRCodeTargetFiles(zebtest::qrFixturePath(), name, targets.back()));
    }
  }
};

// Detectors keep plain pointers to these targets. The static object outlives each test's
// detectors, and its vector is complete before anyone can take an address, so no later growth
// moves the elements.
const Fixtures& fixtures() {
  static const Fixtures f;
  return f;
}

// `registered` holds indices into the fixtures. The first one also supplies the finder-pattern
// templates and the cross ratio, so an empty list would leave the detector without either.
std::unique_ptr<QRCodeDetectorImpl> makeDetector(const std::vector<int>& registered = {0, 1, 2}) {
  auto detector = std::make_unique<QRCodeDetectorImpl>();
  EXPECT_TRUE(detector->setParameter(defaults()));
  detector->setCamera(camera640());
  for (const int i : registered)
    EXPECT_TRUE(detector->addTarget(fixtures().targets[i].mTargetName, &fixtures().targets[i]));
  return detector;
}

// Angle in radians, from 0 to pi, of the turn that takes one rotation to the other. A quaternion
// and its negative are the same rotation and give 0.
double rotationError(const ZEBVision::SE3d& a, const ZEBVision::SE3d& b) {
  return a.rotation.normalized().angularDistance(b.rotation.normalized());
}

TEST(QRCodeMarkerCandidates, ThreeFinderPatternsOnAWhiteFrame) {
  ZEBVision::GrayImage frame(160, 160);
  for (int y = 0; y < 160; ++y)
    for (int x = 0; x < 160; ++x) {
      // A pattern is 7 x 7 modules of 5 pixels, 35 pixels a side. Their origins are 80 pixels
      // apart, so they never overlap and no pattern can overwrite the `black` set by another.
      bool black = false;
      for (const auto& [x0, y0] : {std::pair{20, 20}, {100, 20}, {20, 100}}) {
        const int mx = (x - x0), my = (y - y0);
        if (mx < 0 || my < 0 || mx >= 35 || my >= 35) continue;
        const int cx = mx / 5, cy = my / 5;
        // The minimum is the module's ring, counted from the outside: 0 is the dark frame, 1 the
        // light gap, 2 and 3 the dark core. Pixel (27, 27) is 7 pixels into the first pattern,
        // module (1, 1), ring 1, hence white; pixel (35, 35) is module (3, 3), ring 3, hence
        // black.
        black = std::min(std::min(cx, cy), std::min(6 - cx, 6 - cy)) != 1;
      }
      frame(x, y)[0] = black ? 0 : 255;
    }
  QRCodeDetectorImpl detector;
  QRCodeDetectorParameter p = defaults();
  p.binaryThresholdValues = {127};
  ASSERT_TRUE(detector.setParameter(p));
  ZEBVision::GrayImage binary(160, 160);
  // The lambda fills `binary` first and hands over a copy, so the stage runs on an image
  // thresholded at 127.
  const auto rectangles = detector.collectRectangleCandidates([&] {
    ZEBVision::thresholdBinary(frame, binary, 127);
    return binary;
  }());
  // Each pattern gives three nested squares: the outside of the frame, its inside and the core.
  // All nine have right angles, so the corner filter keeps them; only the later diagonal check
  // brings them down to one per pattern.
  EXPECT_EQ(rectangles.size(), 9u);
  EXPECT_EQ(detector.filterByCornerAngles(rectangles).size(), 9u);
  std::vector<MarkerCandidate> candidates;
  detector.searchMarkerCandidatesOverThresholds(frame, binary, candidates);
  // Must stop the test on failure, since the loop below indexes three candidates.
  ASSERT_EQ(candidates.size(), 3u);
  // Four corners as x, y pairs, then the centre, which is where the diagonals cross and not the
  // mean of the corners. In the first row the diagonal (20, 19)-(55, 54) is y = x - 1 and meets
  // (20, 55)-(54, 19) at x = 1312 / 35 = 37.4857, y = 36.4857; the mean would be (37.25, 36.75).
  const double expected[3][10] = {{20, 55, 20, 19, 54, 19, 55, 54, 37.4857, 36.4857},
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
  // An interval of 0 would never advance the scan, so the settings are refused as a whole.
  p.scanLineStrideInterval = 0;
  EXPECT_FALSE(detector.setParameter(p));
}

// The 12 corners of the code's finder patterns seen with `pose`, each moved
// by `amplitude` pixels in a fixed direction of its own.
std::vector<MarkerCandidate> markersAt(const ZEBVision::SE3d& pose, double amplitude) {
  const auto& model = *fixtures().targets[0].mQRCodeTarget;
  const auto camera = camera640();
  // Seeded anew on each call, so every call draws the same 12 offsets and only `amplitude`
  // differs. The search for the rmse limit in the Bounds test depends on this.
  std::mt19937 rng(5);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::vector<MarkerCandidate> markers(3);
  for (int i = 0; i < 3; ++i)
    for (int k = 0; k < 4; ++k) {
      const Eigen::Vector2d offset(unit(rng), unit(rng));
      markers[i].mCorners[k] =
          camera->project(pose * model.mFinderPatterns[i].mNormalizedCorners[0][k]) +
          amplitude * offset;
    }
  return markers;
}

// Checks each accept/reject limit from both sides, as close as the quantity allows: one
// floating-point step, one sample or 1 % of noise.
TEST(QRCodeDetector, Bounds) {
  const Eigen::Vector3d xAxis(0, 1, 0);  // the line y = 0
  const double above = std::nextafter(0.3, 1.0);
  // Squared cross ratio of corners at 0, 7, 18 and 25 modules (the model's)
  // and the expected values just beyond and just within 0.08 of it.
  const double r = 104976.0 / 75625.0;
  // With corners at 0, 7, 18 and 25 the ratio is (18 * 18) / (25 * 11) = 324 / 275, and its square
  // is r, about 1.388. Rounding may leave r + sign * 0.08 a hair too close, so the loop steps
  // outward until the computed difference is no longer below 0.08.
  const auto justOutside = [&](double sign) {
    double e = r + sign * 0.08;
    while (std::abs(r - e) < 0.08) e = std::nextafter(e, r + sign);
    return e;
  };
  // One representable step back towards r, which must be accepted while justOutside() must not:
  // the tolerance itself is excluded.
  const auto justInside = [&](double sign) { return std::nextafter(justOutside(sign), r); };
  const std::array<double, 4> kModules{0, 7, 18, 25};
  const auto ratioMatches = [](const std::array<double, 4>& at, double expected,
                               bool vertical = false) {
    const auto point = [&](int i) {
      return vertical ? Eigen::Vector2d(0, at[i]) : Eigen::Vector2d(at[i], 0);
    };
    return QRCodeDetectorImpl::isCrossRatioConsistent(point(0), point(1), point(2), point(3),
                                                      expected, 0.08);
  };
  const auto onXAxis = [&](const Eigen::Vector2d& P, const Eigen::Vector2d& Q) {
    return QRCodeDetectorImpl::isEdgeOnLine(P, Q, xAxis);
  };

  // Refinement: the rmse of corners moved by 1 pixel sets the amplitude whose
  // rmse lies 1 % on either side of 0.0035 (it grows linearly with the noise).
  const ZEBVision::SE3d codePose = zebtest::qrViewPose(3.0, 0.3, 0.2, 1.0);
  auto detector = makeDetector();
  // Refines from the exact pose, so the corner noise alone makes the rmse. It changes the shared
  // detector's limit, so each call passes its own. The braces evaluate left to right, so rmse is
  // read after the refinement has written it.
  const auto refined = [&](double amplitude, double limit) {
    QRCodeDetectorParameter p = detector->getParameter();
    p.maxRefinementRmse = limit;
    EXPECT_TRUE(detector->setParameter(p));
    ZEBVision::SE3d pose = codePose;
    double rmse = 0.0;
    return std::pair{detector->refineCodePose(pose, markersAt(codePose, amplitude), rmse), rmse};
  };
  // The loose limit of 1.0 keeps the acceptance test out of the way while measuring.
  const double unitRmse = refined(1.0, 1.0).second;
  ASSERT_GT(unitRmse, 0.0);
  // Scales by proportion: a unit rmse of 0.0014 would give 0.0035 / 0.0014 = 2.5 pixels.
  const double atLimit = 0.0035 / unitRmse;
  // Measured again because the proportion is only approximate. The rows that test equality need
  // the exact value this amplitude produces, and repeating the call reproduces it.
  const double rmseAtLimit = refined(atLimit, 1.0).second;

  // Identification under the grid camera: samples that disagree with qr01.
  auto decoder = makeDetector({0});
  decoder->setCamera(zebtest::qrGridCamera());
  const auto bits = zebtest::qrFixtureAsciiBits("qr01");
  std::map<std::string, QRCodeDetectionResult> codes;
  // The key is a placeholder rather than a target name; decode() has to find the name from the
  // sampled modules.
  codes["0"].mDetected = true;
  codes["0"].mPose = zebtest::qrGridPose();
  const auto identified = [&](const ZEBVision::GrayImage& binary) {
    return decoder->decode(codes, binary, {"qr01"});
  };
  // `flipped` wrong blocks and one more sample equal to the threshold.
  const auto withSampleAtThreshold = [&](int flipped) {
    ZEBVision::GrayImage image = zebtest::qrGridImage(bits, 100, 100, flipped);
    // Block 624 is column 24, row 24, whose sampled pixel is (98, 98). Each block is 4 pixels wide
    // and is read at offset 2.
    const int k = 624;  // a block not flipped
    long sum = 0;
    for (int b = 0; b < 625; ++b)
      if (b != k) sum += image(4 * (b % 25) + 2, 4 * (b / 25) + 2)[0];
    // The threshold is the whole-number mean of all 625 samples, and this sample is part of it, so
    // v must reproduce itself. If the others sum to 76500, v = 122 fits: 76622 / 625 is 122 after
    // truncation. A solution is always found at sum / 624, which cannot exceed 255.
    int v = 0;
    while ((sum + v) / 625 != v) ++v;
    image(4 * (k % 25) + 2, 4 * (k / 25) + 2)[0] = std::uint8_t(v);
    return image;
  };

  struct Row {
    const char* what;
    std::function<bool()> accepted;
    bool expected;
  };
  // The lambdas run only in the loop below and capture locals by reference. Ten wrong samples out
  // of 625 are too many and nine are not; a sample equal to the threshold counts as wrong, and at
  // least ten samples must fall inside the image.
  const std::vector<Row> rows{
      {"edge 0.3 edge lengths off the line",
       [&] {
         return onXAxis({0, 0.3}, {1, 0.3});
       },
       true},
      {"edge -0.3 edge lengths off the line",
       [&] {
         return onXAxis({0, -0.3}, {1, -0.3});
       },
       true},
      {"edge just over 0.3 off the line",
       [&] {
         return onXAxis({0, above}, {1, above});
       },
       false},
      {"second end 0.296 off the line",
       [&] {
         // The distance is measured in edge lengths: the edge is sqrt(1 + 0.31 * 0.31) = 1.047
         // long, so 0.31 / 1.047 = 0.296 passes although 0.31 alone would not.
         return onXAxis({0, 0}, {1, 0.31});
       },
       true},
      {"second end 0.313 off the line",
       [&] {
         // 0.33 / 1.053 = 0.313, over the limit.
         return onXAxis({0, 0}, {1, 0.33});
       },
       false},
      {"line without direction",
       [&] {
         // With both direction coefficients zero there is no normal to measure a distance along,
         // so the edge must be refused even though it lies on the x axis.
         return QRCodeDetectorImpl::isEdgeOnLine({0, 0}, {1, 0}, Eigen::Vector3d(0, 0, 1));
       },
       false},
      {"cross ratio as expected", [&] { return ratioMatches(kModules, r); }, true},
      {"cross ratio just under +0.08 off", [&] { return ratioMatches(kModules, justInside(1.0)); },
       true},
      {"cross ratio +0.08 off", [&] { return ratioMatches(kModules, justOutside(1.0)); }, false},
      {"cross ratio just under -0.08 off", [&] { return ratioMatches(kModules, justInside(-1.0)); },
       true},
      {"cross ratio -0.08 off", [&] { return ratioMatches(kModules, justOutside(-1.0)); }, false},
      {"cross ratio of a vertical edge",
       [&] {
         return ratioMatches({0, 7, 18, 25}, r, true);
       },
       true},
      {"cross ratio of other spacing",
       [&] {
         // Moving the second corner to 9 gives (18 * 16) / (25 * 9) = 1.28, squared 1.638, which
         // is 0.25 away from r.
         return ratioMatches({0, 9, 18, 25}, r, true);
       },
       false},
      {"refinement rmse 1 % under 0.0035", [&] { return refined(0.99 * atLimit, 0.0035).first; },
       true},
      {"refinement rmse 1 % over 0.0035", [&] { return refined(1.01 * atLimit, 0.0035).first; },
       false},
      {"refinement rmse equal to a limit", [&] { return refined(atLimit, rmseAtLimit).first; },
       false},
      {"refinement rmse one step under a limit",
       [&] { return refined(atLimit, std::nextafter(rmseAtLimit, 1.0)).first; }, true},
      {"all 625 samples agree", [&] { return identified(zebtest::qrGridImage(bits, 100, 100)); },
       true},
      {"9 samples disagree", [&] { return identified(zebtest::qrGridImage(bits, 100, 100, 9)); },
       true},
      {"10 samples disagree", [&] { return identified(zebtest::qrGridImage(bits, 100, 100, 10)); },
       false},
      {"8 disagree and 1 equals the threshold",
       [&] { return identified(withSampleAtThreshold(8)); }, true},
      {"9 disagree and 1 equals the threshold",
       [&] { return identified(withSampleAtThreshold(9)); }, false},
      {"10 samples in the image, all agree",
       [&] { return identified(zebtest::qrGridImage(bits, 4, 40)); }, true},
      {"9 samples in the image, all agree",
       [&] { return identified(zebtest::qrGridImage(bits, 4, 36)); }, false},
  };
  for (const Row& row : rows) EXPECT_EQ(row.accepted(), row.expected) << row.what;
  // The rows above set 0.0035 themselves, so the default needs its own check.
  EXPECT_EQ(QRCodeDetectorParameter{}.maxRefinementRmse, 0.0035);
}

TEST(QRCodeDetector, EmptyRequestsAndEmptyFrames) {
  auto detector = makeDetector();
  EXPECT_FALSE(detector->detect(background640(), {}, {}, TaggedId{}));
  EXPECT_TRUE(detector->getResults().empty());
  // A requested name gets an entry even when it was never registered, so callers can look up what
  // they asked for.
  EXPECT_FALSE(detector->detect(background640(), {}, {"qr01", "nope"}, TaggedId{}));
  ASSERT_EQ(detector->getResults().size(), 2u);
  // Refers into the detector's results, so it must not be used after the next detect() call.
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
    const auto picture =
        zebtest::qrCardPicture(zebtest::qrFixtureAsciiBits(fixtures().targets[t].mTargetName));
    for (const double degrees : {0.0, 37.0, 90.0, 161.0, 235.0, 300.0}) {
      const auto pose = zebtest::qrViewPose(3.0, degrees * kPi / 180.0, 0.3, degrees, 0.2, -0.1);
      // A new seed for every frame, so the 18 views do not share one noise pattern.
      const auto frame = zebtest::blurAndNoise(
          zebtest::renderTargetView(*camera, pose, picture, background640()), 4, seed++);
      EXPECT_TRUE(detector->detect(frame, {}, all, TaggedId{}));
      // One entry per requested name, the shown code's among them.
      ASSERT_EQ(detector->getResults().size(), all.size());
      for (const auto& [name, result] : detector->getResults()) {
        const bool expected = name == fixtures().targets[t].mTargetName;
        EXPECT_EQ(result.mDetected, expected) << name << " at " << degrees;
        // Without a detection the pose carries no information; the mismatch has already been
        // reported.
        if (!expected || !result.mDetected) continue;
        // Confusing the three finder patterns would turn the pose by about a quarter turn, far
        // beyond 2 degrees.
        EXPECT_LT(rotationError(result.mPose, pose), 2.0 * kPi / 180.0) << degrees;
        // 0.03 * 3.0 = 0.09 code widths, 3 % of the distance passed to qrViewPose().
        EXPECT_LT((result.mPose.translation - pose.translation).norm(), 0.03 * 3.0) << degrees;
      }
    }
  }
}

TEST(QRCodeDetector, TwoCodesKeepTheirNamesAndStrangersAreNotReported) {
  const auto camera = camera640();
  // The second code is drawn over the picture that already holds the first. The left one sits at
  // negative x and the right one at positive x, which the sign checks below use to tell whether
  // names were swapped.
  auto twoCodes = [&](const zebtest::PlanarPicture& left, const zebtest::PlanarPicture& right) {
    const auto a = zebtest::renderTargetView(
        *camera, zebtest::qrViewPose(4.0, 0.4, 0, 0, -0.9, 0.1), left, background640());
    return zebtest::renderTargetView(*camera, zebtest::qrViewPose(4.0, -2.0, 0.4, 1.0, 0.8, -0.1),
                                     right, a);
  };
  const auto bits1 = zebtest::qrFixtureAsciiBits("qr01"),
             bits2 = zebtest::qrFixtureAsciiBits("qr02");
  auto detector = makeDetector();
  EXPECT_TRUE(
      detector->detect(twoCodes(zebtest::qrCardPicture(bits1), zebtest::qrCardPicture(bits2)), {},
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
  EXPECT_FALSE(
      only3->detect(twoCodes(zebtest::qrCardPicture(bits1), zebtest::qrCardPicture(bits3, 8, true)),
                    {}, {"qr03"}, TaggedId{}));
  EXPECT_FALSE(only3->getResults().at("qr03").mDetected);

  // A tracked code is blacked out and not detected again.
  auto masked = makeDetector();
  const auto frame = twoCodes(zebtest::qrCardPicture(bits1), zebtest::qrCardPicture(bits2));
  // The tracked pose must equal the one the left code was rendered with, or the blacked-out area
  // would miss it. The call still returns true because of qr02, while qr01 keeps an undetected
  // entry.
  EXPECT_TRUE(masked->detect(frame, {{"qr01", zebtest::qrViewPose(4.0, 0.4, 0, 0, -0.9, 0.1)}},
                             {"qr01", "qr02"}, TaggedId{}));
  EXPECT_FALSE(masked->getResults().at("qr01").mDetected);
  EXPECT_TRUE(masked->getResults().at("qr02").mDetected);
}

}  // namespace
}  // namespace ZEBSDK
