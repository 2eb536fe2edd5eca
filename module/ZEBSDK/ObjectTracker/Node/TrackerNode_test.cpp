/*
 * Runs the tracker node on hand-built frame state and checks which targets it hands to its
 * trackers, how it seeds them and what it writes to the tracker record. The bench fills the target
 * tables, initialize() builds the trackers through the overridden factories, earlier detector and
 * tracker records are planted, and one frame is run and compared. Targets therefore have to be
 * added before initialize(), and the fakes can be reached only after it. The fakes log the node's
 * requests and give fixed outcomes, so these tests judge the node's choices rather than tracking
 * quality. Later tests use the library's own image and CAD trackers, the CAD one with a GL window.
 */
#include "ZEBSDK/ObjectTracker/Node/TrackerNode.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <set>

#include "tests/support/DisplayTest.h"
#include "tests/support/MeshFiles.h"
#include "tests/support/QRCodeTargets.h"
#include "tests/support/TargetBuilders.h"
#include "tests/support/TestDirectory.h"

#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"
#include "ZEBSDK/ObjectTracker/Tracker/CAD/CADTrackerImpl.h"
#include "ZEBSDK/ObjectTracker/Tracker/ImageTarget/ImageTargetTrackerImpl.h"
#include "ZEBSDK/ObjectTracker/Tracker/QRCode/QRCodeTrackerImpl.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/GlContext.h"
#include "targets/Target.h"
#include "targets/TrackableData.h"
#include "tests/support/Node_testing.h"

namespace ZEBSDK {
namespace {

using testing::frame;
using testing::NodeBench;

// The arguments of the latest setTargetPose() call for a target. The image fake fills the pose and
// leaves candidates at 0; the CAD fake fills the candidate count and leaves the pose at its
// default.
struct Seed {
  TaggedId frameId;
  ZEBVision::SE3<double> pose;
  std::size_t candidates = 0;
};

// The fakes record what the node asked; the image and CAD fakes report the
// names listed in `tracks` as tracked.
struct FakeImageTracker : ImageTargetTrackerImpl {
  FakeImageTracker() : ImageTargetTrackerImpl(nullptr) {}
  // Only logs the call. The base class is not told of the seed, unlike in the CAD fake, which
  // forwards it.
  void setTargetPose(const std::string& name, const TaggedId& frameId,
                     const ZEBVision::SE3<double>& pose) override {
    seeds[name] = Seed{frameId, pose};
  }
  void catchUp(const std::string& name,
               const std::vector<PastFrame<std::shared_ptr<const ZEBVision::GrayImagePyramid>>>&
                   frames) override {
    // Ids are appended, not replaced, so a repeated catch-up or frames handed over in the wrong
    // order would show up in the comparison.
    for (const auto& f : frames) carried[name].push_back(f.frameId.value);
  }
  void track(const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid, const TaggedId& frameId,
             const std::unordered_map<std::string, bool>& names) override {
    // Replaced on each call, so after a single frame it holds just what that frame asked for, and
    // it stays empty if the node never calls track().
    asked = names;
    // The base runs first, so that nothing it writes can replace the outcome faked below.
    ImageTargetTrackerImpl::track(pyramid, frameId, names);
    for (const auto& [name, fresh] : names) {
      // The count() on mRuntime keeps the operator[] below from creating an entry for a target
      // that was never added.
      if (tracks.count(name) == 0 || mRuntime.count(name) == 0) continue;
      ImageTrackerRuntime& runtime = mRuntime[name];
      runtime.tracked = true;
      runtime.inliers = 40;
      // One point with id 9, which the seeding test looks up again in the tracker record.
      runtime.points =
          std::make_shared<const TrackedPointTable>(TrackedPointTable{{9, TrackedPoint{}}});
    }
  }
  std::map<std::string, Seed> seeds;
  std::unordered_map<std::string, bool> asked;
  // Filled by a test after initialize(); a name left out keeps whatever the base tracker decided.
  std::set<std::string> tracks;
  std::map<std::string, std::vector<std::int64_t>> carried;  // frames passed to catchUp
};

// Reports each requested target that has a runtime entry as found at one fixed pose; the base
// track() is not called.
struct FakeQRTracker : QRCodeTrackerImpl {
  FakeQRTracker() : QRCodeTrackerImpl(nullptr) {}
  void track(const ZEBVision::GrayImagePyramid& /*pyramid*/, const TaggedId& /*frameId*/,
             const std::map<std::string, bool>& names) override {
    asked = names;
    // Walks the existing entries and not the requested names, so a name without an entry is
    // ignored and none is created.
    for (auto& [name, entry] : runtimeData()) {
      if (names.count(name) == 0) continue;
      entry.mStatus = 3;
      // In units of the code's width: the node multiplies it by the physical width before
      // recording it.
      entry.mPose.translation = Eigen::Vector3d(0.1, 0.2, 1.0);
    }
  }
  std::map<std::string, bool> asked;
};

struct FakeCADTracker : CADTrackerImpl {
  FakeCADTracker() : CADTrackerImpl(nullptr) {}
  // Nothing to build: track() below reports every target asked for.
  bool addTarget(const std::shared_ptr<const CADTargetTrackableData>& /*target*/) override {
    // initialize() fails when the CAD tracker refuses a target, and the trackables made by
    // addCAD() carry no model, so the fake has to accept them.
    return true;
  }
  void setTargetPose(const std::string& name, const TaggedId& frameId,
                     const std::vector<CADCandidate>& candidates) override {
    // The empty braces leave the pose at its default; tests compare only the frame and the number
    // of candidates.
    seeds[name] = Seed{frameId, {}, candidates.size()};
    CADTrackerImpl::setTargetPose(name, frameId, candidates);
  }
  void catchUp(const std::string& name,
               const std::vector<PastFrame<ZEBVision::GrayImage>>& frames) override {
    for (const auto& f : frames) carried[name].push_back(f.frameId.value);
  }
  void track(const ZEBVision::GrayImage& image, const TaggedId& frameId,
             const std::unordered_map<std::string, bool>& names) override {
    asked = names;
    // As in the image fake, the base goes first and the results are overwritten afterwards.
    CADTrackerImpl::track(image, frameId, names);
    for (const auto& [name, fresh] : names) {
      mResults[name].frameId = frameId;
      mResults[name].tracked = true;
      mResults[name].pose.translation = Eigen::Vector3f(0, 0, 2);
      // Assigned either way, so a flag left from an earlier frame is cleared once the name is no
      // longer in the set.
      mResults[name].loose = loose.count(name) != 0;
      // A given pose replaces the default one as a whole, including the translation set just
      // above.
      if (const auto given = poses.find(name); given != poses.end())
        mResults[name].pose = given->second;
    }
  }
  // As the real tracker leaves a pose last verified on `frameId` and lost
  // since.
  void lose(const std::string& name, const TaggedId& frameId) {
    // operator[] makes the entry if there is none, so a lost target can be set up before any frame
    // has been tracked.
    mResults[name].frameId = frameId;
    mResults[name].tracked = false;
    mResults[name].poseFrameId = frameId;
  }
  std::map<std::string, Seed> seeds;
  std::unordered_map<std::string, bool> asked;
  std::map<std::string, ZEBVision::SE3<float>> poses;  // reported instead of the default
  std::set<std::string> loose;                         // tracked, but pinned too loosely to report
  std::map<std::string, std::vector<std::int64_t>> carried;  // frames passed to catchUp
};

// The node owns the fakes; these raw pointers are only a view of them. They are null until
// initialize() has called the factories and must not be used after the node has let go of the
// tracker.
class FakeTrackerNode : public TrackerNode {
 public:
  explicit FakeTrackerNode(FrameworkConfiguration* c) : TrackerNode("TrackerNode", false, c) {}
  FakeImageTracker* image = nullptr;
  FakeQRTracker* qr = nullptr;
  FakeCADTracker* cad = nullptr;

 protected:
  std::unique_ptr<ImageTargetTrackerImpl> createImageTracker() override {
    auto fake = std::make_unique<FakeImageTracker>();
    // Taken before the unique_ptr is handed over, since afterwards only the node can reach the
    // tracker.
    image = fake.get();
    return fake;
  }
  std::unique_ptr<QRCodeTrackerImpl> createQRCodeTracker() override {
    auto fake = std::make_unique<FakeQRTracker>();
    qr = fake.get();
    return fake;
  }
  std::unique_ptr<CADTrackerImpl> createCADTracker() override {
    auto fake = std::make_unique<FakeCADTracker>();
    cad = fake.get();
    return fake;
  }
};

// A bench with all three target kinds switched on; tests turn off those they do not need. The node
// gets its frame state here, so a test only has to add targets and call initialize().
struct TrackerBench : NodeBench {
  TrackerBench() : node(&config) {
    config.trackerImageTargetEnabled.current = true;
    config.trackerQRCodeTargetEnabled.current = true;
    config.trackerCADTargetEnabled.current = true;
    node.setFrameState(&state);
  }
  // Call before initialize(), which is when the node passes the image targets to its tracker. Only
  // the name is set, which is enough for the fake.
  void addImage(const std::string& name) {
    auto trackable = std::make_shared<ImageTargetTrackableData>();
    trackable->name = name;
    manager().imageTrackableData[name] = trackable;
  }
  // `width` is the physical width by which the node scales the translation of the tracked code.
  void addQR(const std::string& name, double width) {
    auto trackable = zebtest::makeQRCodeTrackableData(
        zebtest::makeQRCodeTarget(name, zebtest::qrFixtureAsciiBits("qr01"), width));
    manager().qrCodeTrackableData[name] = trackable;
  }
  void addCAD(const std::string& name) {
    auto trackable = std::make_shared<CADTargetTrackableData>();
    trackable->name = name;
    manager().cadTrackableData[name] = trackable;
    // A CAD target needs an entry in both tables under the same name. Each target gets its own
    // fresh directory.
    manager().cadTargets[name] =
        zebtest::loadedCADTarget(zebtest::freshTestDirectory("zeb_cad_" + name + "_"), name);
  }
  // Adds one detection to the detector record of frame `recordValue`. The record is copied out,
  // erased and stored again, so several calls build up one record. `detectionValue` is the frame
  // the detection was made on, which may be older or newer than the record's own.
  void detected(std::int64_t recordValue, const std::string& name, std::int32_t kind,
                std::int64_t detectionValue, std::int32_t status = 3) {
    DetectorNodeData record;
    state.detectorData.copy(frame(recordValue), record);
    state.detectorData.erase(frame(recordValue));
    DetectorResult& result = record.results[name];
    result.targetType = kind;
    result.frameId = frame(detectionValue);
    result.status = status;
    // The depth repeats the detection's frame number, so a test can tell from a seeded pose which
    // detection it came from: one made on frame 10 has z = 10.
    result.pose.translation = Eigen::Vector3d(0, 0, double(detectionValue));
    // Two default candidates, so that a seed from a detection (2) differs from a seed without one
    // (0).
    result.candidates.resize(2);
    state.detectorData.store(frame(recordValue), record);
  }
  // Marks a target as tracked in an earlier tracker record, adding to that record as detected()
  // does. Neither the pose nor the name is filled in.
  void tracked(std::int64_t value, const std::string& name, std::int32_t kind) {
    TrackerNodeData record;
    state.trackerData.copy(frame(value), record);
    state.trackerData.erase(frame(value));
    record.results[name].targetType = kind;
    record.results[name].status = 3;
    state.trackerData.store(frame(value), record);
  }
  // Runs one frame and returns the tracker record stored for it. The frame id and the camera
  // record have to be in place before the node runs, because it works on the newest camera record.
  TrackerNodeData runFrame(std::int64_t value) {
    setFrame(value, false);
    storeCameraRecord(value);
    TrackerNodeData out;
    // An id the node has already taken gives back an untouched, empty record.
    if (!node.checkPrecondition()) return out;
    node.runProcess();
    state.trackerData.copy(frame(value), out);
    return out;
  }

  // Declared in the derived struct, so it is built after the base's config and state, to which it
  // holds pointers, and destroyed before them.
  FakeTrackerNode node;
};

TEST(TrackerNode, DetectionsAgeOutPerKind) {
  struct Case {
    std::int32_t kind;
    std::int64_t detectedAt;
    bool taken;
  };
  // With frame 100 current, kinds 1 and 2 take an age of 1 (frame 99) and drop 2 (frame 98), while
  // kind 3 takes 5 (frame 95) and drops 6 (frame 94). A detection from frame 101, newer than the
  // current one, is still taken.
  const Case cases[] = {
      {1, 99, true},  {1, 98, false}, {1, 101, true}, {2, 99, true},
      {2, 98, false}, {3, 95, true},  {3, 94, false}, {3, 100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "kind " << c.kind << " at " << c.detectedAt);
    TrackerBench bench;
    // The same name is used in all three tables, so only the detection's kind can decide which
    // tracker is asked.
    bench.addImage("t");
    bench.addQR("t", 1.0);
    bench.addCAD("t");
    ASSERT_TRUE(bench.node.initialize());
    // The record is always stored under frame 90 and `landed` is not set, so the differing
    // outcomes can come only from the frame the detection was made on.
    bench.detected(90, "t", c.kind, c.detectedAt);
    bench.runFrame(100);
    const std::size_t asked = c.kind == 1   ? bench.node.image->asked.size()
                              : c.kind == 2 ? bench.node.qr->asked.size()
                                            : bench.node.cad->asked.size();
    EXPECT_EQ(asked, c.taken ? 1u : 0u);
  }
}

// With no records to draw on, the node still writes a record in which image and QR-code targets
// are listed as not found. Frame 0 is used because it is a valid id, distinct from none.
TEST(TrackerNode, NothingToTrackReportsImageAndQRTargetsLost) {
  TrackerBench bench;
  bench.addImage("poster");
  bench.addQR("code", 0.05);
  bench.addCAD("engine");
  ASSERT_TRUE(bench.node.initialize());
  const TrackerNodeData record = bench.runFrame(0);
  EXPECT_EQ(record.id, frame(0));
  // Two entries for three targets: "engine", the CAD target, gets none.
  ASSERT_EQ(record.results.size(), 2u);
  const TrackerResult& poster = record.results.at("poster");
  EXPECT_EQ(poster.targetType, 1);
  EXPECT_EQ(poster.targetName, "poster");
  EXPECT_EQ(poster.status, 0);
  // No frame id, because no tracker result stands behind this entry.
  EXPECT_TRUE(poster.frameId.isNone());
  EXPECT_EQ(record.results.at("code").targetType, 2);
  EXPECT_EQ(bench.node.checkPrecondition(), false);  // the same frame again
}

// Four image targets cover the cases: "a" is tracked and detected, "b" only detected, "off" is in
// both records but deactivated, and "idle" is in neither.
TEST(TrackerNode, TrackedAndDetectedTargetsAreSeededAndReported) {
  TrackerBench bench;
  for (const char* name : {"a", "b", "off", "idle"}) bench.addImage(name);
  bench.manager().setDeactivatedTargetNames({"off"});
  auto relocator = std::make_shared<Relocator>();
  bench.node.setRelocator(relocator);
  ASSERT_TRUE(bench.node.initialize());
  bench.node.image->tracks = {"a", "b"};
  bench.tracked(9, "a", 1);
  bench.tracked(9, "off", 1);
  bench.detected(9, "a", 1, 9);
  bench.detected(9, "b", 1, 10);
  bench.detected(9, "off", 1, 10);
  const TrackerNodeData record = bench.runFrame(10);
  EXPECT_EQ(bench.node.image->asked,
            (std::unordered_map<std::string, bool>{{"a", false}, {"b", true}}));
  // "a" keeps its flag from the tracker record and is still seeded.
  ASSERT_EQ(bench.node.image->seeds.count("a"), 1u);
  EXPECT_EQ(bench.node.image->seeds.at("a").frameId, frame(9));
  // The depth of 10 shows that the pose comes from b's detection, made on frame 10.
  EXPECT_EQ(bench.node.image->seeds.at("b").pose.translation.z(), 10.0);
  const TrackerResult& a = record.results.at("a");
  EXPECT_EQ(a.status, 3);
  EXPECT_EQ(a.inliers, 40u);
  EXPECT_EQ(pointsOf(a.points).count(9), 1u);
  EXPECT_TRUE(a.targetName.empty());  // tracked entries keep the name unwritten
  // Not worked on this frame: no entry.
  EXPECT_EQ(record.results.count("idle"), 0u);
  // Deactivation wins over both records. "idle", checked above, is missing too, although an image
  // target is listed as not found when there is nothing at all to track.
  EXPECT_EQ(record.results.count("off"), 0u);
  // One frame was run, and the node has passed it to the relocator once.
  EXPECT_EQ(relocator->bufferedFrameCount(), 1u);
}

// A detection that lands frames after the one it was made on is carried over
// the camera records stored from its frame up to the current one; a target
// the tracker follows, or a detection of the current frame, is not.
TEST(TrackerNode, LateDetectionsAreCarriedOverTheStoredFrames) {
  for (const std::int32_t kind : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << "kind " << kind);
    TrackerBench bench;
    for (const char* name : {"late", "tracked", "now", "older"})
      kind == 1 ? bench.addImage(name) : bench.addCAD(name);
    ASSERT_TRUE(bench.node.initialize());
    // Only the camera records are stored; the node does not run on these frames, so the catch-up
    // has to draw on the store.
    for (std::int64_t v = 5; v <= 9; ++v) bench.storeCameraRecord(v);
    // Its detection on frame 8 must not lead to a catch-up, since the tracker had the target on
    // the last frame.
    bench.tracked(9, "tracked", kind);
    bench.detected(9, "late", kind, 7);
    bench.detected(9, "tracked", kind, 8);
    bench.detected(9, "now", kind, 10);
    bench.detected(9, "older", kind, 3);  // made before the oldest stored frame
    // Staleness counts from the landing frame when it is set: frame 9 is one before the current
    // 10, so even the detections made on frames 3 and 7 pass the image limit of 1. It is set once
    // detected() has created the record.
    bench.state.detectorData.at(frame(9)).landed = frame(9);
    bench.runFrame(10);
    // The current frame 10 is left out, since track() gets it. "late" starts at its own frame 7.
    // "older", made on frame 3, starts at 6 and not at 5, the first record stored above.
    const std::map<std::string, std::vector<std::int64_t>> expected{{"late", {7, 8, 9}},
                                                                    {"older", {6, 7, 8, 9}}};
    if (kind == 1) {
      EXPECT_EQ(bench.node.image->carried, expected);
      // The seed keeps the frame the detection was made on, not the current one, as that is the
      // frame its pose belongs to and the carry starts from.
      EXPECT_EQ(bench.node.image->seeds.at("late").frameId, frame(7));
    } else {
      EXPECT_EQ(bench.node.cad->carried, expected);
      EXPECT_EQ(bench.node.cad->seeds.at("late").frameId, frame(7));
    }
  }
}

// The fake reports (0.1, 0.2, 1.0); times the width 0.05 this gives (0.005, 0.01, 0.05).
TEST(TrackerNode, QRCodeTranslationIsScaledByThePhysicalWidth) {
  TrackerBench bench;
  bench.config.trackerImageTargetEnabled.current = false;
  bench.addQR("code", 0.05);
  ASSERT_TRUE(bench.node.initialize());
  bench.detected(4, "code", 2, 4);
  const TrackerNodeData record = bench.runFrame(5);
  const TrackerResult& code = record.results.at("code");
  EXPECT_EQ(code.status, 3);
  // Unlike a tracked image entry, a tracked QR-code entry has its name written.
  EXPECT_EQ(code.targetName, "code");
  EXPECT_NEAR(code.pose.translation.x(), 0.005, 1e-12);
  EXPECT_NEAR(code.pose.translation.y(), 0.01, 1e-12);
  EXPECT_NEAR(code.pose.translation.z(), 0.05, 1e-12);
}

// Both targets reach setTargetPose(): "kept" with the current frame and an empty list, "found"
// with its detection's frame 18 and both candidates. That detection is 2 frames old, within the
// CAD limit of 5.
TEST(TrackerNode, CADTargetsTrackedButNotDetectedAreSeededWithNoCandidates) {
  TrackerBench bench;
  bench.config.trackerImageTargetEnabled.current = false;
  bench.addCAD("kept");
  bench.addCAD("found");
  ASSERT_TRUE(bench.node.initialize());
  bench.tracked(19, "kept", 3);
  bench.detected(19, "found", 3, 18);
  const TrackerNodeData record = bench.runFrame(20);
  EXPECT_EQ(bench.node.cad->seeds.at("kept").frameId, frame(20));
  EXPECT_EQ(bench.node.cad->seeds.at("kept").candidates, 0u);
  EXPECT_EQ(bench.node.cad->seeds.at("found").frameId, frame(18));
  EXPECT_EQ(bench.node.cad->seeds.at("found").candidates, 2u);
  for (const char* name : {"kept", "found"}) {
    const TrackerResult& result = record.results.at(name);
    EXPECT_EQ(result.targetType, 3);
    EXPECT_EQ(result.status, 3);
    // The depth is the fake tracker's 2, not the 18 that detected() put into the detection.
    EXPECT_EQ(result.pose.translation.z(), 2.0);
  }
}

// A target the CAD tracker still follows (a pose lost a frame ago) is asked
// for without a detection, unless it was deactivated since.
TEST(TrackerNode, CADTargetsTheTrackerFollowsAreAskedForWithoutADetection) {
  TrackerBench bench;
  bench.config.trackerImageTargetEnabled.current = false;
  for (const char* name : {"lost", "off", "idle"}) bench.addCAD(name);
  ASSERT_TRUE(bench.node.initialize());
  // Deactivated only after set-up, so the tracker already knows the target and the node has to
  // filter it on each frame.
  bench.manager().setDeactivatedTargetNames({"off"});
  // No tracker or detector record is stored in this test, so the tracker's own state is the only
  // reason left to ask for a target.
  bench.node.cad->lose("lost", frame(19));
  bench.node.cad->lose("off", frame(19));
  bench.runFrame(20);
  // The flag is false because the target is being followed, not freshly detected. "idle" has no
  // tracker state and is not asked for.
  EXPECT_EQ(bench.node.cad->asked, (std::unordered_map<std::string, bool>{{"lost", false}}));
}

// A CAD target the tracker follows without reporting it is marked followed,
// so that the detector leaves it to the tracker; a reported one is not.
TEST(TrackerNode, CADTargetsFollowedButNotReportedAreMarkedFollowed) {
  TrackerBench bench;
  bench.config.trackerImageTargetEnabled.current = false;
  for (const char* name : {"firm", "loose"}) bench.addCAD(name);
  ASSERT_TRUE(bench.node.initialize());
  // The fake marks both targets tracked; only this flag sets them apart.
  bench.node.cad->loose = {"loose"};
  bench.detected(9, "firm", 3, 9);
  bench.detected(9, "loose", 3, 9);
  const TrackerNodeData record = bench.runFrame(10);
  EXPECT_EQ(record.results.at("firm").status, 3);
  EXPECT_FALSE(record.results.at("firm").followed);
  // Status 0 although the tracker has the target: a loose pose is withheld, and `followed` carries
  // the fact instead.
  EXPECT_EQ(record.results.at("loose").status, 0);
  EXPECT_TRUE(record.results.at("loose").followed);
}

// The CAD tracker's single-precision quaternions are off unit length by
// their rounding (up to 1e-4 after a long track); the record carries the
// nearest rotation, orthonormal in double.
TEST(TrackerNode, CADRotationsAreRecordedOrthonormal) {
  struct Case {
    Eigen::Vector3f axis;
    float angle;
    float drift;  // the quaternion's length - 1
  };
  // The angles include zero, a tiny one (0.001) and one close to half a turn (3.1); the drifts go
  // both ways, up to 2e-4.
  const Case cases[] = {
      {{0, 0, 1}, 0.0f, 0.0f},  {{1, 0, 0}, 0.3f, 3e-5f},      {{0, 1, 0}, 1.7f, -2e-4f},
      {{1, 2, 3}, 3.1f, 1e-4f}, {{-2, 0.5f, 1}, 2.4f, -5e-5f}, {{0.3f, -1, 0.2f}, 0.001f, 2e-4f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.axis.transpose() << " " << c.angle << " " << c.drift);
    TrackerBench bench;
    bench.config.trackerImageTargetEnabled.current = false;
    bench.addCAD("part");
    ASSERT_TRUE(bench.node.initialize());
    Eigen::Quaternionf q(Eigen::AngleAxisf(c.angle, c.axis.normalized()));
    // Scaling all four coefficients changes the length and not the rotation meant. A matrix taken
    // from such a quaternion as it is would be off orthonormal by about the size of the drift, far
    // beyond the 1e-12 allowed below.
    q.coeffs() *= 1.0f + c.drift;
    bench.node.cad->poses["part"] = ZEBVision::SE3<float>(q, Eigen::Vector3f(0.1f, -0.2f, 0.5f));
    bench.detected(9, "part", 3, 9);
    const TrackerNodeData record = bench.runFrame(10);
    const TrackerResult& result = record.results.at("part");
    ASSERT_EQ(result.status, 3);
    const Eigen::Matrix3d R = result.pose.rotationMatrix();
    EXPECT_LT((R.transpose() * R - Eigen::Matrix3d::Identity()).cwiseAbs().maxCoeff(), 1e-12);
    // A determinant of +1 rules out a reflection, which the orthonormality check alone would let
    // through.
    EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
    const Eigen::Matrix3d expected =
        Eigen::AngleAxisd(double(c.angle), c.axis.normalized().cast<double>()).toRotationMatrix();
    // Looser than the checks above, because the angle and axis went through single precision; the
    // bound is still well below the larger drifts.
    EXPECT_LT((R - expected).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LT((result.pose.translation - Eigen::Vector3d(0.1, -0.2, 0.5)).norm(), 1e-7);
  }
}

TEST(TrackerNode, SetUpCopiesLevelSettingsAndRefusesTooFewPyramidLevels) {
  TrackerBench bench;
  // 300 does not fit the 8-bit setting: 300 - 256 = 44 is what is kept.
  bench.config.trackerImageTargetNCCSearchRange.current = {7, 300};  // low 8 bits: 44
  bench.config.trackerImageTargetMaxPointsToTrack.current = {100, 90, 80, 70, 60, 50};
  bench.config.trackerImageTargetPyramidLevel.current = 5;
  ASSERT_TRUE(bench.node.initialize());
  const ImageTrackerSettings& s = bench.node.image->settings();
  // Two values are configured, so levels 2 to 4 keep the settings' own 5, 5 and 0. In the next
  // check the list is too long instead, and its sixth value, 50, is dropped.
  EXPECT_EQ(s.nccSearchRange, (std::array<std::int8_t, 5>{7, 44, 5, 5, 0}));
  EXPECT_EQ(s.maxPointsToTrack, (std::array<std::int32_t, 5>{100, 90, 80, 70, 60}));

  bench.config.trackerImageTargetPyramidLevel.current = 4;  // five levels read
  EXPECT_FALSE(bench.node.initialize());
  EXPECT_FALSE(bench.node.lastMessage().empty());
  // The same level count of 4 is accepted once image tracking is off, so the check applies only
  // while the image tracker will read the pyramid.
  bench.config.trackerImageTargetEnabled.current = false;
  EXPECT_TRUE(bench.node.initialize());
}

// The library's own image tracker, kept visible to the test.
class RealImageTrackerNode : public TrackerNode {
 public:
  explicit RealImageTrackerNode(FrameworkConfiguration* c) : TrackerNode("TrackerNode", false, c) {}
  ImageTargetTrackerImpl* image = nullptr;

 protected:
  std::unique_ptr<ImageTargetTrackerImpl> createImageTracker() override {
    // The base factory still builds the tracker; the override just keeps a pointer to it, which
    // stays null if the factory is never called.
    auto tracker = TrackerNode::createImageTracker();
    image = tracker.get();
    return tracker;
  }
};

TEST(TrackerNode, ConfiguredImageSettingsTakeEffectInAddTargetAndInitialize) {
  struct Case {
    std::vector<int> ranges;
    bool lookup, prediction;
  };
  // Both flags flip between the cases, so each is seen on and off, and the search ranges differ at
  // levels 0, 1 and 2.
  const Case cases[] = {{{4, 6, 7}, true, false}, {{3, 5, 5, 5}, false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "lookup " << c.lookup << ", prediction " << c.prediction);
    testing::NodeBench bench;
    bench.config.trackerImageTargetEnabled.current = true;
    bench.config.trackerImageTargetNCCSearchRange.current = c.ranges;
    bench.config.trackerImageTargetUseLensDistortionLookup.current = c.lookup;
    bench.config.trackerImageTargetMotionPredictionEnabled.current = c.prediction;
    auto trackable = std::make_shared<ImageTargetTrackableData>();
    trackable->name = "poster";
    bench.manager().imageTrackableData["poster"] = trackable;
    RealImageTrackerNode node(&bench.config);
    node.setFrameState(&bench.state);
    // The checks below hold only if the configured settings reach the tracker before its
    // addTarget() and initialize() run, as both build their parts from them.
    ASSERT_TRUE(node.initialize());
    ASSERT_NE(node.image, nullptr);
    for (int level = 0; level <= 2; ++level) {
      // Matcher radii and lookup tables are made by initialize.
      EXPECT_EQ(node.image->matcher(level).radius(), c.ranges[std::size_t(level)]) << level;
      const auto& camera = node.image->levelCamera(level);
      // One lookup entry per pixel of that level's camera when the table is on, and an empty table
      // when it is off.
      EXPECT_EQ(camera.distortion.lookup.size(),
                c.lookup ? std::size_t(camera.width) * std::size_t(camera.height) : 0u)
          << level;
    }
    // The predictor is made by addTarget, only with prediction on.
    EXPECT_EQ(node.image->motionPredictor() != nullptr, c.prediction);
  }
}

TEST(TrackerNode, SetUpRefusesAPyramidScaleOtherThanOneHalf) {
  // NaN is in the list because it compares false with everything: a range check of the form
  // "differs by more than" would let it pass.
  for (const double scale : {0.5, 0.25, 0.6, 1.0, std::nan("")}) {
    SCOPED_TRACE(scale);
    testing::NodeBench bench;
    bench.config.trackerImageTargetEnabled.current = true;
    bench.config.trackerImageTargetPyramidDownScale.current = scale;
    RealImageTrackerNode node(&bench.config);
    node.setFrameState(&bench.state);
    const bool accepted = scale == 0.5;
    EXPECT_EQ(node.initialize(), accepted);
    // The pointer stays null on refusal, so the scale is checked before the tracker is created.
    EXPECT_EQ(node.image != nullptr, accepted);
    if (!accepted) {
      EXPECT_NE(node.lastMessage().find("Tracker.ImageTarget.PyramidDownScale must be 0.5"),
                std::string::npos);
    }
  }
}

class TrackerNodeCADTest : public zebtest::DisplayTest {};

// The node with its real CAD tracker: a target without edge model fails the
// set-up (it would never be tracked); one whose frames are not of the
// camera's size (the node bench stores 64 x 48 frames for a 640 x 480
// camera), detected on every frame, runs to the end and is never reported
// tracked. The host's GL context is current again after set-up and every
// frame.
TEST_F(TrackerNodeCADTest, UntrackableTargetsAndFramesOfAnotherSizeAreNeverReportedTracked) {
  // Stands for the caller's own GL context. It is made current before any node exists, so that a
  // context left current by the CAD tracker would be noticed.
  GLFWwindow* host = ZEBVision::OpenGL::GlContext::instance().createWindow(
      16, 16, "tracker node host", nullptr, false, {});
  ASSERT_NE(host, nullptr);
  glfwMakeContextCurrent(host);
  {
    // The inner block ends the life of the bench and the nodes before the host window is
    // destroyed.
    NodeBench bench;
    bench.config.trackerImageTargetEnabled.current = false;
    bench.config.trackerCADTargetEnabled.current = true;
    const std::filesystem::path folder = zebtest::freshTestDirectory("zeb_node_cad_");
    const std::filesystem::path file = folder / "prism.obj";
    // The temporary stream closes at the end of this statement, so the file is complete on disk
    // when MeshModel reads it.
    std::ofstream(file) << zebtest::cylinderObj(4, 0.06f, 0.08f);
    auto model = std::make_shared<ZEBVision::ObjectModel<float>>();
    model->modelPath = file;
    model->scale = 1.0f;
    model->mesh = std::make_shared<ZEBVision::MeshModel>(file, std::filesystem::path(), true, 1.0f);
    for (const char* name : {"noEdges", "prism"}) {
      auto trackable = std::make_shared<CADTargetTrackableData>();
      trackable->name = name;
      trackable->model = model;
      // Both targets share one model, so the edge model is the only thing that can make the
      // tracker refuse one and accept the other.
      if (std::string(name) == "prism")
        trackable->edgeModel = std::make_shared<ZEBVision::EdgeModel>(
            *model->mesh, ZEBVision::EdgeModel::Settings{}, 3u);
      bench.manager().cadTrackableData[name] = trackable;
      bench.manager().cadTargets[name] = zebtest::loadedCADTarget(folder / name, name);
    }
    {
      TrackerNode refusing("TrackerNode", false, &bench.config);
      refusing.setFrameState(&bench.state);
      EXPECT_FALSE(refusing.initialize());
      EXPECT_EQ(refusing.lastMessage(), "The CAD target noEdges cannot be tracked");
      // The context has to come back on the failing path as well.
      EXPECT_EQ(glfwGetCurrentContext(), host);
    }
    // Taken out of both tables, so that the second node's set-up is not refused for the same
    // target.
    bench.manager().cadTrackableData.erase("noEdges");
    bench.manager().cadTargets.erase("noEdges");
    TrackerNode node("TrackerNode", false, &bench.config);
    node.setFrameState(&bench.state);
    ASSERT_TRUE(node.initialize());
    EXPECT_EQ(glfwGetCurrentContext(), host);
    for (std::int64_t value = 1; value <= 4; ++value) {
      DetectorNodeData detected;
      // "noEdges" is still detected although it is no longer a target; the node has to pass over
      // the unknown name.
      for (const char* name : {"noEdges", "prism"}) {
        DetectorResult& result = detected.results[name];
        result.targetType = TARGET_TYPE_CAD;
        result.frameId = frame(value);
        result.status = kStatusFound;
        CADCandidate candidate;
        candidate.pose.translation = Eigen::Vector3d(0, 0, 0.4);
        candidate.score = 1.0;
        result.candidates.push_back(candidate);
      }
      bench.state.detectorData.store(frame(value), detected);
      bench.setFrame(value, false);
      bench.storeCameraRecord(value);
      ASSERT_TRUE(node.checkPrecondition());
      node.runProcess();
      EXPECT_EQ(glfwGetCurrentContext(), host);
      TrackerNodeData out;
      bench.state.trackerData.copy(frame(value), out);
      EXPECT_EQ(out.results.count("noEdges"), 0u) << value;  // never tracked, never attempted
      // An entry is present because the tracker was run on the target, but its status stays not
      // found on all four frames.
      ASSERT_EQ(out.results.count("prism"), 1u) << value;
      EXPECT_EQ(out.results.at("prism").status, kStatusNotFound) << value;
    }
  }
  // Released first, so that the window is not destroyed while its context is current on this
  // thread.
  glfwMakeContextCurrent(nullptr);
  ZEBVision::OpenGL::GlContext::instance().destroyWindow("tracker node host");
}

}  // namespace
}  // namespace ZEBSDK
