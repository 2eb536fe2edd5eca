#include "ZEBSDK/ObjectTracker/Node/SLAMNode.h"

#include <gtest/gtest.h>

#include "ZEBSDK/ObjectTracker/Node/Node_testing.h"
#include "ZEBSDK/SLAM/SLAMFramework.h"
#include "targets/Target.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {
namespace {

using testing::frame;
using testing::NodeBench;

// The SLAM framework lives in a process-wide slot: each test empties it.
struct SLAMBench : NodeBench, ::testing::Test {
  SLAMBench() : node("SLAMNode", false, &config) { node.setFrameState(&state); }
  ~SLAMBench() override { slamFrameworkInstance(SLAMNodeParameters{}, true); }

  SLAM::SLAMFramework& slam() { return *slamFrameworkInstance(node.parameters(), false); }

  std::shared_ptr<ImageTargetDetectableData> addImageTarget(const std::string& name,
                                                            std::size_t keypoints) {
    auto target = std::make_shared<ImageTargetDetectableData>();
    for (std::size_t i = 0; i < keypoints; ++i) {
      ImageTargetKeypoint keypoint;
      // A grid within +-0.2 on the target plane.
      keypoint.mObjectPoint = Eigen::Vector2d(double(i % 20) * 0.02 - 0.2, double(i / 20) * 0.01 - 0.2);
      keypoint.mDescriptor[0] = static_cast<std::uint8_t>(i);
      target->mKeypoints.push_back(keypoint);
    }
    manager().imageTargets[name] = target;
    auto trackable = std::make_shared<ImageTargetTrackableData>();
    trackable->name = name;
    manager().imageTrackableData[name] = trackable;
    return target;
  }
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
      point.mAuxiliaryId1 = id;
      map.mMapPoints.emplace(point.mId, point);
      SLAM::Observation observation;
      observation.mId = TaggedId{k, 2};
      observation.mKeyframeId = id;
      map.mObservations.emplace(observation.mId, observation);
      map.mMapPointObservations[point.mId].emplace(id, observation.mId);
    }
    manager().mapTargets[name] = target;
  }
  void trackerRecord(std::int64_t value, const std::string& name, std::int32_t status,
                     const Eigen::Vector3d& translation = Eigen::Vector3d(0, 0, 1)) {
    TrackerNodeData record;
    record.id = frame(value);
    record.results[name].status = status;
    record.results[name].pose.translation = translation;
    storeFrameRecord(state.trackerData, state.trackerDataMutex, frame(value), record);
  }
  void newFrame(std::int64_t value) {
    setFrame(value, false);
    storeCameraRecord(value);
  }
  TrackerNodeData storedRecord(std::int64_t value) {
    TrackerNodeData out;
    copyFrameRecord(state.trackerData, state.trackerDataMutex, frame(value), out);
    return out;
  }

  SLAMNode node;
};

TEST_F(SLAMBench, KnownPointsTakeAFixedStrideUpTo500) {
  struct Case {
    std::size_t keypoints, taken, stride;
  };
  for (const Case c : {Case{1200, 500, 2}, Case{999, 500, 1}, Case{500, 500, 1}, Case{30, 30, 1}}) {
    SCOPED_TRACE(c.keypoints);
    auto target = addImageTarget("t", c.keypoints);
    const auto points = SLAMNode::knownPointsOf(*target);
    ASSERT_EQ(points.size(), c.taken);
    for (std::size_t i = 0; i < points.size(); i += 97) {
      const ImageTargetKeypoint& source = target->mKeypoints[i * c.stride];
      EXPECT_EQ(points[i].position, Eigen::Vector3d(source.mObjectPoint.x(), source.mObjectPoint.y(), 0));
      ASSERT_EQ(points[i].descriptors.size(), 1u);
      EXPECT_EQ(points[i].descriptors[0][0], source.mDescriptor[0]);
    }
  }
}

TEST_F(SLAMBench, CreatorModeRefusesTwoImageTargets) {
  addImageTarget("a", 10);
  addImageTarget("b", 10);
  EXPECT_FALSE(node.initializeSLAMNode(false));
}

TEST_F(SLAMBench, CreatorModeBuildsTheMapOnceTheTargetIsTracked) {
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
  EXPECT_TRUE(slam().frameState().maps.empty());

  newFrame(1);
  trackerRecord(1, "poster", 3);
  node.process();
  ASSERT_TRUE(node.isMapReady());
  const auto& map = slam().frameState().maps.at("room");
  EXPECT_EQ(map->mKeyframes.size(), 1u);
  EXPECT_EQ(map->mMapPoints.size(), 60u);  // all in front of the camera and in view
  EXPECT_EQ(slam().mapPointTracker()->maps().at("room").frameId, frame(1));
  // The tracker node's record of this frame stays; the map's record is dropped.
  EXPECT_EQ(storedRecord(1).results.count("room"), 0u);
}

TEST_F(SLAMBench, TrackerModeWithoutMapTargetsIsReadyAndIdle) {
  ASSERT_TRUE(node.initializeSLAMNode(true));
  EXPECT_TRUE(node.isMapReady());
  EXPECT_TRUE(node.activeMapName().empty());
  EXPECT_FALSE(node.parameters().configMapperCreateKeyframeEnabled.current);
  newFrame(0);
  node.process();
  EXPECT_TRUE(state.trackerData.empty());
}

TEST_F(SLAMBench, TrackerModeRaisesTheKeyframeIdsOfLaterMaps) {
  addMapTarget("first", 10);
  addMapTarget("second", 7);
  std::vector<std::string> order;
  std::map<std::string, std::size_t> counts{{"first", 10}, {"second", 7}};
  for (const auto& entry : manager().mapTargets) order.push_back(entry.first);
  ASSERT_TRUE(node.initializeSLAMNode(true));
  EXPECT_EQ(node.activeMapName(), order[1]);
  const std::int64_t offsets[2] = {0, static_cast<std::int64_t>(counts[order[0]])};
  for (int m = 0; m < 2; ++m) {
    SCOPED_TRACE(order[m]);
    const SLAM::Map& map = *slam().frameState().maps.at(order[m] + "_map");
    const std::int64_t n = static_cast<std::int64_t>(counts[order[m]]);
    ASSERT_EQ(map.mKeyframes.size(), counts[order[m]]);
    for (std::int64_t k = 1; k <= n; ++k) {
      const TaggedId id{k + offsets[m], 0};
      ASSERT_EQ(map.mKeyframes.count(id), 1u);
      EXPECT_EQ(map.mKeyframes.at(id).mId, id);
      EXPECT_EQ(map.mMapPoints.at(TaggedId{k, 1}).mAuxiliaryId1, id);
      EXPECT_EQ(map.mObservations.at(TaggedId{k, 2}).mKeyframeId, id);
      EXPECT_EQ(map.mMapPointObservations.at(TaggedId{k, 1}).count(id), 1u);
      EXPECT_EQ(map.mKeyframeMapPoints.count(id), 1u);
      EXPECT_EQ(map.mKeyframeObservations.count(id), 1u);
    }
    EXPECT_EQ(map.mLastKeyframeId, (TaggedId{0, 0}));  // untouched
  }
  EXPECT_EQ(slam().frameState().keyframeIndex.keyframes.size(), 17u);
  // The map targets' own maps stay as loaded.
  EXPECT_EQ(manager().mapTargets.at(order[1])->mMap.mKeyframes.count(TaggedId{1, 0}), 1u);
}

TEST_F(SLAMBench, WritesOneResultPerMapAndTheTrackedPriorPose) {
  addMapTarget("room", 2);
  ASSERT_TRUE(node.initializeSLAMNode(true));
  SLAM::MapPointTracker& tracker = *slam().mapPointTracker();

  // No map reported: an empty record under the frame.
  newFrame(0);
  node.process();
  TrackerNodeData empty = storedRecord(0);
  ASSERT_EQ(state.trackerData.count(frame(0)), 1u);
  EXPECT_TRUE(empty.name.empty());
  EXPECT_TRUE(empty.id.isNone());
  EXPECT_TRUE(empty.results.empty());
  EXPECT_EQ(slam().frameState().inputFrames.at(frame(0)).pose.translation, Eigen::Vector3d::Zero());

  SLAM::MapTrackingResult& result = tracker.latestResults["room_map"];
  result.tracked = true;
  result.inliers = 12;
  result.rmse = 0.5;
  result.pose.translation = Eigen::Vector3d(1, 2, 3);
  result.points = {{7, 10.0, 20.0, true, 0.9, 0.01}, {8, 1.0, 2.0, false, 0.4, 4.0},
                   {7, 0.0, 0.0, false, 0.0, 0.0}};  // a repeated id keeps the first
  newFrame(1);
  node.process();
  const TrackerNodeData record = storedRecord(1);
  EXPECT_EQ(record.id, frame(1));
  EXPECT_EQ(record.name, "room_map");
  const TrackerResult& map = record.results.at("room_map");
  EXPECT_EQ(map.targetType, 4);
  EXPECT_EQ(map.targetName, "room_map");
  EXPECT_EQ(map.frameId, frame(1));
  EXPECT_EQ(map.status, 3);
  EXPECT_EQ(map.inliers, 12u);
  EXPECT_EQ(map.pose.translation, Eigen::Vector3d(1, 2, 3));
  ASSERT_EQ(map.points.size(), 2u);
  const TrackedPoint& inlier = map.points.at(7);
  EXPECT_EQ(inlier.states[0], 4);
  EXPECT_EQ(inlier.scores[0], 0.9);
  EXPECT_EQ(inlier.errors[0], 0.01);
  EXPECT_EQ(inlier.positions[0], (std::array<double, 2>{10.0, 20.0}));
  EXPECT_EQ(inlier.states[1], 0);
  EXPECT_EQ(inlier.scores[1], -1.0);
  EXPECT_EQ(map.points.at(8).states[0], 1);

  // A tracked result named like the map gives the input frame its pose.
  newFrame(2);
  trackerRecord(2, "room", 3, Eigen::Vector3d(0, 0, 5));
  node.process();
  EXPECT_EQ(slam().frameState().inputFrames.at(frame(2)).pose.translation.z(), 5.0);
  EXPECT_EQ(storedRecord(2).results.count("room_map"), 0u);  // the earlier record stays

  for (std::int64_t v = 3; v < 7; ++v) {
    newFrame(v);
    node.process();
  }
  EXPECT_EQ(slam().frameState().inputFrames.size(), 5u);
  EXPECT_EQ(slam().frameState().inputFrames.begin()->first.value, 2);
  EXPECT_EQ(slam().frameState().currentFrameId, frame(6));
  EXPECT_EQ(slam().frameState().previousFrameId, frame(5));
}

}  // namespace
}  // namespace ZEBSDK
