/*
 * Runs a background MapperNode against a shared SLAMFrameState while the test thread feeds it 24
 * frames, checking the map under the mutex during the run and the final totals once the node has
 * stopped.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>

#include "ZEBSDK/SLAM/Mapper/MapperNode.h"
#include "tests/support/SLAMMapBuilder.h"

namespace ZEBSDK::SLAM {
namespace {

// The mapper on its own thread while the caller's thread does what the
// tracker node and map saving do: stores frames and track results, proposes
// candidates, copies the map and reads the index under the map mutex.
TEST(MapperNodeThreads, GrowsTheMapBesideTrackingAndSaving) {
  const zebtest::PlanarSLAMScene scene = zebtest::makeAstronautSLAMScene();
  const auto orbit = [](double degrees) {
    const double a = degrees * 3.141592653589793 / 180.0;
    return zebtest::lookAt(
        Eigen::Vector3d(0.4 * std::sin(a), 0.03 * std::sin(2 * a), -0.4 * std::cos(a)),
        Eigen::Vector3d::Zero());
  };
  SLAMFrameState state;
  state.mCamera = std::make_shared<CameraModel>(scene.camera);
  const std::shared_ptr<Map> map = zebtest::buildPlanarMap("room", scene, {orbit(0.0)});
  state.mMaps["room"] = map;
  // Declared after state, so it is destroyed first and its thread ends while the mutex and tables
  // still exist.
  MapperNode node(MapperNode::kName, true, SLAMNodeParameters{}, &state.mMapMutex);
  node.setFrameState(&state);
  node.initialize();

  std::size_t copiedKeyframes = 0;
  for (std::int64_t frame = 1; frame <= 24; ++frame) {
    const ZEBVision::SE3d pose = orbit(1.5 * double(frame));
    const TaggedId id{frame, TaggedId::kFrameTag};
    pushFrame(state, {id, scene.renderPyramid(pose), ZEBVision::SE3d()});
    TrackResult result;
    result.mName = "room";
    result.mFrameId = id;
    result.mPose = pose;
    result.mSuccess = true;
    storeTrackResult(state, result);
    // Proposed only after frame and result are stored, since the mapper drops a candidate lacking
    // either. Four frames are 6 degrees, about 4 cm along the orbit.
    if (frame % 4 == 0) proposeKeyframe(state, "room", id);
    node.handOver();
    std::lock_guard<std::mutex> lock(state.mMapMutex);
    const Map copy(*map);
    for (const auto& [observationId, observation] : copy.mObservations)
      EXPECT_EQ(copy.mKeyframes.count(observation.mKeyframeId), 1u);
    copiedKeyframes = copy.mKeyframes.size();
    // A step indexes the first keyframe before it creates a second.
    EXPECT_FALSE(state.mKeyframeIndex.isEmpty() && copiedKeyframes > 1);
  }
  // The reads below take no lock. Creation and indexing also lock separately, so only now must
  // every keyframe be indexed.
  node.stop();

  EXPECT_GE(map->mKeyframes.size(), 2u);
  // Each keyframe after the first adds 1, and adjustments add more: three keyframes need at least
  // 2.
  EXPECT_GE(map->mMapVersion.load(), std::int64_t(map->mKeyframes.size()) - 1);
  for (const auto& [id, keyframe] : map->mKeyframes)
    EXPECT_EQ(state.mKeyframeIndex.mKeypointLookup.count(id), 1u) << id.value;
  EXPECT_FALSE(node.keyframeCreator()->busy());
}

}  // namespace
}  // namespace ZEBSDK::SLAM
