#include "ZEBSDK/ObjectTracker/Tracker/TargetRuntimeData.h"

#include <gtest/gtest.h>

#include <cfloat>

#include "targets/TrackableData.h"

namespace ZEBSDK {
namespace {

// Keypoints at the given level-0 positions and scores, ids 0, 1, 2 ...
ImageTargetTrackableData targetWith(const std::vector<std::array<double, 3>>& points) {
  ImageTargetTrackableData t;
  std::int64_t id = 0;
  for (const auto& p : points) {
    TrackableKeypoint k;
    k.id = TaggedId{id, 255};
    k.levelPoints = {{p[0], p[1]}};
    k.score = p[2];
    t.keypoints.emplace(k.id, k);
    ++id;
  }
  return t;
}

TEST(TargetRuntimeData, GridOrderBestOfEveryCellFirst) {
  // Extent 120 x 100: cells of 10 x 10. Cell (0, 0) holds ids 0, 1, 2; cell
  // (row 0, column 5) ids 3, 4; cell (row 9, column 11) id 5.
  const auto t = targetWith({{0, 0, 1.0},
                             {5, 5, 3.0},
                             {9, 9, 2.0},
                             {55, 2, 5.0},
                             {51, 8, 7.0},
                             {120, 100, 0.5}});
  const std::string name = "t";
  const TargetRuntimeData r(&name, &t);
  EXPECT_EQ(r.selection, (std::vector<std::uint64_t>{1, 4, 5, 2, 3, 0}));
  for (const auto& list : r.candidates) EXPECT_EQ(list, r.selection);
  EXPECT_EQ(r.keypointStates.size(), 6u);
  EXPECT_EQ(r.rmse[0], DBL_MAX);

  // All on one x: the zero extent counts as 1; no keypoints: nothing selected.
  const auto line = targetWith({{3, 0, 1.0}, {3, 50, 2.0}});
  EXPECT_EQ(TargetRuntimeData(&name, &line).selection.size(), 2u);
  const ImageTargetTrackableData empty;
  EXPECT_TRUE(TargetRuntimeData(&name, &empty).selection.empty());
}

TEST(TargetRuntimeData, PrepareOrdersInliersUntriedRejected) {
  const auto t = targetWith({{0, 0, 1.0}, {50, 0, 1.0}, {100, 0, 1.0}, {0, 90, 1.0}});
  const std::string name = "t";
  TargetRuntimeData r(&name, &t);
  ASSERT_EQ(r.selection, (std::vector<std::uint64_t>{0, 1, 2, 3}));
  r.keypointStates[0].states = {kKeypointOutlier, 0, 0, 0, 0};
  r.keypointStates[1].states = {kKeypointInlier, 0, kKeypointNccRejected, 0, 0};
  r.keypointStates[2].states = {0, 0, kKeypointNccRejected, 0, 0};
  r.keypointStates[3].states = {kKeypointNccRejected, 0, kKeypointInlier, 0, 0};
  r.inliers[0] = 7;
  r.levelTracked[1] = true;
  r.counters[2].outsideImage = 4;
  r.prepare(2);
  EXPECT_EQ(r.candidates[0], (std::vector<std::uint64_t>{1, 2, 0, 3}));
  EXPECT_EQ(r.candidates[2], (std::vector<std::uint64_t>{3, 0, 1, 2}));
  EXPECT_EQ(r.candidates[3], r.selection);  // above the top level: unchanged
  // States tried at level 0 are reset; an untried one keeps its other levels.
  EXPECT_EQ(r.keypointStates[1].states[2], 0);
  EXPECT_EQ(r.keypointStates[2].states[2], kKeypointNccRejected);
  EXPECT_EQ(r.inliers[0], 0u);
  EXPECT_FALSE(r.levelTracked[1]);
  EXPECT_EQ(r.counters[2].outsideImage, 0u);
}

}  // namespace
}  // namespace ZEBSDK
