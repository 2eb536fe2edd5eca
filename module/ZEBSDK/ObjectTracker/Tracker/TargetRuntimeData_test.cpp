/*
 * Builds small synthetic targets keypoint by keypoint and checks the ranking, the cut to 1000
 * candidates and the reordering between frames. No camera or image is involved, so a null camera
 * is passed. States are written by hand where a tracker would leave them, then prepare is called
 * and both lists and states are inspected.
 */
#include "ZEBSDK/ObjectTracker/Tracker/TargetRuntimeData.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

namespace ZEBSDK {
namespace {

// The tag 255 matches the key with which the record's constructor looks keypoints up. The grid
// reads only the first level point.
void addKeypoint(ImageTargetTrackableData& t, std::int64_t id, double x, double y, double score) {
  TrackableKeypoint k;
  k.id = TaggedId{id, 255};
  k.levelPoints = {Eigen::Vector2d(x, y), Eigen::Vector2d(x / 2, y / 2)};
  k.score = score;
  t.keypoints.emplace(k.id, k);
}

TEST(TargetRuntimeData, GridOrderTakesTheBestOfEveryCellFirst) {
  ImageTargetTrackableData t;
  // Two occupied cells: top-left (scores 5, 3, 1) and bottom-right (4, 2).
  addKeypoint(t, 10, 0, 0, 5);
  // The extent of 120 x 100 makes every cell 10 x 10. The points near the origin fall into cell 0;
  // (119, 99) and the clamped (120, 100) both fall into column 11, row 9, which is cell 9 * 12 +
  // 11 = 119.
  addKeypoint(t, 11, 1, 1, 3);
  addKeypoint(t, 12, 2, 0, 1);
  addKeypoint(t, 20, 120, 100, 4);
  addKeypoint(t, 21, 119, 99, 2);
  TargetRuntimeData r("t", t, nullptr);
  // Round one takes 10 and 20, round two 11 and 21, and round three 12, the only third entry.
  EXPECT_EQ(r.selector->selection, (std::vector<std::int64_t>{10, 20, 11, 21, 12}));
  for (const auto& list : r.candidates) EXPECT_EQ(list, r.selector->selection);
  EXPECT_EQ(r.keypointStates.size(), 5u);
  EXPECT_EQ(r.selector->grid->cells.size(), 120u);
  EXPECT_EQ(r.selector->grid->cells[0].size(), 3u);
  EXPECT_EQ(r.selector->grid->cells[119].size(), 2u);
}

TEST(TargetRuntimeData, LimitsAndDegenerateTargets) {
  ImageTargetTrackableData many;
  // Positions cover 50 x 30 and every score differs. The ranking keeps all 1500; only lists and
  // states are cut.
  for (int i = 0; i < 1500; ++i) addKeypoint(many, i, i % 50, i / 50, i);
  TargetRuntimeData r("many", many, nullptr);
  EXPECT_EQ(r.selector->selection.size(), 1500u);
  for (const auto& list : r.candidates) EXPECT_EQ(list.size(), 1000u);
  EXPECT_EQ(r.keypointStates.size(), 1000u);
  for (std::size_t i = 0; i < 1000; ++i)
    EXPECT_EQ(r.keypointStates.count(r.selector->selection[i]), 1u);

  ImageTargetTrackableData line;  // one x for all: zero extent
  for (int i = 0; i < 30; ++i) addKeypoint(line, i, 7.0, i, 1);
  TargetRuntimeData l("line", line, nullptr);
  EXPECT_EQ(l.selector->selection.size(), 30u);
  // A set of the same size shows that no id was picked twice.
  std::set<std::int64_t> ids(l.selector->selection.begin(), l.selector->selection.end());
  EXPECT_EQ(ids.size(), 30u);

  ImageTargetTrackableData none;
  TargetRuntimeData n("none", none, nullptr);
  EXPECT_TRUE(n.selector->selection.empty());
  EXPECT_TRUE(n.keypointStates.empty());
  n.prepare(3);
  for (const auto& list : n.candidates) EXPECT_TRUE(list.empty());
}

TEST(TargetRuntimeData, PrepareOrdersByLastOutcomeAndResetsTriedStates) {
  ImageTargetTrackableData t;
  for (int i = 0; i < 6; ++i) addKeypoint(t, i, 10.0 * i, 5.0 * i, 1);
  TargetRuntimeData r("t", t, nullptr);
  // Level 0: 0 untried, 1 inlier, 2 outlier, 3 rejected, 4 inlier, 5 untried
  // but rejected on level 2.
  const std::int32_t level0[6] = {0, 4, 3, 1, 4, 0};
  // The states table is unordered, so the order inside a group is unspecified and the level 0
  // checks compare each group as a set.
  for (int i = 0; i < 6; ++i) r.keypointStates[i].states[0] = level0[i];
  r.keypointStates[5].states[2] = 1;
  r.keypointStates[5].scores[2] = 0.5;
  // Keypoint 1 must lead the level 2 list even though its states are cleared in the same call,
  // which holds only if the lists are built first.
  r.keypointStates[1].states[2] = 4;
  r.inliers[0] = 40;
  r.levelTracked[0] = true;
  r.rmse[0] = 0.1;
  r.counters[1].nccRejected = 3;
  r.prepare(2);

  const auto& l0 = r.candidates[0];
  ASSERT_EQ(l0.size(), 6u);
  EXPECT_EQ(std::set<std::int64_t>(l0.begin(), l0.begin() + 2), (std::set<std::int64_t>{1, 4}));
  EXPECT_EQ(std::set<std::int64_t>(l0.begin() + 2, l0.begin() + 4), (std::set<std::int64_t>{0, 5}));
  EXPECT_EQ(std::set<std::int64_t>(l0.begin() + 4, l0.end()), (std::set<std::int64_t>{2, 3}));
  const auto& l2 = r.candidates[2];
  // On level 2 only keypoint 1 is an inlier and only 5 was rejected, so first and last place are
  // certain, with the four untried ones between.
  EXPECT_EQ(l2.front(), 1);
  EXPECT_EQ(l2.back(), 5);
  EXPECT_EQ(r.candidates[3], r.selector->selection);  // above the top level: untouched

  // Tried on level 0: reset; untried there: kept with its other levels.
  for (const std::int64_t id : {1, 2, 3, 4}) EXPECT_EQ(r.keypointStates[id].states[2], 0);
  EXPECT_EQ(r.keypointStates[1].states[0], 0);
  EXPECT_EQ(r.keypointStates[5].states[2], 1);
  EXPECT_EQ(r.keypointStates[5].scores[2], 0.5);
  EXPECT_EQ(r.inliers[0], 0u);
  EXPECT_FALSE(r.levelTracked[0]);
  EXPECT_EQ(r.rmse[0], DBL_MAX);
  EXPECT_EQ(r.counters[1].nccRejected, 0u);
}

}  // namespace
}  // namespace ZEBSDK
