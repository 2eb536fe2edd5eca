/*
 * Runs a detector node frame by frame on the test's own thread and checks which targets each
 * detector is asked for and what record comes out. The bench puts a frame id, a camera record and,
 * where a test wants one, the tracker record of an earlier frame into the shared frame state; the
 * node reads these and stores its detector record there under the walked frame. Fake detectors
 * give prepared answers and remember the names they were asked for. Configuration, targets and
 * relocator are set before initalize(), and answers are filled in after it, once the detectors
 * exist.
 */
#include "ZEBSDK/ObjectTracker/Node/DetectorNode.h"

#include <cmath>

#include <gtest/gtest.h>

#include "tests/support/QRCodeTargets.h"
#include "tests/support/TargetBuilders.h"
#include "tests/support/TestDirectory.h"

#include "targets/Target.h"
#include "targets/TrackableData.h"
#include "tests/support/Detector_testing.h"
#include "tests/support/Node_testing.h"

namespace ZEBSDK {
namespace {

using testing::FakeDetectorNode;
using testing::FakeRelocator;
using testing::frame;
using testing::NodeBench;

// The configuration and the frame state live in the base, so they are built before the node that
// points to them and destroyed after it. Image detection is on by default, and a test for another
// detector switches it off again before initalize().
struct DetectorBench : NodeBench {
  explicit DetectorBench(bool qr = false, bool cad = false) : node(false, &config) {
    config.detectImageTargetEnabled.current = true;
    config.detectQRCodeEnabled.current = qr;
    config.detectCADTargetEnabled.current = cad;
    // The limit is exclusive: 15 inliers are not yet a good detection, 16 are.
    // InlierThresholdDecidesTheStatus relies on this value.
    config.detectImageTargetMinInlierForGoodDetect.current = 15;
    node.setFrameState(&state);
  }
  void addImageTarget(const std::string& name) {
    auto target = std::make_shared<ImageTargetDetectableData>();
    target->mKeypoints.resize(3);  // descriptors for the index to train on
    manager().imageTargets[name] = target;
  }
  void addQRTarget(const std::string& name) {
    manager().qrCodeTargets[name] = std::make_shared<QRCodeTargetDetectableData>(
        zebtest::makeQRCodeTarget(name, zebtest::qrFixtureAsciiBits("qr01")));
  }
  void addCADTarget(const std::string& name) {
    manager().cadTargets[name] =
        zebtest::loadedCADTarget(zebtest::freshTestDirectory("zeb_cad_" + name + "_"), name);
    manager().cadTrackableData[name] = std::make_shared<const CADTargetTrackableData>();
  }
  // Each call builds a new record that holds this one target, so a test that needs several tracked
  // targets in the same frame fills a TrackerNodeData itself. The frame must be earlier than the
  // one walked next, as the node picks its targets by what was tracked before.
  void tracked(std::int64_t value, const std::string& name, std::int32_t status,
               std::int32_t kind = 1) {
    TrackerNodeData record;
    record.id = frame(value);
    TrackerResult& result = record.results[name];
    result.status = status;
    result.targetType = kind;
    result.pose.translation = Eigen::Vector3d(1, 2, 3);
    state.trackerData.store(frame(value), record);
  }
  // One walk over the node for frame `value`, as the framework runs it.
  bool runFrame(std::int64_t value) {
    setFrame(value, false);
    // The camera record has to be there before runProcess(): without it the node stores nothing
    // for the frame, as the end of the first test shows.
    storeCameraRecord(value);
    // A refused frame returns before any processing, so a claim that was already held is neither
    // used up nor released here.
    if (!node.checkPrecondition()) return false;
    node.runProcess();
    return true;
  }
  // The outcome of the copy is not reported, so a test that must tell a missing record from an
  // empty one asks hasRecord() as well.
  DetectorNodeData record(std::int64_t value) {
    DetectorNodeData out;
    state.detectorData.copy(frame(value), out);
    return out;
  }
  // Needs no detectorDataMutex, because the node has no thread of its own here and nothing writes
  // while the test reads.
  bool hasRecord(std::int64_t value) { return state.detectorData.count(frame(value)) != 0; }

  FakeDetectorNode node;
};

// checkPrecondition() claims a frame by noting its id in mFrameId. The claim ends with
// runProcess() or with releaseClaim(), and until then no other frame gets in.
TEST(DetectorNode, ClaimsEachFrameOnceAndDropsAMissedHandOver) {
  DetectorBench bench;
  bench.addImageTarget("poster");
  ASSERT_TRUE(bench.node.initalize());
  EXPECT_TRUE(bench.runFrame(0));                // the first frame claims (initial id is none)
  EXPECT_FALSE(bench.node.checkPrecondition());  // same frame id again
  EXPECT_TRUE(bench.hasRecord(0));

  // Claimed: later frames are refused and leave the claim alone.
  bench.setFrame(1, false);
  ASSERT_TRUE(bench.node.checkPrecondition());
  bench.setFrame(2, false);
  EXPECT_FALSE(bench.node.checkPrecondition());
  EXPECT_EQ(bench.node.mFrameId, frame(1));
  // The hand-over of frame 1 missed: the claim goes, frame 1 stays unprocessed.
  bench.node.releaseClaim();
  // Frame 3 can be claimed only because the claim on frame 1 was released. Frames 1 and 2 are not
  // made up for later.
  EXPECT_TRUE(bench.runFrame(3));
  EXPECT_FALSE(bench.hasRecord(1));
  EXPECT_FALSE(bench.hasRecord(2));
  EXPECT_TRUE(bench.hasRecord(3));

  // No camera record: nothing stored, the node idle again.
  bench.setFrame(4, false);
  ASSERT_TRUE(bench.node.checkPrecondition());
  // The early way out must end the claim too; a node that stayed busy here would refuse every
  // later frame.
  bench.node.runProcess();
  EXPECT_FALSE(bench.hasRecord(4));
  EXPECT_FALSE(bench.node.isBusy());
}

TEST(DetectorNode, InlierThresholdDecidesTheStatus) {
  struct Case {
    std::uint64_t inliers;
    std::int32_t status;
  };
  // With the limit of 15 the cases lie on it, just above it and at zero: 15 gives status 0, 16
  // gives 3 and 0 gives 0.
  for (const Case c : {Case{15, 0}, Case{16, 3}, Case{0, 0}}) {
    SCOPED_TRACE(c.inliers);
    DetectorBench bench;
    bench.addImageTarget("poster");
    auto relocator = std::make_shared<FakeRelocator>();
    bench.node.setRelocator(relocator);
    ASSERT_TRUE(bench.node.initalize());
    ImageDetectionResult detection;
    detection.inlierCount = c.inliers;
    detection.rmse = 0.5;
    detection.homography = Eigen::Matrix3d::Identity();
    // The fake detector is reached through the node and is created by initalize(), so the answer
    // can only be set after that call.
    bench.node.image->answers["poster"] = detection;
    ASSERT_TRUE(bench.runFrame(7));
    const DetectorNodeData record = bench.record(7);
    EXPECT_EQ(record.id, frame(7));
    const DetectorResult& result = record.results.at("poster");
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.targetType, 1);
    EXPECT_EQ(result.targetName, "poster");
    EXPECT_EQ(result.frameId, frame(7));
    // Inlier count and homography are passed on for a failed detection as well; only the status
    // tells the two apart.
    EXPECT_EQ(result.inliers, c.inliers);
    EXPECT_EQ(result.homography, Eigen::Matrix3d::Identity());
    // The relocator hears of good detections only: one call for 16 inliers, none for 15 or 0.
    EXPECT_EQ(static_cast<unsigned>(relocator->goodDetectionCount.load()), c.status == 3 ? 1u : 0u);
  }
}

// Of the four targets b is deactivated and c was tracked in frame 0, which leaves a and d to be
// asked for in frame 1.
TEST(DetectorNode, SkipsTrackedAndDeactivatedImageTargets) {
  DetectorBench bench;
  for (const char* name : {"a", "b", "c", "d"}) bench.addImageTarget(name);
  bench.manager().setDeactivatedTargetNames({"b"});
  bench.tracked(0, "c", 3);
  ASSERT_TRUE(bench.node.initalize());
  ASSERT_TRUE(bench.runFrame(1));
  EXPECT_EQ(bench.node.image->asked, (std::unordered_set<std::string>{"a", "d"}));

  // Everything tracked or deactivated: no detection, an empty record all the same.
  bench.tracked(1, "a", 2);  // any status but 0 counts as tracked
  {
    // One record names all three active targets, and b is still deactivated, so nothing is left to
    // detect in frame 3.
    TrackerNodeData record;
    for (const char* name : {"a", "c", "d"}) record.results[name].status = 3;
    bench.state.trackerData.store(frame(2), record);
  }
  // The number of calls is compared because the names remembered in asked could still be those of
  // an earlier detection.
  const int calls = bench.node.image->calls;
  ASSERT_TRUE(bench.runFrame(3));
  EXPECT_EQ(bench.node.image->calls, calls);
  EXPECT_TRUE(bench.hasRecord(3));
  EXPECT_TRUE(bench.record(3).results.empty());
}

TEST(DetectorNode, RelocatedTargetsAreNotDetectedAgain) {
  DetectorBench bench;
  bench.addImageTarget("a");
  bench.addImageTarget("b");
  auto relocator = std::make_shared<FakeRelocator>();
  bench.node.setRelocator(relocator);
  ASSERT_TRUE(bench.node.initalize());
  ASSERT_TRUE(bench.runFrame(1));  // a detection runs: id 1
  // A restored target comes from the relocator as a tracker result; the node turns it into a
  // detector result of its own, with status 3 and the current frame id.
  TrackerResult restored;
  restored.inliers = 30;
  restored.rmse = 0.25;
  restored.pose.translation = Eigen::Vector3d(0, 0, 2);
  relocator->restored["a"] = restored;
  ASSERT_TRUE(bench.runFrame(2));
  // With a restored, the detector is asked for b alone, though neither target has a tracker
  // record.
  EXPECT_EQ(bench.node.image->asked, (std::unordered_set<std::string>{"b"}));

  relocator->restored["b"] = restored;
  const int calls = bench.node.image->calls;
  // Now both targets are restored, so frame 3 gets its results without a detector call.
  ASSERT_TRUE(bench.runFrame(3));
  EXPECT_EQ(bench.node.image->calls, calls);
  const DetectorNodeData record = bench.record(3);
  EXPECT_EQ(record.id, frame(2));  // the last frame a detector ran on
  for (const char* name : {"a", "b"}) {
    const DetectorResult& result = record.results.at(name);
    EXPECT_EQ(result.status, 3);
    EXPECT_EQ(result.inliers, 30u);
    // Record and result carry different ids here: the record keeps 2, the last frame with a
    // detection, while the result names frame 3, in which the target was restored.
    EXPECT_EQ(result.frameId, frame(3));
    EXPECT_EQ(result.pose.translation.z(), 2.0);
    // A relocated target has a pose but no homography, so the matrix stays zero instead of holding
    // one from an earlier detection.
    EXPECT_EQ(result.homography, Eigen::Matrix3d::Zero());
  }
}

// The four codes cover the choices: q1 has no tracker result and is detected, q2 has status 3 and
// only lends its pose, q3 has status 1 and is left out of both, and q4 is deactivated.
TEST(DetectorNode, QRCodeStepSelectsByTrackerStatus) {
  DetectorBench bench(/*qr=*/true);
  bench.config.detectImageTargetEnabled.current = false;
  for (const char* name : {"q1", "q2", "q3", "q4"}) bench.addQRTarget(name);
  bench.manager().setDeactivatedTargetNames({"q4"});
  {
    TrackerNodeData record;
    record.results["q2"].status = 3;
    record.results["q2"].pose.translation = Eigen::Vector3d(1, 2, 3);
    record.results["q3"].status = 1;  // neither detected nor passed as tracked
    bench.state.trackerData.store(frame(0), record);
  }
  ASSERT_TRUE(bench.node.initalize());
  QRCodeDetectionResult found;
  found.mDetected = true;
  found.mRmse = 0.75;
  // Deliberately one frame behind the walked frame 5, so that the check below can tell which of
  // the two ids ends up in the result.
  found.mFrameId = frame(4);
  found.mPose.translation = Eigen::Vector3d(0, 0, 1);
  bench.node.qr->answers["q1"] = found;
  ASSERT_TRUE(bench.runFrame(5));
  EXPECT_EQ(bench.node.qr->asked, (std::set<std::string>{"q1"}));
  ASSERT_EQ(bench.node.qr->trackedPoses.size(), 1u);
  // Tracked poses reach the detector in code widths (the fixture code is 0.1 m wide).
  EXPECT_TRUE(
      bench.node.qr->trackedPoses.at("q2").translation.isApprox(Eigen::Vector3d(10, 20, 30)));
  const DetectorNodeData record = bench.record(5);
  EXPECT_EQ(record.id, frame(5));
  const DetectorResult& result = record.results.at("q1");
  EXPECT_EQ(result.targetType, 2);
  EXPECT_EQ(result.status, 3);
  EXPECT_EQ(result.frameId, frame(4));  // the QR detector's frame
  EXPECT_EQ(result.rmse, 0.75);
  // A QR-code result reports its error but no inlier count, so the count stays 0 even for a found
  // code.
  EXPECT_EQ(result.inliers, 0u);

  // Nothing left to detect: no detection and the record's id stays.
  {
    // q1, q2 and q3 are now all tracked and q4 is still off, which leaves the detector without a
    // target in frame 6.
    TrackerNodeData record5;
    for (const char* name : {"q1", "q2", "q3"}) record5.results[name].status = 3;
    bench.state.trackerData.store(frame(5), record5);
  }
  const int calls = bench.node.qr->calls;
  ASSERT_TRUE(bench.runFrame(6));
  EXPECT_EQ(bench.node.qr->calls, calls);
  // The record is stored under frame 6 but still carries id 5, the last frame on which a detection
  // ran.
  EXPECT_EQ(bench.record(6).id, frame(5));
}

// The hypotheses arrive with scores 0.7, 0.9 and 0.8 and must be stored as 0.9, 0.8, 0.7. Each x
// translation is ten times its score, so a pose that got separated from its score would show.
TEST(DetectorNode, CADStepSortsHypothesesAndComposesPoses) {
  DetectorBench bench(false, /*cad=*/true);
  bench.config.detectImageTargetEnabled.current = false;
  for (const char* name : {"engine", "empty", "elsewhere", "off"}) bench.addCADTarget(name);
  bench.manager().setDeactivatedTargetNames({"off"});
  ASSERT_TRUE(bench.node.initalize());
  auto hypothesis = [](float score, float x) {
    ZEBVision::DetectionHypothesis<float> h;
    h.score = score;
    h.pose.translation = Eigen::Vector3f(x, 0, 1);
    h.box = {1, 2, 3, 4};
    return h;
  };
  auto& answers = bench.node.cad->answers;
  // The CAD detector answers under the target name with a colon in front; a list under the bare
  // name belongs to no target.
  answers[":engine"] = {hypothesis(0.7f, 7), hypothesis(0.9f, 9), hypothesis(0.8f, 8)};
  answers[":empty"] = {};
  answers["elsewhere"] = {hypothesis(0.9f, 1)};  // wrong key

  // A grey image with padded rows reaches the detector packed.
  bench.setFrame(0, false);
  // The walk is written out instead of calling runFrame(), so that the node reads this camera
  // record with its padded image.
  CameraNodeData camera;
  camera.frameId = frame(0);
  // The 8 by 4 cut-out shares the rows of the 10 pixel wide image, so each row is followed by 2
  // pixels that do not belong to it. The detector must see rows of exactly 8 pixels.
  camera.grayImage = ZEBVision::GrayImage(10, 6).subImage({1, 1}, {8, 4});
  camera.grayImage(0, 1).v[0] = 42;
  camera.pyramid = std::make_shared<ZEBVision::GrayImagePyramid>(1, 0.5);
  bench.state.cameraData.store(frame(0), camera);
  ASSERT_TRUE(bench.node.checkPrecondition());
  bench.node.runProcess();

  // All active targets are asked for, also those that get no usable answer; only the deactivated
  // one is missing.
  EXPECT_EQ(bench.node.cad->asked, (std::set<std::string>{"elsewhere", "empty", "engine"}));
  EXPECT_EQ(bench.node.cad->seen.width(), 8);
  EXPECT_EQ(bench.node.cad->seen.rowPixels(), 8);
  EXPECT_EQ(bench.node.cad->seen(0, 1).v[0], 42);
  const DetectorNodeData record = bench.record(0);
  const DetectorResult& engine = record.results.at("engine");
  EXPECT_EQ(engine.targetType, 3);
  EXPECT_EQ(engine.status, 3);
  EXPECT_EQ(engine.pose.translation.x(), 9.0);
  ASSERT_EQ(engine.candidates.size(), 3u);
  EXPECT_EQ(engine.candidates[0].score, 0.9f);
  EXPECT_EQ(engine.candidates[1].score, 0.8f);
  EXPECT_EQ(engine.candidates[2].score, 0.7f);
  EXPECT_EQ(engine.candidates[2].pose.translation.x(), 7.0);
  EXPECT_EQ(engine.candidates[0].box, (std::array<std::int32_t, 4>{1, 2, 3, 4}));
  // An empty list of hypotheses still gives a result, with status 0. A target without any answer
  // under its key gets no entry at all.
  EXPECT_EQ(record.results.at("empty").status, 0);
  EXPECT_EQ(record.results.count("elsewhere"), 0u);
}

// A CAD target the tracker follows on its own is left to it; one it lost,
// or one it never tracked, is detected.
TEST(DetectorNode, CADTargetsTheTrackerFollowsAreNotDetected) {
  DetectorBench bench(false, /*cad=*/true);
  bench.config.detectImageTargetEnabled.current = false;
  for (const char* name : {"followed", "lost", "new"}) bench.addCADTarget(name);
  ASSERT_TRUE(bench.node.initalize());
  TrackerNodeData record;
  record.id = frame(4);
  for (const char* name : {"followed", "lost"}) {
    TrackerResult& result = record.results[name];
    result.targetType = 3;
    // Both targets have status 0 and were attempted, so only the followed flag separates them. The
    // status alone would send both to the detector.
    result.status = 0;
    result.attempted = true;
    result.followed = std::string(name) == "followed";
  }
  bench.state.trackerData.store(frame(4), record);
  ASSERT_TRUE(bench.runFrame(5));
  EXPECT_EQ(bench.node.cad->asked, (std::set<std::string>{"lost", "new"}));
}

// The point (1, 0, 0) turned by 90 degrees about z becomes (0, 1, 0), and the offset lifts it to
// (0, 1, 1). In the opposite order the translation would be (1, 0, 1), so the checks tell the two
// orders apart.
TEST(DetectorNode, ComposedCADPoseAppliesTheCorrectionAfterThePose) {
  DetectorBench bench(false, /*cad=*/true);
  bench.config.detectImageTargetEnabled.current = false;
  bench.addCADTarget("part");
  ASSERT_TRUE(bench.node.initalize());
  ZEBVision::DetectionHypothesis<float> h;
  h.score = 1.0f;
  h.pose.translation = Eigen::Vector3f(1, 0, 0);
  h.offsetPose.rotation =
      Eigen::Quaternionf(Eigen::AngleAxisf(float(M_PI / 2), Eigen::Vector3f::UnitZ()));
  h.offsetPose.translation = Eigen::Vector3f(0, 0, 1);
  bench.node.cad->answers[":part"] = {h};
  ASSERT_TRUE(bench.runFrame(0));
  const ZEBVision::SE3<double> pose = bench.record(0).results.at("part").pose;
  EXPECT_NEAR(pose.translation.x(), 0.0, 1e-6);
  EXPECT_NEAR(pose.translation.y(), 1.0, 1e-6);
  EXPECT_NEAR(pose.translation.z(), 1.0, 1e-6);
  // A quarter turn about z has the quaternion z part sin(45 degrees), the square root of 0.5. The
  // tolerance is needed because the hypothesis is in single precision.
  EXPECT_NEAR(pose.rotation.z(), std::sqrt(0.5), 1e-6);
}

TEST(DetectorNode, QRCodeSettingsFromTheConfiguration) {
  DetectorBench bench(/*qr=*/true);
  bench.config.detectImageTargetEnabled.current = false;
  bench.addQRTarget("q1");
  // 300 is 256 + 44 and so becomes 44, 127 fits unchanged, and -1 has all low bits set and becomes
  // 255.
  bench.config.detectQRCodeBinaryThresholdVal.current = {300, 127, -1};
  ASSERT_TRUE(bench.node.initalize());
  // Thresholds keep their low 8 bits: 300 arrives as 44.
  EXPECT_EQ(bench.node.qr->getParameter().binaryThresholdValues,
            (std::vector<std::uint8_t>{44, 127, 255}));

  DetectorBench endless(/*qr=*/true);
  endless.config.detectImageTargetEnabled.current = false;
  endless.addQRTarget("q1");
  endless.config.detectQRCodeScanLineStrideInterval.current = 0;  // would never advance a row
  EXPECT_FALSE(endless.node.initalize());
}

TEST(DetectorNode, SetUpOutcomes) {
  // Set-up needs something to work on, a target or map tracking, as well as an enabled detector
  // and at least two grid bin values. Each failing case breaks just one of these.
  struct Case {
    const char* what;
    bool imageTarget, mapTracker, imageOn;
    std::vector<int> bins;
    bool ok;
  };
  const Case cases[] = {
      {"an image target", true, false, true, {2, 2}, true},
      {"no target", false, false, true, {2, 2}, false},
      {"no target, map tracking", false, true, true, {2, 2}, true},
      {"image detection off", true, false, false, {2, 2}, false},
      {"one grid bin value", true, false, true, {5}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DetectorBench bench;
    bench.config.detectImageTargetEnabled.current = c.imageOn;
    bench.config.configMapTargetTrackerEnabled.current = c.mapTracker;
    bench.config.detectImageTargetFASTGridBinSize.current = c.bins;
    bench.config.detectImageTargetFASTThreshold.current = 33;
    if (c.imageTarget) bench.addImageTarget("poster");
    EXPECT_EQ(bench.node.initalize(), c.ok);
    // The image detector exists and carries the settings even when off.
    ASSERT_NE(bench.node.image, nullptr);
    // A failed set-up does not always leave the settings unwritten: without a target, or with
    // detection off, the threshold 33 still arrives. A single bin value stops earlier and leaves a
    // message instead.
    if (c.bins.size() >= 2)
      EXPECT_EQ(bench.node.image->getSettings().fastThresholdSetting, 33);
    else
      EXPECT_FALSE(bench.node.lastMessage().empty());
  }
  DetectorBench qr;  // a scan-line interval below 1 would scan without end
  qr.config.detectQRCodeEnabled.current = true;
  qr.config.detectQRCodeScanLineStrideInterval.current = 0;
  // The image target alone would be enough for set-up, and no QR-code target exists, yet the bad
  // interval still makes it fail.
  qr.addImageTarget("poster");
  EXPECT_FALSE(qr.node.initalize());
  EXPECT_NE(qr.node.lastMessage().find("Detect.QRCode.ScanLineStrideInterval"), std::string::npos);
  DetectorBench bare;  // a target without keypoints leaves nothing to train
  // Entered by hand because addImageTarget() would give the target three keypoints.
  bare.manager().imageTargets["blank"] = std::make_shared<ImageTargetDetectableData>();
  EXPECT_FALSE(bare.node.initalize());
}

}  // namespace
}  // namespace ZEBSDK
