/*
 * Keeps a relocaliser working while the test thread edits the same map, and passes once a result
 * naming that map can be copied from the shared state. Each round pushes a frame, hands it over,
 * edits the map under mMapMutex and then polls for a result. The state is declared before the node
 * and so outlives it, since the node holds a raw pointer to it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "ZEBSDK/SLAM/Relocalizer/RelocalizerNode.h"
#include "tests/support/SLAMMapBuilder.h"

namespace ZEBSDK::SLAM {
namespace {

using SE3d = ZEBVision::SE3<double>;

// A background relocaliser works on frames while the caller's thread pushes
// new ones and, as the mapper would, grows the map, the keyframe's
// observations and the index and moves points under the map mutex.
TEST(RelocalizerNodeThreads, BackgroundAttemptsBesideMapChanges) {
  const zebtest::PlanarSLAMScene scene = zebtest::makeAstronautSLAMScene();
  SLAMFrameState state;
  state.mCamera = std::make_shared<CameraModel>(scene.camera);
  const SE3d keyframePose = zebtest::lookAt({0.0, 0.0, -0.4}, {0.0, 0.0, 0.0});
  const auto map = zebtest::buildPlanarMap("astronaut", scene, {keyframePose});
  state.mMaps[map->mName] = map;
  const TaggedId keyframeId = map->mKeyframes.begin()->first;
  state.mKeyframeIndex.addKeyframeToIndex(map->mKeyframes.begin()->second);
  const auto pyramid = scene.renderPyramid(zebtest::lookAt({0.03, -0.02, -0.41}, {0.01, 0.0, 0.0}));

  auto node =
      std::make_unique<RelocalizerNode>("SLAM Relocalizer Node", true, SLAMNodeParameters{});
  node->setFrameState(&state);
  node->initialize();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::int64_t frame = 0;
  for (;;) {
    ++frame;
    pushFrame(state, {TaggedId{frame, 255}, pyramid, SE3d()});
    node->handOver();
    {
      std::lock_guard<std::mutex> lock(state.mMapMutex);
      for (int i = 0; i < 20; ++i) {
        // Positions repeat every 50 frames: frame 51 inserts at the same y of 0.002 as frame 1, so
        // the points stay within a small patch of the plane.
        const Eigen::Vector3d X(0.001 * double(i), 0.002 * double(frame % 50), 0.0);
        const TaggedId pointId = map->insertMapPoint(X, false);
        map->insertObservation(keyframeId, pointId, Eigen::Vector2d::Zero(),
                               Eigen::Vector2d::Zero());
      }
      // Touches every point while barely moving the scene: 60 seconds of 5 ms sleeps allow at most
      // about 12000 rounds, a drift near 0.000012.
      for (auto& [id, point] : map->mMapPoints) point.mPosition.z() += 1e-9;
      if (frame % 10 == 0) {
        Keyframe& added = map->keyframe(map->insertKeyframe(keyframePose, pyramid));
        added.mKeypoints = map->mKeyframes.at(keyframeId).mKeypoints;
        state.mKeyframeIndex.addKeyframeToIndex(added);
      }
    }
    TrackResult result;
    const bool found = copyNewestRelocalizationResult(state, result);
    // An early result does not end the loop before frame 20, by which time two keyframes have been
    // added; the deadline turns endless failure into a failed assertion.
    if ((found && frame >= 20) || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  node->stop();
  node.reset();
  TrackResult result;
  ASSERT_TRUE(copyNewestRelocalizationResult(state, result));
  EXPECT_EQ(result.mName, "astronaut");
}

}  // namespace
}  // namespace ZEBSDK::SLAM
