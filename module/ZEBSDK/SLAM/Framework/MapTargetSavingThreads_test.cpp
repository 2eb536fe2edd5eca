/*
 * Runs a mapper and a relocaliser in the background while the test's thread tracks rendered views
 * and saves the map, to show that each saved copy is consistent while the map grows. Tracking
 * proposes keyframes through the shared frame state, the mapper turns them into map records and
 * raises the version, and the relocaliser offers a pose when tracking is lost. The map mutex keeps
 * changes and copies apart. Once the framework has stopped, the mapper's counters must account for
 * the map's final version.
 */
#include "ZEBSDK/SLAM/Framework/SLAMFramework.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/SLAMFrameworkAccess.h"
#include "tests/support/SLAMMapBuilder.h"

namespace ZEBSDK::SLAM {
namespace {

constexpr double kPi = 3.141592653589793;

// Grows the maps on its own thread the way the mapper does: every candidate
// whose frame and track result are still stored becomes a keyframe that
// observes the tracked inliers; then every map is "adjusted" (its poses and
// points written back unchanged). Each change is made under the map mutex
// and raises the version.
struct GrowingMapper : MapperNode {
  GrowingMapper(const SLAMNodeParameters& p, std::mutex* m) : MapperNode(kName, true, p, m) {}
  // Stopping here, and not only in the base class, ends the background steps while process() and
  // the counters still exist.
  ~GrowingMapper() override { stop(); }
  void process() override {
    SLAMFrameState& state = *mFrameState;
    // takeKeyframeCandidates, findMap and copyMaps lock mMapMutex themselves. The mutex is not
    // recursive, so this thread must not hold it when it calls them.
    for (const auto& [name, frameId] : takeKeyframeCandidates(state)) {
      const std::shared_ptr<Map> map = findMap(state, name);
      SLAMFrameData frame;
      TrackResult tracked;
      // The tables hold 5 frames, so a candidate may have lost its frame or result by now. A frame
      // also has just one track result, which may belong to another map than the one proposed.
      if (!map || !copyInputFrame(state, frameId, frame) ||
          !copyTrackResult(state, frameId, tracked) || tracked.mName != name)
        continue;
      // Held from the new keyframe to the version increase, so a save sees either none of this
      // change or all of it, with its new version.
      std::lock_guard<std::mutex> lock(state.mMapMutex);
      const TaggedId keyframeId = map->insertKeyframe(tracked.mPose, frame.mImagePyramid);
      for (const MapPointCorrespondence& c : tracked.mCorrespondences)
        if (c.mInlier && map->findMapPoint(c.mMapPoint.mId) != nullptr)
          map->insertObservation(keyframeId, c.mMapPoint.mId, c.mPixel, c.mNormalized);
      state.mKeyframeIndex.addKeyframeToIndex(map->keyframe(keyframeId));
      map->mMapVersion.fetch_add(1);
      ++keyframesMade;
    }
    // The lock is taken anew for each map, which lets the tracking and saving thread in between
    // two maps.
    for (const auto& [name, map] : copyMaps(state)) {
      std::lock_guard<std::mutex> lock(state.mMapMutex);
      for (auto& [id, keyframe] : map->mKeyframes) keyframe.setPose(keyframe.mPose);
      for (auto& [id, point] : map->mMapPoints) point.mPosition = point.mPosition.eval();
      map->mMapVersion.fetch_add(1);
      ++adjustments;
    }
  }
  // Read after the thread is stopped.
  int keyframesMade = 0;
  int adjustments = 0;
};

// Offers the newest keyframe's pose of the first map while nothing is tracked.
struct NewestKeyframeRelocalizer : RelocalizerNode {
  NewestKeyframeRelocalizer(const SLAMNodeParameters& p)
      : RelocalizerNode("SLAM Relocalizer Node", true, p) {}
  ~NewestKeyframeRelocalizer() override { stop(); }
  void process() override {
    SLAMFrameState& state = *mFrameState;
    SLAMFrameData frame;
    // The frame's content is not used; the copy only tells whether a frame has been pushed yet.
    if (state.mTracked.load() || !copyNewestFrame(state, frame)) return;
    TrackResult result;
    {
      // The name and pose are copied out within this scope, so nothing refers to the map's records
      // once the lock is released.
      std::lock_guard<std::mutex> lock(state.mMapMutex);
      if (state.mMaps.empty()) return;
      const Map& map = *state.mMaps.begin()->second;
      const Keyframe* newest = map.findKeyframe(map.mLastKeyframeId);
      if (newest == nullptr) return;
      result.mName = map.mName;
      result.mPose = newest->mPose;
    }
    result.mFrameId = state.mCurrentFrameId.load();
    storeRelocalizationResult(state, result);
  }
};

class BackgroundFramework : public SLAMFramework {
 public:
  using SLAMFramework::SLAMFramework;

 protected:
  std::unique_ptr<MapperNode> createMapperNode(bool) override {
    return std::make_unique<GrowingMapper>(parameters(), &mapMutex());
  }
  std::unique_ptr<RelocalizerNode> createRelocalizerNode(bool) override {
    return std::make_unique<NewestKeyframeRelocalizer>(parameters());
  }
};

TEST(MapTargetSavingThreads, SavesWhileTheSLAMNodesTrackGrowAndRelocaliseTheMap) {
  const zebtest::PlanarSLAMScene scene = zebtest::makeAstronautSLAMScene();
  // A camera about 0.4 from the origin that keeps looking at it. At 0 degrees it stands at (0, 0,
  // -0.4); at 20 degrees, the last frame, at about (0.137, 0.032, -0.376).
  auto orbit = [](double degrees) {
    const double a = degrees * kPi / 180.0;
    return zebtest::lookAt(
        Eigen::Vector3d(0.4 * std::sin(a), 0.05 * std::sin(2 * a), -0.4 * std::cos(a)),
        Eigen::Vector3d::Zero());
  };
  BackgroundFramework framework{SLAMNodeParameters{}};
  SLAMFrameState& state = zebtest::SLAMFrameworkAccess::state(framework);
  state.mCamera = std::make_shared<CameraModel>();
  state.mCamera->setCalibration(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
  ASSERT_TRUE(framework.initialize());
  ASSERT_TRUE(framework.mapperNode()->runsOnBackground());
  ASSERT_TRUE(framework.relocalizerNode()->runsOnBackground());
  const std::shared_ptr<Map> map = zebtest::buildPlanarMap("room", scene, {orbit(0.0)});
  framework.addMap(map);

  int tracked = 0, saves = 0;
  // Starts below 0 so that a first save at version 0 would still count as an increase.
  std::int64_t lastSaved = -1;
  const MapTargetWriter keep = [&](const MapTargetDetectableData& target,
                                   const std::filesystem::path&, std::string&) {
    // The copy must be whole: every link names records of the copy.
    for (const auto& [id, observation] : target.mMap.mObservations)
      EXPECT_EQ(target.mMap.mKeyframes.count(observation.mKeyframeId), 1u);
    // Strictly greater, because saveMapIfChanged does not call the writer again for a version
    // already saved.
    EXPECT_GT(target.mMap.mMapVersion.load(), lastSaved);
    lastSaved = target.mMap.mMapVersion.load();
    ++saves;
    return true;
  };
  for (std::int64_t frame = 1; frame <= 40; ++frame) {
    SLAMFrameData input;
    input.mFrameId = TaggedId{frame, TaggedId::kFrameTag};
    input.mImagePyramid = scene.renderPyramid(orbit(0.5 * double(frame)));
    pushFrame(state, input);
    framework.run();
    if (state.mTracked.load()) ++tracked;
    // Every second frame gives 20 save calls in all. Those that find the version unchanged do not
    // reach the writer.
    if (frame % 2 == 0) framework.saveMap("room", "Room", "unused", keep);
  }
  // Waits for the steps in progress; none follows.
  framework.stop();
  const auto& mapper = *static_cast<GrowingMapper*>(framework.mapperNode());

  // Lower bounds only, since how often the background nodes get to run depends on thread timing.
  EXPECT_GE(tracked, 30);
  EXPECT_GE(mapper.keyframesMade, 1);
  EXPECT_GE(mapper.adjustments, 10);
  // Each version increase in the mapper goes with one counter increment, so an unequal sum means a
  // lost or an extra change. This relies on the built map starting at version 0.
  EXPECT_EQ(map->mMapVersion.load(), mapper.keyframesMade + mapper.adjustments);
  // The one more is the keyframe the map was built with, at 0 degrees.
  EXPECT_EQ(map->mKeyframes.size(), std::size_t(mapper.keyframesMade) + 1);
  EXPECT_GE(saves, 10);
}

}  // namespace
}  // namespace ZEBSDK::SLAM
