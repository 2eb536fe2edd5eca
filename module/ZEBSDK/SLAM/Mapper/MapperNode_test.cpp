#include "ZEBSDK/SLAM/Mapper/MapperNode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/SLAMMapBuilder.h"

namespace ZEBSDK::SLAM {
namespace {

using ZEBVision::SE3d;

// The astronaut picture: map "A" starts with one keyframe at the first view,
// map "B" (when asked) holds three keyframes with ids from 11 on, so that
// their ids do not meet A's in the keyframe index.
class MapperNodeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scene = std::make_unique<zebtest::PlanarSLAMScene>(zebtest::makeAstronautSLAMScene());
    near = scene->renderPyramid(viewAt(1));
    far = scene->renderPyramid(viewAt(2));
  }
  static void TearDownTestSuite() {
    scene.reset();
    near.reset();
    far.reset();
  }
  // Views stepping 6 cm to the side, 0.4 m over the picture.
  static SE3d viewAt(int step) {
    return zebtest::lookAt({0.06 * step, 0.0, -0.4}, {0.03 * step, 0.0, 0.0});
  }
  // `pose` turned as it is, moved to `centre`.
  static SE3d withCentre(const SE3d& pose, const Eigen::Vector3d& centre) {
    return SE3d(pose.rotation, -(pose.rotation * centre));
  }

  void SetUp() override { makeNode(true, true); }

  void makeNode(bool keyframesOn, bool withCamera) {
    node.reset();
    state = std::make_unique<SLAMFrameState>();
    if (withCamera) state->mCamera = std::make_shared<CameraModel>(scene->camera);
    SLAMNodeParameters parameters;
    parameters.configMapperCreateKeyframeEnabled.current = keyframesOn;
    node = std::make_unique<MapperNode>(MapperNode::kName, false, parameters, &state->mMapMutex);
    node->setFrameState(state.get());
    node->initialize();
  }

  std::shared_ptr<Map> addMap(const std::string& name, int keyframes, std::int64_t firstId = 1) {
    auto map = std::make_shared<Map>();
    map->mName = name;
    map->mLastKeyframeId = TaggedId{firstId - 1, 0};
    for (int i = 0; i < keyframes; ++i) zebtest::addPlanarKeyframe(*map, *scene, viewAt(-i));
    state->mMaps[name] = map;
    return map;
  }

  // Stores frame `id` (tracked in `mapName` at `pose`); either half may be
  // left out.
  void storeFrame(std::int64_t id, const std::string& mapName, const SE3d& pose,
                  const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
                  bool withFrame = true, bool withResult = true) {
    const TaggedId frameId{id, TaggedId::kFrameTag};
    if (withFrame) pushFrame(*state, {frameId, pyramid, SE3d()});
    state->mCurrentFrameId = frameId;
    if (!withResult) return;
    TrackResult result;
    result.mName = mapName;
    result.mFrameId = frameId;
    result.mPose = pose;
    result.mSuccess = true;
    storeTrackResult(*state, result);
  }

  void propose(const std::string& mapName, std::int64_t id) {
    proposeKeyframe(*state, mapName, TaggedId{id, TaggedId::kFrameTag});
  }

  bool indexed(std::int64_t keyframeId) const {
    return state->mKeyframeIndex.mKeypointLookup.count(TaggedId{keyframeId, 0}) == 1;
  }

  static std::unique_ptr<zebtest::PlanarSLAMScene> scene;
  static std::shared_ptr<ZEBVision::GrayImagePyramid> near, far;
  std::unique_ptr<SLAMFrameState> state;
  std::unique_ptr<MapperNode> node;
};
std::unique_ptr<zebtest::PlanarSLAMScene> MapperNodeTest::scene;
std::shared_ptr<ZEBVision::GrayImagePyramid> MapperNodeTest::near, MapperNodeTest::far;

TEST_F(MapperNodeTest, IndexesTheKeyframeOfTheFirstSingleKeyframeMapOnly) {
  struct Case {
    std::string name;
    int aKeyframes, bKeyframes;  // 0: no such map
    bool treeBefore;             // B's first keyframe (11) indexed beforehand
    bool aLastIdMissing;         // A's newest-keyframe id names no keyframe
    std::vector<std::int64_t> indexedAfter;
  };
  const Case cases[] = {
      {"one map of one keyframe", 1, 0, false, false, {1}},
      {"two keyframes", 2, 0, false, false, {}},
      {"second single map waits", 1, 1, false, false, {1}},
      {"index has a tree", 1, 1, true, false, {11}},
      {"newest keyframe missing, next map taken", 1, 1, false, true, {11}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeNode(true, true);
    std::shared_ptr<Map> a, b;
    if (c.aKeyframes > 0) a = addMap("A", c.aKeyframes);
    if (c.bKeyframes > 0) b = addMap("B", c.bKeyframes, 11);
    if (c.treeBefore) state->mKeyframeIndex.addKeyframeToIndex(*b->findKeyframe({11, 0}));
    if (c.aLastIdMissing) a->mLastKeyframeId = TaggedId{9, 0};
    node->process();
    node->process();
    std::vector<std::int64_t> seen;
    for (const std::int64_t id : {1, 2, 11})
      if (indexed(id)) seen.push_back(id);
    EXPECT_EQ(seen, c.indexedAfter);
    EXPECT_EQ(node->lastMessage(), "Mapper is running.");
  }
}

// Candidates of A for frames 7 and 9 (6 cm apart, 0.4 m over the picture)
// become keyframes 2 and 3 in that order, each raising A's version; any
// keyframe made lets every map of more than two keyframes be adjusted once
// more (B too). Frame 8, a centimetre from frame 7, was proposed against
// the keyframe before: once frame 7 is a keyframe, in this step or the one
// before, it is none.
TEST_F(MapperNodeTest, VersionRisesPerKeyframeAndPerAdjustment) {
  struct Case {
    std::string name;
    std::vector<std::int64_t> before;  // taken by a step before
    std::vector<std::int64_t> candidates;
    std::vector<std::shared_ptr<ZEBVision::GrayImagePyramid>> made;  // new keyframes' pyramids
    std::int64_t aVersion, bVersion;
  };
  const Case cases[] = {
      {"no candidate", {}, {}, {}, 0, 0},
      {"one keyframe", {}, {7}, {near}, 1, 1},
      {"two keyframes", {}, {7, 9}, {near, far}, 3, 1},
      {"next to the keyframe just made", {}, {7, 8}, {near}, 1, 1},
      {"next to the keyframe of the step before", {7}, {8}, {near}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeNode(true, true);
    const std::shared_ptr<Map> a = addMap("A", 1);
    const std::shared_ptr<Map> b = addMap("B", 3, 11);
    storeFrame(7, "A", viewAt(1), near);
    storeFrame(8, "A", withCentre(viewAt(1), Eigen::Vector3d(0.07, 0.0, -0.4)), near);
    storeFrame(9, "A", viewAt(2), far);
    for (const std::int64_t id : c.before) propose("A", id);
    if (!c.before.empty()) node->process();
    for (const std::int64_t id : c.candidates) propose("A", id);
    node->process();

    EXPECT_EQ(a->mKeyframes.size(), c.made.size() + 1);
    EXPECT_EQ(a->mMapVersion.load(), c.aVersion);
    EXPECT_EQ(b->mMapVersion.load(), c.bVersion);
    EXPECT_TRUE(state->mKeyframeCandidates.empty());
    EXPECT_FALSE(node->keyframeCreator()->busy());
    for (std::size_t i = 0; i < c.made.size(); ++i) {
      const std::int64_t id = std::int64_t(i) + 2;
      const Keyframe* keyframe = a->findKeyframe({id, 0});
      ASSERT_NE(keyframe, nullptr);
      EXPECT_EQ(keyframe->mImagePyramid, c.made[i]);
      EXPECT_TRUE(indexed(id));
    }
    EXPECT_FALSE(node->processKeyframeCandidates());
  }
}

TEST_F(MapperNodeTest, DropsCandidatesWhoseFrameOrResultIsGoneOrForeign) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::int64_t>> candidates;
    bool frame8, result8;
    std::string result8Map;
    bool made;  // a keyframe from frame 8
  };
  const Case cases[] = {
      {"frame 3 erased by frames 4 to 8", {{"A", 3}, {"A", 8}}, true, true, "A", true},
      {"map not registered", {{"C", 8}}, true, true, "A", false},
      {"result of another map", {{"A", 8}}, true, true, "B", false},
      {"no track result", {{"A", 8}}, true, false, "A", false},
      {"no input frame", {{"A", 8}}, false, true, "A", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    makeNode(true, true);
    const std::shared_ptr<Map> a = addMap("A", 1);
    const std::shared_ptr<Map> b = addMap("B", 3, 11);
    for (std::int64_t id = 3; id < 8; ++id) storeFrame(id, "A", viewAt(1), near);
    storeFrame(8, c.result8Map, viewAt(1), near, c.frame8, c.result8);
    for (const auto& [name, id] : c.candidates) propose(name, id);

    EXPECT_EQ(node->processKeyframeCandidates(), c.made);
    EXPECT_TRUE(state->mKeyframeCandidates.empty());
    EXPECT_EQ(a->mKeyframes.size(), c.made ? 2u : 1u);
    EXPECT_EQ(a->mMapVersion.load(), c.made ? 1 : 0);
    EXPECT_EQ(b->mKeyframes.size(), 3u);
    EXPECT_EQ(b->mMapVersion.load(), 0);
    if (c.made) {
      EXPECT_EQ(a->findKeyframe({2, 0})->mImagePyramid, near);
    }
  }
}

// Keyframes off, or no camera to make the creator with: the node indexes
// the first keyframe and leaves the candidates where they are.
TEST_F(MapperNodeTest, WithoutKeyframeCreationOnlyIndexes) {
  struct Case {
    std::string name;
    bool keyframesOn, camera;
  };
  for (const Case& c : {Case{"keyframes off", false, true}, Case{"no camera", true, false}}) {
    SCOPED_TRACE(c.name);
    makeNode(c.keyframesOn, c.camera);
    EXPECT_EQ(node->keyframeCreator() != nullptr, c.camera);
    const std::shared_ptr<Map> a = addMap("A", 1);
    const std::shared_ptr<Map> b = addMap("B", 3, 11);
    storeFrame(7, "A", viewAt(1), near);
    propose("A", 7);
    propose("A", 7);
    node->process();

    EXPECT_EQ(state->mKeyframeCandidates.size(), 2u);
    EXPECT_EQ(a->mKeyframes.size(), 1u);
    EXPECT_EQ(a->mMapVersion.load(), 0);
    EXPECT_EQ(b->mMapVersion.load(), 0);
    EXPECT_TRUE(indexed(1));
  }
}

}  // namespace
}  // namespace ZEBSDK::SLAM
