#include "ZEBSDK/SLAM/Framework/TrackerNode.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/SLAMMapBuilder.h"

namespace ZEBSDK::SLAM {
namespace {

using SE3d = ZEBVision::SE3<double>;

constexpr double kPi = 3.141592653589793;

TaggedId frameId(std::int64_t value) { return TaggedId{value, TaggedId::kFrameTag}; }

SE3d rotatedAboutY(double degrees, const Eigen::Vector3d& translation = Eigen::Vector3d::Zero()) {
  return SE3d(
      Eigen::Quaterniond(Eigen::AngleAxisd(degrees * kPi / 180.0, Eigen::Vector3d::UnitY())),
      translation);
}

// A pose whose camera centre is `centre` and whose rotation is `pose`'s.
SE3d withCentre(const SE3d& pose, const Eigen::Vector3d& centre) {
  return SE3d(pose.rotation, -(pose.rotation * centre));
}

// A frame state with a camera and the tracker node bound to it.
struct Bench {
  Bench() {
    state.mCamera = std::make_shared<CameraModel>();
    state.mCamera->setCalibration(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
    node.setFrameState(&state);
    node.initialize();
  }
  // A map named `name` whose newest keyframe has `pose`.
  std::shared_ptr<Map> addMap(const std::string& name, const SE3d& pose = SE3d()) {
    auto map = std::make_shared<Map>();
    map->mName = name;
    map->insertKeyframe(pose, nullptr);
    registerMap(state, map);
    return map;
  }
  static TrackResult result(const std::string& name, std::int64_t frame, bool success,
                            std::uint64_t inliers, const SE3d& pose = SE3d()) {
    TrackResult r;
    r.mName = name;
    r.mFrameId = frameId(frame);
    r.mSuccess = success;
    r.mNumInliers = inliers;
    r.mPose = pose;
    return r;
  }
  static SLAMFrameData frame(std::int64_t value) {
    SLAMFrameData f;
    f.mFrameId = frameId(value);
    return f;
  }
  std::vector<std::pair<std::string, TaggedId>> candidates() {
    std::lock_guard<std::mutex> lock(state.mMapMutex);
    return {state.mKeyframeCandidates.begin(), state.mKeyframeCandidates.end()};
  }

  SLAMFrameState state;
  TrackerNode node{SLAMNodeParameters{}};
};

TEST(SLAMTrackerNode, InitializeMakesTheTrackerOnlyWithACamera) {
  Bench bench;
  ASSERT_NE(bench.node.mapPointTracker(), nullptr);
  ASSERT_NE(bench.node.mapPointTracker()->pyramidScales(), nullptr);
  EXPECT_EQ(bench.node.mapPointTracker()->pyramidScales()->mScales,
            (std::vector<double>{1.0, 0.5, 0.25, 0.125}));
  EXPECT_EQ(bench.node.keyframeCandidateRule()->mDistanceThreshold, 0.25);
  EXPECT_EQ(bench.node.keyframeCandidateRule()->mAngleThresholdDegrees, 5.0);
  EXPECT_EQ(bench.node.keyframeCandidateRule()->mDepthShare, 0.1);
  EXPECT_EQ(bench.node.name(), "SLAM Tracker Node");
  EXPECT_FALSE(bench.node.runsOnBackground());

  SLAMFrameState noCamera;
  TrackerNode node{SLAMNodeParameters{}};
  node.setFrameState(&noCamera);
  node.initialize();
  EXPECT_EQ(node.mapPointTracker(), nullptr);
  node.process();
  EXPECT_EQ(node.lastMessage(), "SLAM Tracker node is not initialized.");
}

// Travel counts beyond 0.25 map units, or beyond a tenth of the depth at
// which the newest keyframe sees its points when that is less (a camera
// half a metre above a floor makes a keyframe every 5 cm, not every 25).
TEST(SLAMTrackerNode, KeyframeCandidateNeedsMoreThanAQuarterUnitOrATenthOfTheDepthOrFiveDegrees) {
  Bench bench;
  // The newest keyframe looks along a turned axis from a centre off the
  // origin, so both tests work relative to it.
  const SE3d keyframe = withCentre(rotatedAboutY(30.0), Eigen::Vector3d(1.0, 0.5, -2.0));
  const Eigen::Vector3d centre(1.0, 0.5, -2.0);
  const auto away = [&](const Eigen::Vector3d& step) {
    return withCentre(rotatedAboutY(30.0), centre + step);
  };
  struct Case {
    const char* what;
    std::vector<double> depths;  // of the points the newest keyframe observes
    SE3d pose;
    bool candidate;
  } cases[] = {
      {"same view", {}, keyframe, false},
      {"0.24 away", {}, away({0.24, 0, 0}), false},
      {"0.26 away", {}, away({0, 0.26, 0}), true},
      {"4.9 degrees", {}, withCentre(rotatedAboutY(34.9), centre), false},
      {"5.1 degrees", {}, withCentre(rotatedAboutY(35.1), centre), true},
      {"5.1 degrees the other way", {}, withCentre(rotatedAboutY(24.9), centre), true},
      {"0.2 away and 4 degrees",
       {},
       withCentre(rotatedAboutY(26.0), centre + Eigen::Vector3d(0, 0, 0.2)),
       false},
      {"scene 4 units away, 0.24 away", {3.0, 4.0, 5.0}, away({0.24, 0, 0}), false},
      {"scene 4 units away, 0.26 away", {3.0, 4.0, 5.0}, away({0.26, 0, 0}), true},
      {"scene 0.5 away, 0.04 away", {0.4, 0.5, 0.7}, away({0, 0.04, 0}), false},
      {"scene 0.5 away, 0.06 away", {0.4, 0.5, 0.7}, away({0, 0.06, 0}), true},
      {"points behind the camera do not count", {-0.5, -0.5, -0.5}, away({0, 0.06, 0}), false},
  };
  for (const Case& c : cases) {
    auto map = bench.addMap(c.what, rotatedAboutY(10.0));
    const TaggedId newest = map->insertKeyframe(keyframe, nullptr);  // mLastKeyframeId
    const SE3d toMap = keyframe.inverse();
    for (const double depth : c.depths) {
      const Eigen::Vector2d n(0.1, -0.05);
      const TaggedId point =
          map->insertMapPoint(toMap * Eigen::Vector3d(depth * n.x(), depth * n.y(), depth), false);
      map->insertObservation(newest, point, {380.0, 210.0}, n);
    }
    EXPECT_EQ(bench.node.isKeyframeCandidate(*map, Bench::result(c.what, 1, true, 50, c.pose)),
              c.candidate)
        << c.what;
  }
  auto map = bench.addMap("room", rotatedAboutY(10.0));
  map->insertKeyframe(keyframe, nullptr);

  // Exactly 0.25 is not more than 0.25.
  auto exact = bench.addMap("exact");
  EXPECT_FALSE(bench.node.isKeyframeCandidate(
      *exact, Bench::result("exact", 1, true, 50,
                            SE3d(Eigen::Quaterniond::Identity(), Eigen::Vector3d(-0.25, 0, 0)))));

  // Without its newest keyframe a map proposes nothing, however far the camera is.
  map->mLastKeyframeId = TaggedId{9, 0};
  EXPECT_FALSE(bench.node.isKeyframeCandidate(
      *map, Bench::result("room", 1, true, 50, withCentre(SE3d(), Eigen::Vector3d(5, 5, 5)))));
  EXPECT_EQ(bench.node.lastMessage(), "Could not find the last keyframe. room");
  EXPECT_EQ(map->mKeyframes.count(TaggedId{9, 0}), 0u);  // the lookup made nothing
}

TEST(SLAMTrackerNode, PublishesTheMapWithMostInliersAndStoresThisFramesResults) {
  struct Case {
    const char* what;
    std::vector<TrackResult> results;
    std::string best;
    std::vector<std::string> stored;  // names in the track-result table, frame 5
  };
  const std::vector<Case> cases = {
      {"success with 0 inliers is not tracked", {Bench::result("a", 5, true, 0)}, "", {"a"}},
      {"failure is not tracked", {Bench::result("a", 5, false, 80)}, "", {"a"}},
      {"more inliers wins",
       {Bench::result("a", 5, true, 40), Bench::result("b", 5, true, 50)},
       "b",
       {"a"}},
      {"equal counts keep the first name",
       {Bench::result("a", 5, true, 40), Bench::result("b", 5, true, 40)},
       "a",
       {"a"}},
      {"an older result is neither stored nor counted",
       {Bench::result("a", 4, true, 90), Bench::result("b", 5, true, 10)},
       "b",
       {"b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench bench;
    bench.state.mTracked = true;
    bench.state.mCurrentMapName = "stale";
    bench.state.mCurrentFrameId.store(frameId(5));
    std::map<std::string, TrackResult> results;
    for (const TrackResult& r : c.results) results[r.mName] = r;
    bench.node.publishResults(results, Bench::frame(5));
    EXPECT_EQ(bench.state.mCurrentMapName, c.best);
    EXPECT_EQ(bench.state.mTracked.load(), !c.best.empty());
    std::vector<std::string> stored;
    for (const auto& [id, r] : bench.state.mTrackResults) {
      EXPECT_EQ(id, frameId(5));
      stored.push_back(r.mName);
    }
    EXPECT_EQ(stored, c.stored);
  }
}

TEST(SLAMTrackerNode, ProposesCandidatesForActiveMapsTrackedFarFromTheirNewestKeyframe) {
  Bench bench;
  const SE3d far = withCentre(SE3d(), Eigen::Vector3d(0.5, 0, 0));
  bench.addMap("a");
  bench.addMap("b");
  bench.addMap("c")->mActive = false;
  bench.addMap("d");
  std::map<std::string, TrackResult> results{
      {"a", Bench::result("a", 5, true, 40, far)},
      {"b", Bench::result("b", 5, true, 40, SE3d())},  // at its keyframe
      {"c", Bench::result("c", 5, true, 40, far)},     // inactive
      {"d", Bench::result("d", 5, false, 40, far)},    // failed
      {"e", Bench::result("e", 5, true, 40, far)},     // no such map
  };
  bench.node.publishResults(results, Bench::frame(5));
  bench.node.publishResults(results, Bench::frame(6));  // again until the mapper acts
  using Candidates = std::vector<std::pair<std::string, TaggedId>>;
  EXPECT_EQ(bench.candidates(), (Candidates{{"a", frameId(5)}}));
  for (auto& [name, r] : results) r.mFrameId = frameId(6);
  bench.node.publishResults(results, Bench::frame(6));
  EXPECT_EQ(bench.candidates(), (Candidates{{"a", frameId(5)}, {"a", frameId(6)}}));
  EXPECT_EQ(bench.node.lastMessage(), "A new keyframe candidate is detected. 6");
}

TEST(SLAMTrackerNode, ProcessReportsWhatIsMissing) {
  Bench bench;
  bench.node.process();
  EXPECT_EQ(bench.node.lastMessage(), "Could not obtain the current frame data.");
  SLAMFrameData noPyramid = Bench::frame(1);
  pushFrame(bench.state, noPyramid);
  bench.node.process();
  EXPECT_EQ(bench.node.lastMessage(), "Could not obtain the current frame data.");
  SLAMFrameData withPyramid = Bench::frame(2);
  withPyramid.mImagePyramid = std::make_shared<ZEBVision::GrayImagePyramid>(4, 0.5);
  pushFrame(bench.state, withPyramid);
  bench.node.process();
  EXPECT_EQ(bench.node.lastMessage(), "No maps to track");
  EXPECT_TRUE(bench.state.mTrackResults.empty());
}

// Rendered views of the astronaut scene: two maps, each with one keyframe.
struct SceneBench : Bench {
  SceneBench() {
    for (const char* name : {"a", "b"}) {
      auto map = zebtest::buildPlanarMap(name, scene, {view});
      registerMap(state, map);
      node.mapPointTracker()->addMap(map);
    }
  }
  // Pushes frame `value` seen from `pose` and runs the node.
  void run(std::int64_t value, const SE3d& pose) {
    SLAMFrameData f = frame(value);
    f.mImagePyramid = scene.renderPyramid(pose);
    pushFrame(state, f);
    node.process();
  }
  // The view turned by `degrees` about the vertical through the picture's
  // centre, at the same distance.
  SE3d orbit(double degrees) const {
    const double a = degrees * kPi / 180.0;
    return zebtest::lookAt(Eigen::Vector3d(0.4 * std::sin(a), 0.0, -0.4 * std::cos(a)),
                           Eigen::Vector3d::Zero());
  }

  zebtest::PlanarSLAMScene scene = zebtest::makeAstronautSLAMScene();
  SE3d view = zebtest::lookAt(Eigen::Vector3d(0.0, 0.0, -0.4), Eigen::Vector3d::Zero());
};

TEST(SLAMTrackerNode, FollowsTheBestMapAndProposesAKeyframeOnceTurnedFarEnough) {
  SceneBench bench;
  // Lost: a relocalised pose starts map "b" only.
  TrackResult relocalized = Bench::result("b", 0, false, 0, bench.view);
  bench.state.mCurrentFrameId.store(frameId(0));
  ASSERT_TRUE(storeRelocalizationResult(bench.state, relocalized));
  bench.run(1, bench.orbit(0.5));
  const MapPointTracker& tracker = *bench.node.mapPointTracker();
  EXPECT_TRUE(bench.state.mTracked.load());
  EXPECT_EQ(bench.state.mCurrentMapName, "b");
  EXPECT_FALSE(tracker.results().at("a").mSuccess);
  ASSERT_TRUE(tracker.results().at("b").mSuccess);
  EXPECT_EQ(tracker.mapStates().at("b").mPoseFrameId, frameId(0));
  TrackResult stored;
  ASSERT_TRUE(copyTrackResult(bench.state, frameId(1), stored));
  EXPECT_EQ(stored.mName, "a");  // the first name's result holds the frame
  EXPECT_TRUE(bench.candidates().empty());

  // While "b" is tracked "a" is not followed, and a relocalised pose of "a"
  // is not used.
  relocalized.mName = "a";
  bench.state.mCurrentFrameId.store(frameId(1));
  ASSERT_TRUE(storeRelocalizationResult(bench.state, relocalized));
  int candidateFrame = 0;
  for (int step = 1; step <= 8; ++step) {
    bench.run(1 + step, bench.orbit(0.5 + step));
    ASSERT_TRUE(bench.state.mTracked.load()) << step;
    ASSERT_EQ(bench.state.mCurrentMapName, "b");
    EXPECT_EQ(tracker.results().at("a").mFrameId, frameId(1));
    EXPECT_TRUE(tracker.mapStates().at("a").mPoseFrameId.isNone());
    ASSERT_TRUE(copyTrackResult(bench.state, frameId(1 + step), stored));
    EXPECT_EQ(stored.mName, "b");
    if (candidateFrame == 0 && !bench.candidates().empty()) candidateFrame = 1 + step;
  }
  // The keyframe is at 0 degrees: 5.5 degrees is the first view past 5.
  EXPECT_EQ(candidateFrame, 6);
  const auto candidates = bench.candidates();
  EXPECT_EQ(candidates.size(), 4u);  // 5.5 to 8.5 degrees
  for (const auto& [name, id] : candidates) EXPECT_EQ(name, "b");

  // The pose follows the orbit closely.
  const SE3d truth = bench.orbit(8.5);
  const SE3d& pose = tracker.results().at("b").mPose;
  EXPECT_LT((pose.inverse().translation - truth.inverse().translation).norm(), 2e-3);
}

}  // namespace
}  // namespace ZEBSDK::SLAM
