/*
 * Drives the object tracker framework through set-up, frame processing and teardown, checking what
 * each stage leaves behind. A test fills a configuration, which the framework reads through a
 * pointer, so it has to outlive the framework and can still be changed between two set-ups.
 * initialize() turns it into an assembly of nodes, pushFrame() numbers a frame and stores it,
 * run() takes the nodes through it, and getTrackingResults() returns the collected table. The SLAM
 * slot and the framework holder are process-wide, so what one framework leaves in them would reach
 * the next test.
 */
#include "ZEBSDK/ObjectTracker/Framework/ObjectTrackerFramework.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/FailingAllocations.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestDirectory.h"

#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"
#include "ZEBSDK/ObjectTracker/Framework/FrameworkHolder.h"
#include "ZEBSDK/ObjectTracker/Framework/SinkNodes.h"
#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"
#include "targets/TargetManager.h"
#include "tests/support/ObjectTrackerFramework_testing.h"
#include "tests/support/TestDirectory.h"

namespace ZEBSDK {
namespace {

using testing::makeFrame;
using testing::TestFramework;

// Joins the node names in execution order with a space after each one, so an expected string must
// end in a space too.
std::string orderOf(const ObjectTrackerFramework& framework) {
  std::string order;
  for (const BaseNode* node : framework.executionOrder()) order += node->name() + " ";
  return order;
}

// Tries a null camera first and a default-constructed one second on the same framework. Both must
// be refused before any node is made, so a failed first attempt must not make the second one pass.
TEST(ObjectTrackerFramework, RejectsAMissingOrZeroFocalCamera) {
  testing::TestConfiguration config;
  TestFramework framework(&config);
  framework.getFrameState()->camera.reset();
  EXPECT_FALSE(framework.initialize());
  framework.getFrameState()->camera = std::make_shared<CameraModel>();
  EXPECT_FALSE(framework.initialize());
  EXPECT_FALSE(framework.isInitialized());
  EXPECT_EQ(framework.assembly().cameraNode(), nullptr);
  EXPECT_EQ(framework.getFrameState()->targetManager, nullptr);  // before any target loading
}

// One row of the order table. `sinks` drives the detector and tracker sink switches together, and
// `mapMode` turns on map recording, which brings in the SLAM node.
struct OrderCase {
  bool threaded, sinks, mapMode;
  std::string expected;
};

// The expected strings show that threading does not move the detector in the order, and that the
// SLAM node, when present, sits between the two sinks.
TEST(ObjectTrackerFramework, ExecutionOrderFollowsTheConfiguration) {
  const OrderCase cases[] = {
      {false, false, false, "CameraNode DetectorNode TrackerNode "},
      {true, false, false, "CameraNode DetectorNode TrackerNode "},
      {false, true, true,
       "CameraNode DetectorNode TrackerNode DetectorSinkNode SLAMNode PoseSinkNode "},
      {true, true, true,
       "CameraNode DetectorNode TrackerNode DetectorSinkNode SLAMNode PoseSinkNode "},
      {false, true, false, "CameraNode DetectorNode TrackerNode DetectorSinkNode PoseSinkNode "},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.expected);
    testing::TestConfiguration config;
    config.detectThreadedMode.current = c.threaded;
    config.detectSinkNodeEnabled.current = c.sinks;
    config.trackerSinkNodeEnabled.current = c.sinks;
    config.configMapTargetRecorderEnabled.current = c.mapMode;
    // The folder does not exist, and set-up must still succeed with sinks enabled: a missing
    // output folder is no reason to refuse.
    config.configDebugOutputPath.current = "/nonexistent-zeb-folder/";
    TestFramework framework(&config);
    ASSERT_TRUE(framework.initialize());
    EXPECT_EQ(orderOf(framework), c.expected);
    // The order is the same with and without threading, so only this check tells whether the
    // switch reached the detector node.
    EXPECT_EQ(framework.assembly().detectorNode()->runsOnBackground(), c.threaded);
  }
}

// With recording and tracking both on, recording decides: the SLAM node must be set up with
// `followed` false.
TEST(ObjectTrackerFramework, MapRecordingAndTrackingSetsTheSLAMNodeUpForCreation) {
  testing::TestConfiguration config;
  config.configMapTargetRecorderEnabled.current = true;
  config.configMapTargetTrackerEnabled.current = true;
  TestFramework framework(&config);
  ASSERT_TRUE(framework.initialize());
  EXPECT_FALSE(framework.slam()->followed);
}

// A set-up that runs out of memory part-way (SLAM node included) leaves the
// process-wide SLAM framework empty, so that the next set-up builds it again:
// its slot used to keep the half-built one, refused as "initialized already".
// The failing allocation moves one by one from the first one made to past
// the last (a few hundred).
TEST(ObjectTrackerFramework, ASetUpThatRunsOutOfMemoryCanBeRepeated) {
  // Stays false when initialize() returns false and also when it is left by an exception, so both
  // count as a failure below.
  bool completed = false;
  int failures = 0;
  // `grant` moves the failing point one step on per pass. The upper limit only ends a loop in
  // which set-up never completes, which the check of `completed` after it then reports.
  for (std::int64_t grant = 0; !completed && grant < 100000; ++grant) {
    testing::TestConfiguration config;
    config.configMapTargetRecorderEnabled.current = true;
    config.configMapTargetTrackerEnabled.current = true;
    TestFramework framework(&config);
    {
      // Lives only in this inner block, so the repeated initialize() further down runs after it
      // has been destroyed.
      const zebtest::FailingAllocations failing(zebtest::FailingAllocations::Where::OtherThreads,
                                                grant);
      zebtest::refusedOnOtherThread([&] { completed = framework.initialize(); });
    }
    // Set-up got through with this many allocations granted, so there is no failure to recover
    // from and the pass is not counted.
    if (completed) break;
    ++failures;
    // Repeats the set-up on the same framework object, so leftovers in the object as well as in
    // the process-wide slot would show here.
    ASSERT_TRUE(framework.initialize()) << grant;
    EXPECT_NE(framework.slam(), nullptr) << grant;
  }
  EXPECT_TRUE(completed);
  // Guards against a test that passes without testing: had the refusals not reached the set-up,
  // the first pass would complete and leave this count at 0.
  EXPECT_GT(failures, 100);
}

// Runs the same set-up with no option file, a missing one, a broken one and a good one. The good
// file changes a value from its default, so the mapper flag tells whether a file was taken up.
TEST(ObjectTrackerFramework, SLAMOptionFileThatDoesNotLoadKeepsTheDefaults) {
  const std::filesystem::path dir = zebtest::freshTestDirectory("zeb_slam_options_");
  // The temporary stream is destroyed at the end of the statement, which closes the file before
  // the framework reads it. The JSON stops after the key, so it cannot be parsed.
  std::ofstream(dir / "bad.json") << "{ \"Track.Enabled\": ";
  std::ofstream(dir / "good.json") << "{ \"Config.Mapper.RunOnBackground\": false }";
  struct Case {
    std::string file;
    bool mapperOnBackground;
  };
  for (const Case& c :
       {Case{"", true}, Case{(dir / "missing.json").string(), true},
        Case{(dir / "bad.json").string(), true}, Case{(dir / "good.json").string(), false}}) {
    testing::TestConfiguration config;
    config.configMapTargetRecorderEnabled.current = true;
    config.configMapTargetTrackerEnabled.current = true;
    config.configExtendedTrackerConfigFile.current = c.file;
    TestFramework framework(&config);
    EXPECT_TRUE(framework.initialize()) << c.file;
    ASSERT_NE(framework.slam(), nullptr);
    // None of the files gives this option a value. The broken one names it and then ends, so a
    // half-read file must not have changed it.
    EXPECT_TRUE(framework.slam()->parameters().trackEnabled.current) << c.file;
    EXPECT_EQ(framework.slam()->parameters().configMapperRunOnBackground.current,
              c.mapperOnBackground)
        << c.file;
  }
  std::filesystem::remove_all(dir);
}

// Makes set-up fail at two different steps. After the failing detector, the nodes and the
// execution order must be gone, not merely unused.
TEST(ObjectTrackerFramework, FailedStepsLeaveNoNodes) {
  testing::TestConfiguration config;
  {
    TestFramework framework(&config);
    framework.detectorInitResult = false;
    // Set after the framework was constructed and still effective, because the framework reads the
    // configuration when it initializes. With the sink requested, its absence afterwards comes
    // from the failure and not from the switch.
    config.detectSinkNodeEnabled.current = true;
    EXPECT_FALSE(framework.initialize());
    EXPECT_EQ(framework.assembly().detectorSink(), nullptr);
    EXPECT_EQ(framework.assembly().detectorNode(), nullptr);
    EXPECT_TRUE(framework.executionOrder().empty());
  }
  {
    config.configSequencePlayMode.current = "ImageSeq";
    // An image sequence in this resolution is refused, as the camera source table further down
    // also expects.
    config.configSequenceImageResolution.current = "HD";
    TestFramework framework(&config);
    EXPECT_FALSE(framework.initialize());
  }
}

TEST(ObjectTrackerFramework, NodeSetUpRefusalsAreLogged) {
  testing::TestConfiguration config;
  config.trackerImageTargetPyramidDownScale.current = 0.6;
  TestFramework framework(&config);
  // Starts as true so that the check below fails if the captured call did not run.
  bool ok = true;
  const std::string log = zebtest::captureLog([&] { ok = framework.initialize(); });
  EXPECT_FALSE(ok);
  EXPECT_NE(log.find("Tracker.ImageTarget.PyramidDownScale must be 0.5 but is 0.6"),
            std::string::npos)
      << log;
  // The tracker node that refused its settings must not stay in the assembly.
  EXPECT_EQ(framework.assembly().trackerNode(), nullptr);
}

// One row of the camera source table. `kind` and `code` are compared only where `ok` is true; in a
// refused row they are fillers.
struct SourceCase {
  std::string mode, resolution;
  bool ok;
  int kind, code;
};

// Only "ImageSeq" gives kind 1 and takes its code from the resolution: VGA gives 0, P360 gives 4,
// and HD is refused. The other modes give kind 0 and code 4 whatever the resolution says, so
// "Camera" with HD and an empty mode with VGA end up alike.
TEST(ObjectTrackerFramework, CameraSourceKindFromPlayModeAndResolution) {
  const SourceCase cases[] = {
      {"ImageSeq", "VGA", true, 1, 0}, {"ImageSeq", "P360", true, 1, 4},
      {"ImageSeq", "HD", false, 0, 0}, {"Camera", "HD", true, 0, 4},
      {"", "VGA", true, 0, 4},
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.mode + "/" + c.resolution);
    testing::TestConfiguration config;
    config.configSequencePlayMode.current = c.mode;
    config.configSequenceImageResolution.current = c.resolution;
    // A negative offset shows that the sign survives on the way to the camera node.
    config.configCameraConstantTimeOffsetInMS.current = -7;
    TestFramework framework(&config);
    EXPECT_EQ(framework.initialize(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(framework.assembly().cameraNode()->sourceKind(), c.kind);
    EXPECT_EQ(framework.assembly().cameraNode()->resolutionCode(), c.code);
    EXPECT_EQ(framework.assembly().cameraNode()->frameDelayMs(), -7);
    EXPECT_FALSE(framework.assembly().cameraNode()->isRecording());
  }
}

// Configured names without target folders never load, whatever kinds are on.
TEST(ObjectTrackerFramework, EveryConfiguredTargetMustLoad) {
  for (const bool imageEnabled : {false, true}) {
    testing::TestConfiguration config;
    config.configTargetNames.current = {"img"};
    config.configTargetPath.current = "/nonexistent-zeb-data";
    config.detectImageTargetEnabled.current = imageEnabled;
    TestFramework framework(&config);
    EXPECT_FALSE(framework.initialize());
    // The manager exists although set-up failed, which places the failure at target loading. A
    // refused camera, by contrast, leaves it null.
    EXPECT_NE(framework.getFrameState()->targetManager, nullptr);
  }
}

// Only the pose sink is switched on here, so the tracker node is built but inactive. The sink must
// still collect an entry for the frame although the tracker's processing was not called.
TEST(ObjectTrackerFramework, TrackerWithoutTrackingSwitchesIsInactiveButItsSinkRuns) {
  testing::TestConfiguration config;
  config.trackerSinkNodeEnabled.current = true;
  config.configDebugOutputPath.current = "/nonexistent-zeb-folder/";
  TestFramework framework(&config);
  ASSERT_TRUE(framework.initialize());
  EXPECT_FALSE(framework.assembly().trackerNode()->isActive());
  // The configured output path is used as a plain prefix: the slash before the file name comes
  // from the setting itself.
  EXPECT_EQ(framework.assembly().poseSink()->outputFileName(),
            "/nonexistent-zeb-folder/pose_sink_data.csv");
  auto frame = makeFrame();
  framework.pushFrame(frame);
  framework.run();
  EXPECT_EQ(framework.counters.trackerCalls.load(), 0);
  EXPECT_EQ(framework.assembly().poseSink()->collected().size(), 1u);
}

// With the relocator off, all three pointers are null and the two equality checks hold for that
// reason; with it on, they prove that one object is shared.
TEST(ObjectTrackerFramework, RelocatorIsSharedWithDetectorAndTrackerOnlyWhenEnabled) {
  for (const bool enabled : {false, true}) {
    testing::TestConfiguration config;
    config.detectRelocatorEnabled.current = enabled;
    TestFramework framework(&config);
    ASSERT_TRUE(framework.initialize());
    EXPECT_EQ(framework.assembly().relocator() != nullptr, enabled);
    EXPECT_EQ(framework.assembly().detectorNode()->relocator(), framework.assembly().relocator());
    EXPECT_EQ(framework.assembly().trackerNode()->relocator(), framework.assembly().relocator());
    if (enabled) {
      // Three owners: the assembly, the detector node and the tracker node. A further copy kept
      // elsewhere would raise the count and prolong the relocator's life.
      EXPECT_EQ(framework.assembly().relocator().use_count(), 3);
    }
  }
}

// A second set-up with the relocator and smoothing off keeps neither from
// the first one.
TEST(ObjectTrackerFramework, InitializingAgainDropsTheOldRelocatorAndSmoothers) {
  // The same configuration serves both set-ups. The two switches are flipped in between, so
  // anything non-null at the end is left over from the first one.
  testing::TestConfiguration config;
  config.detectRelocatorEnabled.current = true;
  config.trackerPoseSmootherEnabled.current = true;
  TestFramework framework(&config);
  ASSERT_TRUE(framework.initialize());
  ASSERT_NE(framework.assembly().relocator(), nullptr);
  ASSERT_NE(framework.resultCollector().poseSmoothers(), nullptr);
  config.detectRelocatorEnabled.current = false;
  config.trackerPoseSmootherEnabled.current = false;
  ASSERT_TRUE(framework.initialize());
  EXPECT_EQ(framework.assembly().relocator(), nullptr);
  EXPECT_EQ(framework.resultCollector().poseSmoothers(), nullptr);
}

// Pushes six frames without initializing, since numbering and storage do not depend on the nodes.
// Ids 0 to 5 are handed out and the oldest is dropped, which leaves 1 to 5.
TEST(ObjectTrackerFramework, FrameIdsStartAtZeroAndFiveFramesAreKept) {
  testing::TestConfiguration config;
  TestFramework framework(&config);
  for (std::int64_t v = 0; v < 6; ++v) {
    auto frame = makeFrame();
    EXPECT_EQ(framework.pushFrame(frame), v);
    // pushFrame() also writes the id into the caller's frame, with 255 as its tag. Records stored
    // for a frame must use this same pair to be matched to it.
    EXPECT_EQ(frame.id, (TaggedId{v, 255}));
  }
  const auto& frames = framework.getFrameState()->frames;
  ASSERT_EQ(frames.size(), 5u);
  EXPECT_EQ(frames.begin()->first.value, 1);
  EXPECT_EQ(frames.rbegin()->first.value, 5);
}

// Fixture for the collecting step: tests place detector and tracker records in the frame state by
// hand, call run(), and compare the table that comes out.
class Collection : public ::testing::Test {
 protected:
  void SetUp() override {
    config.trackerImageTargetEnabled.current = true;
    framework = std::make_unique<TestFramework>(&config);
    ASSERT_TRUE(framework->initialize());
  }
  TargetFrameState& state() { return *framework->getFrameState(); }
  // Rebuilds the full id from the returned number and the tag 255, so that a record can be stored
  // under exactly the key the collector looks for.
  TaggedId push() {
    auto frame = makeFrame();
    return TaggedId{framework->pushFrame(frame), 255};
  }
  // Stores a record with a single target for one frame. Only the x translation varies, which is
  // enough to recognize a pose in the results.
  void storeTracked(const TaggedId& id, const std::string& name, int status, double tx) {
    TrackerNodeData data;
    data.id = id;
    data.results[name].status = status;
    data.results[name].targetType = 1;
    data.results[name].pose.translation.x() = tx;
    state().trackerData.store(id, data);
  }

  // Declared before the framework so that it is destroyed after it, as the framework holds a
  // pointer to it.
  testing::TestConfiguration config;
  std::unique_ptr<TestFramework> framework;
};

// "poster" is in both records and must come out with the tracker's x of 1.0, not the detector's
// 5.0. "sign" is known to the detector alone and is taken over with its type, status and points.
// "late" belongs to the next id, so the table has two entries and not three.
TEST_F(Collection, TrackerWinsDetectorFillsTheRest) {
  const TaggedId id = push();
  DetectorNodeData detected;
  detected.id = id;
  detected.results["poster"].status = 3;
  detected.results["poster"].inliers = 9;
  detected.results["poster"].pose.translation.x() = 5.0;
  detected.results["sign"].status = 3;
  detected.results["sign"].targetType = 2;
  detected.results["sign"].points =
      std::make_shared<const TrackedPointTable>(TrackedPointTable{{1, TrackedPoint{}}});
  state().detectorData.store(id, detected);
  storeTracked(id, "poster", 3, 1.0);
  // A record of another frame contributes nothing.
  storeTracked(TaggedId{id.value + 1, 255}, "late", 3, 0.0);
  framework->run();

  const TargetResultTable table = framework->getTrackingResults();
  ASSERT_EQ(table.size(), 2u);
  const TargetResult& poster = table.at("poster");
  EXPECT_EQ(poster.pose.translation.x(), 1.0);
  EXPECT_EQ(poster.targetType, 1);
  EXPECT_EQ(poster.frameId, id);
  const TargetResult& sign = table.at("sign");
  EXPECT_EQ(sign.targetType, 2);
  EXPECT_EQ(sign.status, 3);
  EXPECT_EQ(pointsOf(sign.points).size(), 1u);
}

// Runs more frames than are kept, then pushes without running. After frame 7 is pushed, the lookup
// finds nothing for 7 and falls back to 6; after frame 8, both 8 and 7 are without a table and the
// answer is empty, not an older one.
TEST_F(Collection, HistoryAnswersForTheCurrentOrPreviousFrame) {
  for (int i = 0; i < 7; ++i) {
    const TaggedId id = push();
    storeTracked(id, "t" + std::to_string(id.value), 3, 0.0);
    framework->run();
    EXPECT_EQ(framework->getTrackingResults().count("t" + std::to_string(id.value)), 1u);
  }
  push();  // frame 7 pushed, not yet run: frame 6's table answers
  EXPECT_EQ(framework->getTrackingResults().count("t6"), 1u);
  push();  // neither 8 nor 7 has a table
  EXPECT_TRUE(framework->getTrackingResults().empty());
  TargetResult fresh;
  EXPECT_EQ(fresh.status, 0);
  EXPECT_TRUE(fresh.frameId.isNone());
  EXPECT_EQ(fresh.pose.rotation.w(), 1.0);
}

// Walks one filter through its life: lost without state, two found frames that build state up,
// then lost again, which clears it.
TEST_F(Collection, SmoothsTrackedPosesAndResetsOnlyFiltersWithState) {
  config.trackerPoseSmootherEnabled.current = true;
  config.trackerPoseSmootherMethod.current = "EMA";
  config.trackerPoseSmootherCoeffEMA.current = 0.5;
  // The null data is enough here: the name alone gets the target a filter.
  state().targetManager->imageTrackableData["poster"] = nullptr;
  // SetUp() has already initialized with no such target, so the filters have to be built by hand
  // after the changes above.
  framework->setupPoseSmoothers();
  ASSERT_NE(framework->resultCollector().poseSmoothers(), nullptr);
  const auto& filter = *framework->resultCollector().poseSmoothers()->at("poster");

  TaggedId id = push();
  storeTracked(id, "poster", 0, 0.0);  // lost before any state: no reset
  framework->run();
  EXPECT_FALSE(filter.resetDue());
  id = push();
  storeTracked(id, "poster", 3, 0.0);
  framework->run();
  id = push();
  storeTracked(id, "poster", 3, 3.0);
  framework->run();
  // Fed 0 and then 3 with coefficient 0.5, the filter gives 2. That fits weights 0.25 and 0.5
  // divided by their sum: (0.25 * 0 + 0.5 * 3) / 0.75 = 2, whereas a plain half-and-half blend
  // would give 1.5.
  EXPECT_NEAR(framework->getTrackingResults().at("poster").pose.translation.x(), 2.0, 1e-12);
  EXPECT_TRUE(filter.resetDue());
  id = push();
  // The target is lost while the filter holds state: the filter is reset and the pose passes as it
  // is, 7.0, without being drawn towards the earlier ones.
  storeTracked(id, "poster", 0, 7.0);
  framework->run();
  EXPECT_FALSE(filter.resetDue());
  EXPECT_EQ(framework->getTrackingResults().at("poster").pose.translation.x(), 7.0);
  // A target without a filter passes unchanged.
  id = push();
  storeTracked(id, "other", 3, 4.0);
  framework->run();
  EXPECT_EQ(framework->getTrackingResults().at("other").pose.translation.x(), 4.0);
}

// The first frame is tracked normally. Once the map is reported as held, a run switches both nodes
// off, and they must stay off after the report is withdrawn.
TEST(ObjectTrackerFramework, HeldMapTargetSwitchesDetectorAndTrackerOffForGood) {
  testing::TestConfiguration config;
  // Creator mode: without an image target the map is never ready by itself.
  config.configMapTargetRecorderEnabled.current = true;
  config.trackerImageTargetEnabled.current = true;
  TestFramework framework(&config);
  ASSERT_TRUE(framework.initialize());
  auto frame = makeFrame();
  framework.pushFrame(frame);
  framework.run();
  EXPECT_TRUE(framework.assembly().trackerNode()->isActive());
  framework.slam()->setMap("room", true);
  framework.run();
  // Withdrawing the flag before the next frame is what tests "for good": nodes that merely
  // followed the current flag would become active again.
  framework.slam()->setMap("room", false);
  framework.pushFrame(frame);
  framework.run();
  EXPECT_FALSE(framework.assembly().trackerNode()->isActive());
  EXPECT_FALSE(framework.assembly().detectorNode()->isActive());
  // The one call dates from the first frame; the frame pushed after the switch-off must not add
  // another.
  EXPECT_EQ(framework.counters.trackerCalls.load(), 1);
}

// Asks first without an active map, where the version is 0, the point list is empty and the
// creator reports NoMap, and then with a hand-made map placed in the process-wide SLAM framework.
TEST(ObjectTrackerFramework, MapQueriesGoThroughTheSLAMSlot) {
  testing::TestConfiguration config;
  config.configMapTargetRecorderEnabled.current = true;
  TestFramework framework(&config);
  ASSERT_TRUE(framework.initialize());
  EXPECT_EQ(framework.queryMapVersion("room"), 0);  // no active map yet
  EXPECT_TRUE(framework.getMapPoints("room", 1).empty());
  EXPECT_EQ(framework.runMapTargetCreator().status, MapSaveOutcome::Status::NoMap);

  auto map = std::make_shared<SLAM::Map>();
  map->mName = "room";
  map->mMapVersion.store(4);
  // Each point's x equals its id, so the thinned list can be checked for having kept the right
  // position with the right id.
  for (std::int64_t v = 0; v < 7; ++v) map->mMapPoints[TaggedId{v, 0}].mPosition.x() = double(v);
  SLAM::SLAMFramework* slam = slamFrameworkSlot().framework.get();
  ASSERT_NE(slam, nullptr);
  slam->addMap(map);
  // Adding the map to the SLAM framework is not enough for the queries: the SLAM node must also
  // name it as its current map.
  framework.slam()->setMap("room", false);
  EXPECT_EQ(framework.queryMapVersion("room"), 4);
  EXPECT_EQ(framework.queryMapVersion("hall"), 0);
  EXPECT_EQ(framework.getMapPoints("room", 1).size(), 7u);
  auto every3 = framework.getMapPoints("room", 3);
  ASSERT_EQ(every3.size(), 3u);  // 0, 3, 6
  for (const MapPointElement& p : every3) {
    EXPECT_EQ(p.id % 3, 0);
    EXPECT_EQ(p.x, double(p.id));
  }
  // Saved once into the configured folder; an unchanged map is not saved again.
  const std::filesystem::path out = zebtest::freshTestDirectory("zeb_map_creator_");
  config.configMapTargetRecorderOutputPath.current = out.string();
  // The folder and the target name are changed after initialize() and still count, as they are
  // read when saving. The output folder is named after this setting, "Hall", and not after the
  // map, "room".
  config.configMapTargetRecorderTargetName.current = "Hall";
  const MapSaveOutcome saved = framework.runMapTargetCreator();
  EXPECT_TRUE(saved.saved());
  EXPECT_EQ(saved.folder, out / "MORVA_Hall");
  EXPECT_TRUE(std::filesystem::is_regular_file(out / "MORVA_Hall" / "MORVA_MAP_TARGET_DATA.dat"));
  EXPECT_EQ(framework.runMapTargetCreator().status, MapSaveOutcome::Status::Unchanged);
  std::filesystem::remove_all(out);
}

// Covers both ways a held framework can end. Deleted directly, it must remove itself from the
// holder, or the holder would later delete it a second time.
TEST(ObjectTrackerFramework, DestructionEmptiesTheSLAMSlotAndTheHolder) {
  testing::TestConfiguration config;
  config.configMapTargetRecorderEnabled.current = true;
  auto* framework = new TestFramework(&config);
  frameworkHolder().reset(framework);
  ASSERT_TRUE(framework->initialize());
  EXPECT_NE(slamFrameworkSlot().framework, nullptr);
  EXPECT_EQ(frameworkHolder().get(), framework);
  delete framework;  // directly: the holder lets go of it
  EXPECT_EQ(frameworkHolder().get(), nullptr);
  EXPECT_EQ(slamFrameworkSlot().framework, nullptr);

  frameworkHolder().reset(new TestFramework(&config));
  frameworkHolder().reset();  // through the holder: deleted once
  EXPECT_EQ(frameworkHolder().get(), nullptr);
}

// The sinks write when they are destroyed, so the inner block matters: its end destroys the
// framework, and only then are the files read.
TEST(ObjectTrackerFramework, SinkFilesAreWrittenWhenTheFrameworkGoes) {
  const auto dir = zebtest::freshTestDirectory("zeb_framework_sinks_");
  {
    testing::TestConfiguration config;
    config.detectSinkNodeEnabled.current = true;
    config.trackerSinkNodeEnabled.current = true;
    // Not a folder but a prefix: "run_" becomes the start of both file names.
    config.configDebugOutputPath.current = (dir / "run_").string();
    TestFramework framework(&config);
    ASSERT_TRUE(framework.initialize());
    framework.stopNodes();
    EXPECT_EQ(framework.getState(), 3);
    EXPECT_FALSE(std::filesystem::exists(dir / "run_pose_sink_data.csv"));  // stop writes none
  }
  for (const char* file : {"run_pose_sink_data.csv", "run_detector_sink_data.csv"}) {
    std::ifstream in(dir / file);
    std::string header;
    std::getline(in, header);
    // No frame was run, so the header must be written even when nothing was collected.
    EXPECT_EQ(header, "mID,target,tx,ty,tz,qw,qx,qy,qz,Inliers,RMSE,Status") << file;
  }
  std::filesystem::remove_all(dir);
}

// Toggles recording on, runs three frames, toggles it off and then lists what is on disk.
TEST(ObjectTrackerFramework, ToggleRecordingRecordsTheProcessedFrames) {
  const std::filesystem::path dir = zebtest::freshTestDirectory("zeb_framework_recording_");
  testing::TestConfiguration config;
  config.recorderOutputFolderPath.current = (dir / "records").string();
  config.recorderThreadedMode.current = false;
  TestFramework framework(&config);
  EXPECT_FALSE(framework.toggleRecording());  // no camera node yet
  ASSERT_TRUE(framework.initialize());
  EXPECT_TRUE(framework.toggleRecording());
  EXPECT_TRUE(framework.assembly().cameraNode()->isRecording());
  for (int i = 0; i < 3; ++i) {
    auto frame = makeFrame();
    framework.pushFrame(frame);
    framework.run();
  }
  // The return value is true for stopping as well as for starting, so the direction has to be read
  // from isRecording().
  EXPECT_TRUE(framework.toggleRecording());
  EXPECT_FALSE(framework.assembly().cameraNode()->isRecording());
  std::vector<std::filesystem::path> records;
  for (const auto& e : std::filesystem::directory_iterator(dir / "records"))
    records.push_back(e.path());
  // One start and stop must give a single record folder.
  ASSERT_EQ(records.size(), 1u);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(records[0] / "640_480"))
    files.push_back(e.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted before they are compared.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"000000.jpg", "000001.jpg", "000002.jpg",
                                             "calibration.json", "data.csv"}));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ZEBSDK

namespace ZEBSDK {
namespace {

// The holder's framework is destroyed at exit while the SLAM slot and the
// configuration still exist, and its detector thread is stopped and joined.
TEST(ObjectTrackerFrameworkDeathTest, ProcessExitsCleanlyWithAFrameworkInTheHolder) {
  // In this style the child process starts the test program afresh and runs only this test,
  // instead of forking from a parent that may already have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Exit code 2 stands for a failed set-up and leaves through _Exit, which skips static
  // destruction. Code 0 comes from std::exit, which destroys the held framework on the way out, so
  // a crash there changes the result and a hang keeps the test from finishing.
  EXPECT_EXIT(
      {
        static testing::TestConfiguration config;  // built before the holder, outlives it
        config.detectThreadedMode.current = true;
        config.configMapTargetRecorderEnabled.current = true;
        frameworkHolder().reset(new testing::TestFramework(&config));
        ObjectTrackerFramework* framework = frameworkHolder().get();
        if (!framework->initialize()) std::_Exit(2);
        for (int i = 0; i < 3; ++i) {
          // The loop does not wait for the detector's thread, which may therefore still be busy
          // with a frame when the exit begins.
          auto frame = testing::makeFrame();
          framework->pushFrame(frame);
          framework->run();
        }
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ZEBSDK
