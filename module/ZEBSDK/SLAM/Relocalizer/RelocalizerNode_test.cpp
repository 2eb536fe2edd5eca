#include "ZEBSDK/SLAM/Relocalizer/RelocalizerNode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <Eigen/Geometry>

#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/SLAMMapBuilder.h"

namespace ZEBSDK::SLAM {
namespace {

using SE3d = ZEBVision::SE3<double>;

constexpr double kPi = 3.141592653589793;

std::shared_ptr<CameraModel> testCamera() {
  auto camera = std::make_shared<CameraModel>();
  camera->setCalibration(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
  return camera;
}

Descriptor randomDescriptor(std::mt19937& rng) {
  Descriptor d;
  for (auto& byte : d) byte = static_cast<std::uint8_t>(rng() & 0xFFu);
  return d;
}

// `base` with its first `bits` bits flipped: flipped(b, m) and flipped(b, n)
// are |m - n| apart.
Descriptor flipped(Descriptor base, int bits) {
  for (int b = 0; b < bits; ++b) base[std::size_t(b / 8)] ^= std::uint8_t(1u << (b % 8));
  return base;
}

double rotationErrorDegrees(const SE3d& a, const SE3d& b) {
  const Eigen::Matrix3d r = a.rotationMatrix() * b.rotationMatrix().transpose();
  return Eigen::AngleAxisd(r).angle() * 180.0 / kPi;
}

double centreError(const SE3d& a, const SE3d& b) {
  return (a.inverse().translation - b.inverse().translation).norm();
}

struct NodeFixture {
  SLAMFrameState state;
  RelocalizerNode node{"SLAM Relocalizer Node", false, SLAMNodeParameters{}};

  NodeFixture() {
    state.mCamera = testCamera();
    node.setFrameState(&state);
    node.initialize();
  }
};

// One map of `points` random points with one keyframe whose observation i
// (and keypoint i, for the index) carries descriptor i; `keypoints` then
// holds, for the first `matched` points, a keypoint at the point's pixel
// under `truth` with its descriptor, followed by 30 keypoints no entry
// matches.
struct SyntheticScene : NodeFixture {
  SE3d truth{
      Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, 1.0, 0.2).normalized())),
      Eigen::Vector3d(0.05, -0.03, 0.7)};
  std::shared_ptr<Map> map = std::make_shared<Map>();
  std::vector<TaggedId> pointIds;
  std::vector<Keyframe::Keypoint> keypoints;

  explicit SyntheticScene(int points = 60, int matched = 60) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> spread(-0.2, 0.2);
    map->mName = "synthetic";
    const TaggedId keyframeId = map->insertKeyframe(SE3d(), nullptr);
    Keyframe& keyframe = map->keyframe(keyframeId);
    for (int i = 0; i < points; ++i) {
      const Eigen::Vector3d X(spread(rng), spread(rng), 0.5 * spread(rng));
      const Descriptor d = randomDescriptor(rng);
      const TaggedId pointId = map->insertMapPoint(X, false);
      const TaggedId observationId = map->insertObservation(
          keyframeId, pointId, Eigen::Vector2d::Zero(), Eigen::Vector2d::Zero());
      map->findObservation(observationId)->mDescriptors = {d};
      keyframe.mKeypoints.push_back({Eigen::Vector2d::Zero(), 1.0, 0, {d}});
      pointIds.push_back(pointId);
      if (i < matched) keypoints.push_back({state.mCamera->project(truth * X), 20.0, 0, {d}});
    }
    for (int i = 0; i < 30; ++i)
      keypoints.push_back({Eigen::Vector2d(10.0 * i, 5.0 * i), 20.0, 0, {randomDescriptor(rng)}});
    state.mMaps[map->mName] = map;
    state.mKeyframeIndex.addKeyframeToIndex(keyframe);
  }

  bool attempt(std::int64_t frame) {
    return node.relocalizeFromKeypoints(state.mMaps, TaggedId{frame, 255}, keypoints);
  }
};

TEST(RelocalizerNode, InitializeSetsRansacFromCameraAndSettings) {
  NodeFixture f;
  EXPECT_DOUBLE_EQ(f.node.mPnPRansac.inlierThreshold, 3.5 / 600.0);
  EXPECT_EQ(f.node.mPnPRansac.maxIterations, 300u);
  EXPECT_TRUE(f.node.mPnPRansac.refineBest);
  EXPECT_EQ(f.node.mPnPRansac.refineMaxIterations, 5u);
  EXPECT_EQ(f.node.mPnPRansac.minIterations, 10u);
  EXPECT_EQ(f.node.name(), "SLAM Relocalizer Node");
}

// Each gate ends the call before any corner detection; the last row passes
// them all and makes the detector.
TEST(RelocalizerNode, GatesStopBeforeDetection) {
  struct Row {
    const char* name;
    bool pushFrame;
    bool tracked;
    int indexKind;  // 0 no tree, 1 a keyframe without descriptors, 2 a keyframe with one
    bool detectorMade;
  };
  const Row rows[] = {
      {"tracked", true, true, 2, false},
      {"no input frame", false, false, 2, false},
      {"index without tree", true, false, 0, false},
      {"index without descriptors", true, false, 1, false},
      {"all gates pass", true, false, 2, true},
  };
  std::mt19937 rng(3);
  const auto pyramid = zebtest::makeAstronautSLAMScene().renderPyramid(
      zebtest::lookAt({0.0, 0.0, -0.4}, {0.0, 0.0, 0.0}));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    NodeFixture f;
    if (row.pushFrame) pushFrame(f.state, {TaggedId{1, 255}, pyramid, SE3d()});
    f.state.mTracked = row.tracked;
    if (row.indexKind > 0) {
      Keyframe keyframe(TaggedId{1, 0}, SE3d(), nullptr);
      keyframe.mKeypoints.resize(3);
      if (row.indexKind == 2) keyframe.mKeypoints[1].mDescriptors = {randomDescriptor(rng)};
      f.state.mKeyframeIndex.addKeyframeToIndex(keyframe);
    }
    f.node.process();
    EXPECT_EQ(f.node.mCornerDetector != nullptr, row.detectorMade);
    EXPECT_TRUE(f.state.mRelocalizationResults.empty());
  }
}

TEST(RelocalizerNode, FirstOfTheMostVotesIsChosen) {
  struct Row {
    const char* name;
    std::vector<std::uint64_t> votes;
    std::size_t chosen;
  };
  const Row rows[] = {
      {"equal maxima: the earlier", {5, 5, 3}, 0},
      {"equal maxima later in the list", {3, 5, 5}, 1},
      {"no votes at all: the first record", {0, 0, 0}, 0},
      {"most votes last", {2, 1, 7}, 2},
      {"empty list", {}, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<KeyframeVote> list;
    for (std::size_t i = 0; i < row.votes.size(); ++i)
      list.push_back({row.votes[i], double(row.votes[i]) / 10.0, 100 + i});
    EXPECT_EQ(RelocalizerNode::chooseKeyframe(list), row.chosen);
  }
}

TEST(RelocalizerNode, MatchingDistanceRules) {
  std::mt19937 rng(11);
  const Descriptor base = randomDescriptor(rng);
  struct Row {
    const char* name;
    std::vector<int> query;                 // bit flips of the keypoint's descriptors
    std::vector<std::vector<int>> entries;  // bit flips of each entry's descriptors
    int entry;                              // -1: no match
    std::uint64_t distance;
  };
  const Row rows[] = {
      {"distance 79 matches", {0}, {{79}}, 0, 79},
      {"distance 80 does not", {0}, {{80}}, -1, 0},
      {"the closest entry wins", {0}, {{50}, {20}, {30}}, 1, 20},
      {"a tie keeps the earlier entry", {0}, {{20}, {20}}, 0, 20},
      {"an entry's first pair within reach is its distance", {0}, {{70, 0}, {60}}, 1, 60},
      {"keypoint descriptors are the outer loop", {0, 90}, {{100, 40}}, 0, 40},
      {"an entry without descriptors never matches", {0}, {{}, {90}}, -1, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Keyframe::Keypoint keypoint;
    for (int bits : row.query) keypoint.mDescriptors.push_back(flipped(base, bits));
    std::vector<RelocalizationEntry> entries(row.entries.size());
    for (std::size_t j = 0; j < entries.size(); ++j)
      for (int bits : row.entries[j]) entries[j].mDescriptors.push_back(flipped(base, bits));
    const auto matches = RelocalizerNode::matchObservations({keypoint}, entries);
    if (row.entry < 0) {
      EXPECT_TRUE(matches.empty());
      continue;
    }
    ASSERT_EQ(matches.size(), 1u);
    EXPECT_EQ(matches[0].mKeypointIndex, 0u);
    EXPECT_EQ(matches[0].mEntryIndex, std::uint64_t(row.entry));
    EXPECT_EQ(matches[0].mDistance, row.distance);
  }

  // Several keypoints may take the same entry.
  Keyframe::Keypoint keypoint;
  keypoint.mDescriptors = {base};
  std::vector<RelocalizationEntry> entries(1);
  entries[0].mDescriptors = {flipped(base, 3)};
  const auto matches = RelocalizerNode::matchObservations({keypoint, keypoint}, entries);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[1].mKeypointIndex, 1u);
  EXPECT_EQ(matches[1].mEntryIndex, 0u);
}

// Scalar twin of the matching: pair by pair, in the order of the rules.
std::vector<RelocalizationMatch> scalarMatches(const std::vector<Keyframe::Keypoint>& keypoints,
                                               const std::vector<RelocalizationEntry>& entries) {
  std::vector<RelocalizationMatch> matches;
  for (std::size_t q = 0; q < keypoints.size(); ++q) {
    std::uint32_t best = UINT32_MAX;
    std::size_t bestEntry = 0;
    for (std::size_t j = 0; j < entries.size(); ++j) {
      std::uint32_t distance = UINT32_MAX;
      for (const Descriptor& a : keypoints[q].mDescriptors) {
        for (const Descriptor& b : entries[j].mDescriptors) {
          std::uint32_t d = 0;
          for (std::size_t k = 0; k < 32; ++k) d += std::uint32_t(__builtin_popcount(a[k] ^ b[k]));
          if (d <= RelocalizerNode::kMaxMatchDistance) {
            distance = d;
            break;
          }
        }
        if (distance != UINT32_MAX) break;
      }
      if (distance < best) {
        best = distance;
        bestEntry = j;
      }
    }
    if (best <= RelocalizerNode::kMaxMatchDistance) matches.push_back({q, bestEntry, best});
  }
  return matches;
}

TEST(RelocalizerNode, MatchingEqualsScalarTwin) {
  // Entries with 0 to 3 descriptors and keypoints with 0 to 2, spread around
  // the distance limit with many ties; counts that leave every tail length.
  std::mt19937 rng(17);
  for (const std::size_t entryCount :
       {std::size_t{0}, std::size_t{1}, std::size_t{13}, std::size_t{203}}) {
    std::vector<Descriptor> bases;
    for (int b = 0; b < 4; ++b) bases.push_back(randomDescriptor(rng));
    auto near = [&] {
      Descriptor d = bases[rng() % bases.size()];
      const int flips = 15 + int(rng() % 40);
      for (int f = 0; f < flips; ++f) {
        const unsigned bit = rng() % 256;
        d[bit / 8] ^= std::uint8_t(1u << (bit % 8));
      }
      return d;
    };
    std::vector<RelocalizationEntry> entries(entryCount);
    for (auto& entry : entries)
      for (std::size_t k = rng() % 4; k > 0; --k) entry.mDescriptors.push_back(near());
    std::vector<Keyframe::Keypoint> keypoints(150);
    for (auto& keypoint : keypoints) {
      for (std::size_t k = rng() % 3; k > 0; --k) keypoint.mDescriptors.push_back(near());
    }
    keypoints[0].mDescriptors = {bases[0]};  // an exact copy somewhere, maybe
    const auto expected = scalarMatches(keypoints, entries);
    const auto matches = RelocalizerNode::matchObservations(keypoints, entries);
    ASSERT_EQ(matches.size(), expected.size()) << entryCount;
    for (std::size_t i = 0; i < matches.size(); ++i) {
      EXPECT_EQ(matches[i].mKeypointIndex, expected[i].mKeypointIndex);
      EXPECT_EQ(matches[i].mEntryIndex, expected[i].mEntryIndex);
      EXPECT_EQ(matches[i].mDistance, expected[i].mDistance);
    }
    if (entryCount > 100) {
      EXPECT_GT(matches.size(), 50u);
    }
  }
}

TEST(RelocalizerNode, HammingDistancesOfEveryBatchLength) {
  std::mt19937 rng(2);
  const Descriptor a = randomDescriptor(rng);
  std::vector<Descriptor> b;
  b.push_back(a);
  Descriptor inverse = a;
  for (auto& byte : inverse) byte = std::uint8_t(~byte);
  b.push_back(inverse);
  while (b.size() < 21) b.push_back(randomDescriptor(rng));
  for (std::size_t n = 0; n <= b.size(); ++n) {
    std::vector<std::uint16_t> out(n + 1, 7777);
    RelocalizerNode::hammingDistances(a, b.data(), n, out.data());
    for (std::size_t k = 0; k < n; ++k)
      EXPECT_EQ(out[k], srrg_hbst::descriptorDistance(a, b[k])) << n << " " << k;
    EXPECT_EQ(out[n], 7777);
    if (n > 1) {
      EXPECT_EQ(out[0], 0);
      EXPECT_EQ(out[1], 256);
    }
  }
}

TEST(RelocalizerNode, PoseNeedsFortyMatchesAndEveryMatchedPoint) {
  struct Row {
    const char* name;
    int matched;
    bool erasePoint;
    bool found;
  };
  const Row rows[] = {
      {"39 matches", 39, false, false},
      {"40 matches", 40, false, true},
      {"40 matches, one point gone from the map", 40, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyntheticScene s(60, row.matched);
    if (row.erasePoint) s.map->mMapPoints.erase(s.pointIds[17]);
    EXPECT_EQ(s.attempt(1), row.found);
    if (row.matched < 40) {
      EXPECT_EQ(s.node.lastMessage(), "Not enough feature matches to perform the pose estimation.");
    }
    ASSERT_EQ(s.state.mRelocalizationResults.size(), row.found ? 1u : 0u);
    if (!row.found) continue;
    const TrackResult& result = s.state.mRelocalizationResults.begin()->second;
    EXPECT_EQ(result.mName, "synthetic");
    EXPECT_EQ(result.mFrameId, (TaggedId{1, 255}));
    EXPECT_FALSE(result.mSuccess);
    EXPECT_TRUE(result.mCorrespondences.empty());
    EXPECT_LT(centreError(result.mPose, s.truth), 1e-6);
    EXPECT_LT(rotationErrorDegrees(result.mPose, s.truth), 1e-4);
  }
}

// The loose matching pairs most corners with some observation; a pose that
// only a handful of them agree with, or that puts its inliers behind the
// camera, is chance and must not reach the tracker.
TEST(RelocalizerNode, PoseNeedsThirtyInliersInFrontOfTheCamera) {
  struct Row {
    const char* name;
    int agree;      // keypoints at their point's projection under the truth
    int scattered;  // further matched keypoints at random pixels
    int behind;     // agreeing points moved behind the camera along their ray
    bool found;
  };
  const Row rows[] = {
      {"20 of 40 agree", 20, 20, 0, false},
      {"29 of 58 agree", 29, 29, 0, false},
      {"30 of 60 agree", 30, 30, 0, true},
      {"45 agree, 16 of them behind the camera", 45, 0, 16, false},
      {"45 agree, 15 of them behind the camera", 45, 0, 15, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    SyntheticScene s(row.agree + row.scattered, row.agree + row.scattered);
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(20.0, 620.0), v(20.0, 460.0);
    for (int i = row.agree; i < row.agree + row.scattered; ++i)
      s.keypoints[std::size_t(i)].mPosition = Eigen::Vector2d(u(rng), v(rng));
    // The same ray through the camera centre, as far behind it as the
    // point was in front: the corner still lies on its projection.
    const Eigen::Vector3d centre = s.truth.inverse().translation;
    for (int i = 0; i < row.behind; ++i) {
      MapPoint& point = s.map->mMapPoints.at(s.pointIds[std::size_t(i)]);
      point.mPosition = centre - (point.mPosition - centre);
    }
    EXPECT_EQ(s.attempt(1), row.found);
    EXPECT_EQ(s.state.mRelocalizationResults.size(), row.found ? 1u : 0u);
    if (row.found) {
      const TrackResult& result = s.state.mRelocalizationResults.begin()->second;
      EXPECT_LT(centreError(result.mPose, s.truth), 1e-6);
    } else {
      EXPECT_EQ(s.node.lastMessage().rfind("The pose found has too few inliers", 0), 0u)
          << s.node.lastMessage();
    }
  }
}

TEST(RelocalizerNode, ResultsKeepTheFiveNewestFramesAndNeverReplaceOne) {
  SyntheticScene s;
  for (std::int64_t frame = 1; frame <= 6; ++frame) ASSERT_TRUE(s.attempt(frame));
  std::vector<std::int64_t> kept;
  for (const auto& [id, result] : s.state.mRelocalizationResults) kept.push_back(id.value);
  EXPECT_EQ(kept, (std::vector<std::int64_t>{2, 3, 4, 5, 6}));

  s.state.mRelocalizationResults[TaggedId{6, 255}].mName = "first";
  EXPECT_TRUE(s.attempt(6));
  EXPECT_EQ(s.state.mRelocalizationResults.at(TaggedId{6, 255}).mName, "first");
  EXPECT_EQ(s.state.mRelocalizationResults.size(), 5u);
}

TEST(RelocalizerNode, KeyframeOfTwoMapsIsTakenFromTheFirstByName) {
  SyntheticScene s;
  auto copy = std::make_shared<Map>();
  *copy = *s.map;
  copy->mName = "another";  // sorts first
  s.state.mMaps[copy->mName] = copy;
  ASSERT_TRUE(s.attempt(1));
  EXPECT_EQ(s.state.mRelocalizationResults.begin()->second.mName, "another");
}

TEST(RelocalizerNode, ProcessSwallowsExceptions) {
  // A vote for an identifier the tree never registered throws inside the
  // query; the node thread must survive it.
  NodeFixture f;
  f.node.mMaxDescriptorDistance = 255;
  const auto pyramid = zebtest::makeAstronautSLAMScene().renderPyramid(
      zebtest::lookAt({0.0, 0.0, -0.4}, {0.0, 0.0, 0.0}));
  pushFrame(f.state, {TaggedId{1, 255}, pyramid, SE3d()});
  auto& index = f.state.mKeyframeIndex;
  index.mTree = std::make_unique<srrg_hbst::BinaryTree>();
  KeyframeIndex::Matchable stray(Descriptor{}, 9, 0);
  index.mTree->pending.push_back(&stray);
  index.mTree->train(1);
  index.mTree->identifierAdditions = 1;
  EXPECT_NO_THROW(f.node.process());
  EXPECT_TRUE(f.state.mRelocalizationResults.empty());
}

// A map of the astronaut picture from two keyframes; a view between them
// is relocalised from its rendered frame.
TEST(RelocalizerNode, RecoversThePoseOfARenderedView) {
  const zebtest::PlanarSLAMScene scene = zebtest::makeAstronautSLAMScene();
  NodeFixture f;
  f.state.mCamera = std::make_shared<CameraModel>(scene.camera);
  const auto map = zebtest::buildPlanarMap("astronaut", scene,
                                           {zebtest::lookAt({0.0, 0.0, -0.4}, {0.0, 0.0, 0.0}),
                                            zebtest::lookAt({0.08, 0.02, -0.38}, {0.0, 0.0, 0.0})});
  f.state.mMaps[map->mName] = map;
  for (const auto& [id, keyframe] : map->mKeyframes)
    f.state.mKeyframeIndex.addKeyframeToIndex(keyframe);

  struct View {
    const char* name;
    Eigen::Vector3d eye;
    Eigen::Vector3d target;
  };
  const View views[] = {
      {"between the keyframes", {0.04, -0.03, -0.42}, {0.01, 0.0, 0.0}},
      {"closer, off to the side", {-0.05, 0.03, -0.33}, {-0.01, 0.01, 0.0}},
  };
  std::int64_t frame = 10;
  for (const View& view : views) {
    SCOPED_TRACE(view.name);
    const SE3d truth = zebtest::lookAt(view.eye, view.target);
    pushFrame(f.state, {TaggedId{frame, 255}, scene.renderPyramid(truth), SE3d()});
    // The caller's thread has moved on; the result belongs to the frame seen.
    f.state.mCurrentFrameId.store(TaggedId{frame + 1, 255});
    f.node.process();
    SCOPED_TRACE(f.node.lastMessage());
    const auto found = f.state.mRelocalizationResults.find(TaggedId{frame, 255});
    ASSERT_NE(found, f.state.mRelocalizationResults.end());
    EXPECT_EQ(found->second.mName, "astronaut");
    EXPECT_EQ(found->second.mFrameId, (TaggedId{frame, 255}));
    const double centre = centreError(found->second.mPose, truth);
    const double rotation = rotationErrorDegrees(found->second.mPose, truth);
    std::printf("[ NOTE     ] %s: centre error %.2f mm, rotation error %.3f deg\n", view.name,
                1000.0 * centre, rotation);
    // RANSAC draws from a random device; over many runs the errors stay
    // below 6 mm and 0.8 degrees (a flat target filling part of the view
    // leaves rotation and translation coupled; 26 recorded views, sanitizer
    // and optimised builds, reached 4.7 mm and 0.63 degrees). The floors,
    // then regression bounds at 1.5 times that worst.
    EXPECT_LT(centre, 0.015);
    EXPECT_LT(rotation, 2.0);
    EXPECT_LT(centre, 0.009);
    EXPECT_LT(rotation, 1.2);
    frame += 2;
  }
}

}  // namespace
}  // namespace ZEBSDK::SLAM
