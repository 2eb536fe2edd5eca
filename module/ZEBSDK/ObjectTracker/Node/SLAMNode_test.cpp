/*
 * Exercises SLAMNode in its two modes: initializeSLAMNode(false) sets it up to create a map from a
 * tracked image target, and initializeSLAMNode(true) to follow the maps of the loaded map targets.
 * A test first fills the target manager and the configuration, then initializes the node, then
 * stores a camera record, and where needed a tracker record, for a frame before calling process().
 * Results are read back from the tracker records in the shared frame state, or from the framework
 * itself through SLAMAccess. Since that framework outlives a node, tests that build several nodes
 * empty its slot between cases. The last test runs a TrackerNode on the same frame state, to check
 * that both nodes' results end up in one record.
 */
#include "ZEBSDK/ObjectTracker/Node/SLAMNode.h"

#include <gtest/gtest.h>

#include "ZEBSDK/ObjectTracker/Node/TrackerNode.h"
#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"
#include "ZEBSDK/SLAM/Mapper/KeyframeCreator.h"
#include "targets/Target.h"
#include "targets/TrackableData.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Node_testing.h"
#include "tests/support/SLAMFrameworkAccess.h"
#include "tests/support/SLAMMapBuilder.h"

namespace ZEBSDK {
namespace {

using testing::frame;
using testing::NodeBench;
using SE3d = ZEBVision::SE3d;
using SLAMAccess = zebtest::SLAMFrameworkAccess;

// The SLAM framework lives in a process-wide slot: each test empties it.
struct SLAMBench : NodeBench, ::testing::Test {
  SLAMBench() : node("SLAMNode", false, &config) { node.setFrameState(&state); }
  // The body runs before the members and bases are destroyed, so the framework goes while the
  // node, the configuration and the frame state still exist.
  ~SLAMBench() override { slamFrameworkInstance(SLAMNodeParameters{}, true); }

  // Passing false leaves the slot's content in place. The tests call this after initializeSLAMNode
  // has succeeded, since the returned pointer is dereferenced unchecked.
  SLAM::SLAMFramework& slam() { return *slamFrameworkInstance(node.parameters(), false); }

  std::shared_ptr<ImageTargetDetectableData> addImageTarget(const std::string& name,
                                                            std::size_t keypoints) {
    auto target = std::make_shared<ImageTargetDetectableData>();
    // Twenty keypoints make a row: keypoint 45 is column 5 of row 2 and lies at (-0.1, -0.18).
    for (std::size_t i = 0; i < keypoints; ++i) {
      ImageTargetKeypoint keypoint;
      // A grid within +-0.2 on the target plane.
      keypoint.mObjectPoint =
          Eigen::Vector2d(double(i % 20) * 0.02 - 0.2, double(i / 20) * 0.01 - 0.2);
      // The first descriptor byte marks the keypoint by its index modulo 256, so keypoint 300
      // carries 44.
      keypoint.mDescriptor[0] = static_cast<std::uint8_t>(i);
      target->mKeypoints.push_back(keypoint);
    }
    manager().imageTargets[name] = target;
    // The target needs an entry in both tables under the same name: TrackerNode, for one, takes
    // its targets and its not-found results from imageTrackableData, not from imageTargets.
    auto trackable = std::make_shared<ImageTargetTrackableData>();
    trackable->name = name;
    manager().imageTrackableData[name] = trackable;
    return target;
  }
  // Builds a map in which keyframe k has one map point {k, 1} and one observation {k, 2}, with
  // every cross reference between them filled in. Keyframe ids start at 1 in each map, so two such
  // targets clash until the node renumbers one of them. The keyframes have no pyramid.
  void addMapTarget(const std::string& name, int keyframes) {
    auto target = std::make_shared<MapTargetDetectableData>();
    SLAM::Map& map = target->mMap;
    map.mName = name + "_map";
    for (int k = 1; k <= keyframes; ++k) {
      const TaggedId id{k, 0};
      map.mKeyframes.emplace(id, SLAM::Keyframe(id, {}, nullptr));
      map.mKeyframeMapPoints[id].insert(TaggedId{k, 1});
      map.mKeyframeObservations[id].insert(TaggedId{k, 2});
      SLAM::MapPoint point;
      point.mId = TaggedId{k, 1};
      point.mReferenceKeyframeId = id;
      map.mMapPoints.emplace(point.mId, point);
      SLAM::Observation observation;
      observation.mId = TaggedId{k, 2};
      observation.mKeyframeId = id;
      map.mObservations.emplace(observation.mId, observation);
      // The inner table is keyed by keyframe id, so this is one more place that must change when a
      // keyframe is renumbered.
      map.mMapPointObservations[point.mId].emplace(id, observation.mId);
    }
    manager().mapTargets[name] = target;
  }
  // A map target whose map holds one keyframe of the astronaut scene seen
  // from `pose`.
  void addPlanarMapTarget(const std::string& name, const zebtest::PlanarSLAMScene& scene,
                          const ZEBVision::SE3d& pose) {
    auto target = std::make_shared<MapTargetDetectableData>();
    // The map is called name + "_map", unlike the target. Results of the map tracker therefore
    // appear under "room_map", while "room" stays free for a tracked result that supplies the
    // input frame's pose.
    target->mMap = *zebtest::buildPlanarMap(name + "_map", scene, {pose});
    manager().mapTargets[name] = target;
  }
  // A camera record for `value` with the 4-level pyramid of the scene seen
  // from `pose`.
  void newRenderedFrame(std::int64_t value, const zebtest::PlanarSLAMScene& scene,
                        const ZEBVision::SE3d& pose) {
    setFrame(value, false);
    CameraNodeData data;
    data.frameId = frame(value);
    data.pyramid = scene.renderPyramid(pose);
    // The gray image is level 0 of the same pyramid, so both views of the record show the same
    // picture.
    data.grayImage = data.pyramid->getImage(0);
    state.cameraData.store(data.frameId, data);
  }
  // Stands in for the tracker node's output on a frame. It must be stored before process() is
  // called, because the SLAM node reads the frame's pose from it and adds its own result to it.
  // The default translation puts the target plane at depth 1.
  void trackerRecord(std::int64_t value, const std::string& name, std::int32_t status,
                     const Eigen::Vector3d& translation = Eigen::Vector3d(0, 0, 1)) {
    TrackerNodeData record;
    record.id = frame(value);
    record.results[name].status = status;
    record.results[name].pose.translation = translation;
    state.trackerData.store(frame(value), record);
  }
  void newFrame(std::int64_t value) {
    setFrame(value, false);
    storeCameraRecord(value);
  }
  // Gives no sign of whether a record was found, so a test that expects an empty record has to
  // check the count as well.
  TrackerNodeData storedRecord(std::int64_t value) {
    TrackerNodeData out;
    state.trackerData.copy(frame(value), out);
    return out;
  }

  // As a member of the derived fixture it is built after the configuration and frame state in
  // NodeBench, and destroyed before them; it is given pointers to both.
  SLAMNode node;
};

// The expected stride is the keypoint count divided by 500, rounded down and at least 1. With 1200
// keypoints it is 2, so keypoints 0, 2, 4 up to 998 are taken; with 999 it is still 1, so the
// first 500 are taken and the rest are left out.
TEST_F(SLAMBench, KnownPointsTakeAFixedStrideUpTo500) {
  struct Case {
    std::size_t keypoints, taken, stride;
  };
  for (const Case c : {Case{1200, 500, 2}, Case{999, 500, 1}, Case{500, 500, 1}, Case{30, 30, 1}}) {
    SCOPED_TRACE(c.keypoints);
    auto target = addImageTarget("t", c.keypoints);
    const auto points = SLAMNode::knownPointsOf(*target);
    ASSERT_EQ(points.size(), c.taken);
    // Steps of 97 sample indices 0, 97, 194, 291, 388 and 485 of 500 points, and just the first
    // point of 30.
    for (std::size_t i = 0; i < points.size(); i += 97) {
      const ImageTargetKeypoint& source = target->mKeypoints[i * c.stride];
      EXPECT_EQ(points[i].mPosition,
                Eigen::Vector3d(source.mObjectPoint.x(), source.mObjectPoint.y(), 0));
      ASSERT_EQ(points[i].mDescriptors.size(), 1u);
      EXPECT_EQ(points[i].mDescriptors[0][0], source.mDescriptor[0]);
    }
  }
}

TEST_F(SLAMBench, CreatorModeRefusesTwoImageTargets) {
  addImageTarget("a", 10);
  addImageTarget("b", 10);
  EXPECT_FALSE(node.initializeSLAMNode(false));
}

TEST_F(SLAMBench, CreatorModeBuildsTheMapOnceTheTargetIsTracked) {
  // The map to be created takes its name from this setting, not from the image target.
  config.configMapTargetRecorderTargetName.current = "room";
  addImageTarget("poster", 60);
  ASSERT_TRUE(node.initializeSLAMNode(false));
  EXPECT_EQ(node.imageTargetName(), "poster");
  EXPECT_EQ(node.activeMapName(), "room");
  EXPECT_FALSE(node.isMapReady());

  newFrame(0);  // not tracked: no map, tried again next frame
  trackerRecord(0, "poster", 0);
  node.process();
  EXPECT_FALSE(node.isMapReady());
  // The failed attempt must not leave a half-made map in the framework.
  EXPECT_EQ(SLAMAccess::mapCount(slam()), 0u);

  // The known points must fall inside the frame: one of the camera's size.
  newRenderedFrame(1, zebtest::makeAstronautSLAMScene(), SE3d());
  trackerRecord(1, "poster", 3);
  node.process();
  ASSERT_TRUE(node.isMapReady());
  const auto map = SLAMAccess::map(slam(), "room");
  ASSERT_NE(map, nullptr);
  EXPECT_EQ(map->mKeyframes.size(), 1u);
  EXPECT_EQ(map->mMapPoints.size(), 60u);  // all in front of the camera and in view
  // The new map already holds a pose for the frame it was built on, so tracking can go on from
  // there without a relocalisation.
  EXPECT_EQ(slam().mapPointTracker()->mapStates().at("room").mPoseFrameId, frame(1));
  // The map's result joins the tracker node's record of this frame.
  const TrackerNodeData joined = storedRecord(1);
  EXPECT_EQ(joined.results.at("poster").status, 3);
  EXPECT_EQ(joined.results.at("room").targetType, TARGET_TYPE_MAP);
}

TEST_F(SLAMBench, TrackerModeWithoutMapTargetsIsReadyAndIdle) {
  ASSERT_TRUE(node.initializeSLAMNode(true));
  EXPECT_TRUE(node.isMapReady());
  EXPECT_TRUE(node.activeMapName().empty());
  EXPECT_FALSE(node.parameters().configMapperCreateKeyframeEnabled.current);
  newFrame(0);
  node.process();
  // With no map at all no record is stored, unlike the case of a loaded but inactive map, where an
  // empty record is stored under the frame.
  EXPECT_TRUE(state.trackerData.empty());
}

// The options file is optional: only one that was named and did not load
// earns warnings (the file's and that the defaults are used); without a name
// nothing is warned, not even by the file reader.
TEST_F(SLAMBench, OptionsFileWarningOnlyForANamedFile) {
  const std::string warning = "Failed to load an extended tracker configuration file";
  struct Case {
    const char* file;
    bool warned;
  } cases[] = {{"", false}, {"/nonexistent/slam_options.json", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    // Without this the second case would meet the framework that the first one left in the slot.
    slamFrameworkInstance(SLAMNodeParameters{}, true);
    NodeBench bench;
    bench.config.configExtendedTrackerConfigFile.current = c.file;
    SLAMNode slamNode("SLAMNode", false, &bench.config);
    slamNode.setFrameState(&bench.state);
    const std::string out =
        zebtest::captureLog([&] { EXPECT_TRUE(slamNode.initializeSLAMNode(true)); });
    EXPECT_EQ(out.find(warning) != std::string::npos, c.warned) << out;
    // Searches for a warning of any wording, which covers the file reader as well as the node.
    EXPECT_EQ(out.find("[warning]") != std::string::npos, c.warned) << out;
    if (c.warned) {
      EXPECT_NE(out.find(std::string("File does not exist ") + c.file), std::string::npos) << out;
    }
  }
}

// Both maps number their keyframes from 1, so the map loaded second has its ids raised by the
// keyframe count of the one before. If "first" is loaded first, keyframes 1 to 7 of "second"
// become 11 to 17; in the other order, 1 to 10 of "first" become 8 to 17.
TEST_F(SLAMBench, TrackerModeRaisesTheKeyframeIdsOfLaterMaps) {
  addMapTarget("first", 10);
  addMapTarget("second", 7);
  std::vector<std::string> order;
  std::map<std::string, std::size_t> counts{{"first", 10}, {"second", 7}};
  // The expected offsets follow the table's own iteration order, so the test does not assume which
  // target is loaded first.
  for (const auto& entry : manager().mapTargets) order.push_back(entry.first);
  ASSERT_TRUE(node.initializeSLAMNode(true));
  // The map target loaded last becomes the active one, and it is reported by target name, whereas
  // the framework below is asked by map name.
  EXPECT_EQ(node.activeMapName(), order[1]);
  const std::int64_t offsets[2] = {0, static_cast<std::int64_t>(counts[order[0]])};
  for (int m = 0; m < 2; ++m) {
    SCOPED_TRACE(order[m]);
    const auto found = SLAMAccess::map(slam(), order[m] + "_map");
    ASSERT_NE(found, nullptr);
    const SLAM::Map& map = *found;
    const std::int64_t n = static_cast<std::int64_t>(counts[order[m]]);
    ASSERT_EQ(map.mKeyframes.size(), counts[order[m]]);
    for (std::int64_t k = 1; k <= n; ++k) {
      const TaggedId id{k + offsets[m], 0};
      ASSERT_EQ(map.mKeyframes.count(id), 1u);
      EXPECT_EQ(map.mKeyframes.at(id).mId, id);
      // Map points and observations keep their own ids; just their references to the keyframe are
      // raised.
      EXPECT_EQ(map.mMapPoints.at(TaggedId{k, 1}).mReferenceKeyframeId, id);
      EXPECT_EQ(map.mObservations.at(TaggedId{k, 2}).mKeyframeId, id);
      EXPECT_EQ(map.mMapPointObservations.at(TaggedId{k, 1}).count(id), 1u);
      EXPECT_EQ(map.mKeyframeMapPoints.count(id), 1u);
      EXPECT_EQ(map.mKeyframeObservations.count(id), 1u);
    }
    EXPECT_EQ(map.mLastKeyframeId, (TaggedId{0, 0}));  // untouched
  }
  // Ten and seven keyframes with one map point and one observation each: the index spans both
  // maps.
  EXPECT_EQ(SLAMAccess::indexedKeypoints(slam()), 17u);
  // The map targets' own maps stay as loaded.
  EXPECT_EQ(manager().mapTargets.at(order[1])->mMap.mKeyframes.count(TaggedId{1, 0}), 1u);
}

TEST_F(SLAMBench, SetUpRefusesPyramidsTheSLAMTrackerCannotUse) {
  // A map target's keyframe pyramid must be 4 levels at 0.5, the camera's at
  // least 4 levels.
  struct Case {
    const char* what;
    int cameraLevels;
    std::uint8_t keyframeLevels;
    double keyframeScale;
    bool follow, ok;
    const char* reason;  // the start of lastMessage() on failure, empty on success
  } cases[] = {
      {"fitting map", 4, 4, 0.5, true, true, ""},
      {"camera with 3 levels, creator", 3, 4, 0.5, false, false, "SLAM needs camera pyramids"},
      {"camera with 3 levels, tracker", 3, 4, 0.5, true, false, "SLAM needs camera pyramids"},
      {"camera with 5 levels", 5, 4, 0.5, true, true, ""},
      {"map of 3 levels", 4, 3, 0.5, true, false, "Map target hall: keyframe 1 has a pyramid of 3"},
      {"map at 0.6", 4, 4, 0.6, true, false, "Map target hall: keyframe 1 has a pyramid of 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A "hall" map left by an earlier case would otherwise satisfy or spoil the hasMap check
    // below.
    slamFrameworkInstance(SLAMNodeParameters{}, true);
    NodeBench bench;
    bench.config.trackerImageTargetPyramidLevel.current = c.cameraLevels;
    auto target = std::make_shared<MapTargetDetectableData>();
    const TaggedId id{1, 0};
    target->mMap.mName = "hall";
    // The pyramid is made from a level count and a scale alone, with no picture, as set-up is
    // judged here on its shape.
    target->mMap.mKeyframes.emplace(
        id, SLAM::Keyframe(
                id, {},
                std::make_shared<ZEBVision::GrayImagePyramid>(c.keyframeLevels, c.keyframeScale)));
    bench.manager().mapTargets["hall"] = target;
    SLAMNode slamNode("SLAMNode", false, &bench.config);
    slamNode.setFrameState(&bench.state);
    EXPECT_EQ(slamNode.initializeSLAMNode(c.follow), c.ok);
    if (c.ok) {
      EXPECT_EQ(slamNode.lastMessage(), "");
    } else {
      EXPECT_TRUE(slamNode.lastMessage().starts_with(c.reason)) << slamNode.lastMessage();
    }
    if (c.follow) {
      // Looks at the slot directly and tests for null first, because a refused set-up may leave no
      // framework. Whether or not one exists, a refused map must not be in it.
      EXPECT_EQ(
          slamFrameworkSlot().framework != nullptr && slamFrameworkSlot().framework->hasMap("hall"),
          c.ok);
    }
  }
}

TEST_F(SLAMBench, WritesOneResultPerMapAndTheTrackedPriorPose) {
  const zebtest::PlanarSLAMScene scene = zebtest::makeAstronautSLAMScene();
  const ZEBVision::SE3d view = zebtest::lookAt({0.02, -0.03, -0.4}, {0.0, 0.0, 0.0});
  addPlanarMapTarget("room", scene, view);
  ASSERT_TRUE(node.initializeSLAMNode(true));
  SLAM::SLAMFrameState& slamState = SLAMAccess::state(slam());

  // No map followed: an empty record under the frame.
  ASSERT_TRUE(SLAMAccess::setMapActive(slam(), "room_map", false));
  newRenderedFrame(0, scene, view);
  node.process();
  TrackerNodeData empty = storedRecord(0);
  // The record's default content alone would not prove that anything was stored for the frame.
  ASSERT_EQ(state.trackerData.count(frame(0)), 1u);
  EXPECT_TRUE(empty.name.empty());
  EXPECT_TRUE(empty.id.isNone());
  EXPECT_TRUE(empty.results.empty());
  EXPECT_EQ(slamState.mInputFrames.at(frame(0)).mPose.translation, Eigen::Vector3d::Zero());

  // A relocalised pose starts the map's tracking.
  ASSERT_TRUE(SLAMAccess::setMapActive(slam(), "room_map", true));
  // Frame 1 shows the scene from the same view as frame 0, so the relocalised pose is also the
  // true pose there, and the tracked one has to stay within 2e-3 of it.
  SLAM::TrackResult relocalized;
  relocalized.mName = "room_map";
  relocalized.mFrameId = frame(0);
  relocalized.mPose = view;
  ASSERT_TRUE(SLAM::storeRelocalizationResult(slamState, relocalized));
  newRenderedFrame(1, scene, view);
  node.process();
  const TrackerNodeData record = storedRecord(1);
  EXPECT_EQ(record.id, frame(1));
  EXPECT_EQ(record.name, "room_map");
  const TrackerResult& map = record.results.at("room_map");
  EXPECT_EQ(map.targetType, 4);
  EXPECT_EQ(map.targetName, "room_map");
  EXPECT_EQ(map.frameId, frame(1));
  EXPECT_EQ(map.status, 3);
  EXPECT_GT(map.inliers, 30u);
  EXPECT_LT(map.rmse, 1e-2);
  EXPECT_LT((map.pose.translation - view.translation).norm(), 2e-3);
  const SLAM::TrackResult& tracked = slam().mapPointTracker()->results().at("room_map");
  ASSERT_FALSE(tracked.mCorrespondences.empty());
  EXPECT_EQ(pointsOf(map.points).size(), tracked.mCorrespondences.size());
  // Each correspondence becomes a tracked point keyed by its map point's id. Slot 0 carries the
  // match, with state 4 for an inlier and 1 for an outlier, and slot 1 must read as unused: state
  // 0 and score -1.
  for (const SLAM::MapPointCorrespondence& c : tracked.mCorrespondences) {
    const TrackedPoint& point = pointsOf(map.points).at(c.mMapPoint.mId.value);
    EXPECT_EQ(point.states[0], c.mInlier ? 4 : 1);
    EXPECT_EQ(point.scores[0], c.mScore);
    EXPECT_EQ(point.errors[0], c.mError);
    EXPECT_EQ(point.positions[0], (std::array<double, 2>{c.mPixel.x(), c.mPixel.y()}));
    EXPECT_EQ(point.states[1], 0);
    EXPECT_EQ(point.scores[1], -1.0);
  }

  // A tracked result named like the map gives the input frame its pose.
  newRenderedFrame(2, scene, view);
  // The depth of 5 is far from the true view, so finding it in the input frame shows that the pose
  // came from this record and not from the map tracker.
  trackerRecord(2, "room", 3, Eigen::Vector3d(0, 0, 5));
  node.process();
  EXPECT_EQ(slamState.mInputFrames.at(frame(2)).mPose.translation.z(), 5.0);
  const TrackerNodeData joined = storedRecord(2);  // the earlier record gains the map's result
  EXPECT_EQ(joined.results.at("room").pose.translation.z(), 5.0);
  EXPECT_EQ(joined.results.at("room_map").targetType, TARGET_TYPE_MAP);

  for (std::int64_t v = 3; v < 7; ++v) {
    newFrame(v);
    node.process();
  }
  // Frames 0 to 6 have been processed and the newest five are kept, so 2 is the oldest one left.
  EXPECT_EQ(slamState.mInputFrames.size(), 5u);
  EXPECT_EQ(slamState.mInputFrames.begin()->first.value, 2);
  EXPECT_EQ(slamState.mCurrentFrameId.load(), frame(6));
  EXPECT_EQ(slamState.mPreviousFrameId, frame(5));
}

// The tracker node and the SLAM node both write the frame's tracker record;
// the second must not drop the first's results nor its own.
TEST_F(SLAMBench, MapResultsJoinTheTrackerRecordWhicheverNodeStoresFirst) {
  const zebtest::PlanarSLAMScene scene = zebtest::makeAstronautSLAMScene();
  const ZEBVision::SE3d view = zebtest::lookAt({0.02, -0.03, -0.4}, {0.0, 0.0, 0.0});
  addPlanarMapTarget("room", scene, view);
  addImageTarget("poster", 10);
  // Has to be set before tracker.initialize() and process(), since both look at it; with it off,
  // the tracker node would write no result for "poster".
  config.trackerImageTargetEnabled.current = true;
  TrackerNode tracker("TrackerNode", false, &config);
  tracker.setFrameState(&state);
  ASSERT_TRUE(tracker.initialize());
  ASSERT_TRUE(node.initializeSLAMNode(true));
  SLAM::TrackResult relocalized;
  relocalized.mName = "room_map";
  relocalized.mFrameId = frame(0);
  relocalized.mPose = view;
  ASSERT_TRUE(SLAM::storeRelocalizationResult(SLAMAccess::state(slam()), relocalized));

  // checkPrecondition() must come before process(): it clears the previous output and takes over
  // the current frame id. It refuses a frame it has already seen, which is why the two passes
  // below use frames 1 and 2.
  const auto runTracker = [&] {
    ASSERT_TRUE(tracker.checkPrecondition());
    tracker.process();
  };
  for (const bool trackerFirst : {true, false}) {
    SCOPED_TRACE(trackerFirst ? "tracker node first" : "SLAM node first");
    const std::int64_t value = trackerFirst ? 1 : 2;
    newRenderedFrame(value, scene, view);
    if (trackerFirst) runTracker();
    node.process();
    // Copied right after the SLAM node ran, so the stored record can be compared exactly with what
    // the map tracker produced, even when the tracker node writes afterwards.
    const SLAM::TrackResult tracked = slam().mapPointTracker()->results().at("room_map");
    if (!trackerFirst) runTracker();

    const TrackerNodeData record = storedRecord(value);
    EXPECT_EQ(record.id, frame(value));
    ASSERT_EQ(record.results.count("poster"), 1u);
    EXPECT_EQ(record.results.at("poster").targetType, TARGET_TYPE_IMAGE);
    // No detection and no earlier found result names the poster, so the tracker node does not try
    // to track it and marks it not found. That entry has to survive beside the map's result in
    // either order.
    EXPECT_EQ(record.results.at("poster").status, kStatusNotFound);
    ASSERT_EQ(record.results.count("room_map"), 1u);
    const TrackerResult& map = record.results.at("room_map");
    EXPECT_EQ(map.targetType, TARGET_TYPE_MAP);
    EXPECT_EQ(map.frameId, frame(value));
    EXPECT_EQ(map.status, kStatusFound);
    EXPECT_EQ(map.pose.translation, tracked.mPose.translation);
    EXPECT_EQ(map.inliers, tracked.mNumInliers);
    EXPECT_EQ(pointsOf(map.points).size(), tracked.mCorrespondences.size());
  }
}

}  // namespace
}  // namespace ZEBSDK
