/*
 * Checks the frame state's helpers on a single thread: which entries the tables of 5 keep, how
 * their keys compare, and in what order keyframe candidates come out. The frame builder writes the
 * id value into the pose's x translation, so a copied frame shows which push it came from. Each
 * test makes its own state and depends on no other.
 */
#include "ZEBSDK/SLAM/Common/SLAMFrameState.h"

#include <gtest/gtest.h>

namespace ZEBSDK::SLAM {
namespace {

SLAMFrameData frame(std::int64_t value, std::uint8_t tag = TaggedId::kFrameTag) {
  SLAMFrameData data;
  data.mFrameId = TaggedId{value, tag};
  data.mPose.translation.x() = static_cast<double>(value);
  return data;
}

TEST(SLAMFrameState, StartsEmpty) {
  SLAMFrameState state;
  EXPECT_TRUE(state.mCurrentFrameId.load().isNone());
  EXPECT_FALSE(state.mTracked.load());
  EXPECT_TRUE(state.mKeyframeIndex.isEmpty());
  SLAMFrameData out;
  EXPECT_FALSE(copyCurrentFrame(state, out));
  EXPECT_FALSE(copyNewestFrame(state, out));
  TrackResult result;
  EXPECT_FALSE(copyNewestRelocalizationResult(state, result));
}

TEST(SLAMFrameState, SixthFrameDropsTheSmallestIdWhateverThePushOrder) {
  SLAMFrameState state;
  for (std::int64_t v : {7, 3, 9, 1, 5}) pushFrame(state, frame(v));
  // The table holds 1, 3, 5, 7 and 9 here. Storing 4 removes 1, although 7 was pushed first, and
  // leaves 3, 4, 5, 7 and 9.
  pushFrame(state, frame(4));
  EXPECT_EQ(state.mInputFrames.size(), 5u);
  EXPECT_EQ(state.mInputFrames.count(TaggedId{1, TaggedId::kFrameTag}), 0u);
  EXPECT_EQ(state.mCurrentFrameId.load().value, 4);
  EXPECT_EQ(state.mPreviousFrameId.value, 5);
  SLAMFrameData out;
  ASSERT_TRUE(copyCurrentFrame(state, out));
  EXPECT_EQ(out.mPose.translation.x(), 4.0);
  // Newest means the largest id, 9, and not the frame pushed last, which is 4.
  ASSERT_TRUE(copyNewestFrame(state, out));
  EXPECT_EQ(out.mFrameId.value, 9);
}

TEST(SLAMFrameState, KeysIgnoreTheTag) {
  SLAMFrameState state;
  pushFrame(state, frame(2));
  SLAMFrameData retagged = frame(2, 0);
  // The 99 would show up in the copy below if the second push replaced the first frame.
  retagged.mPose.translation.x() = 99.0;
  pushFrame(state, retagged);
  ASSERT_EQ(state.mInputFrames.size(), 1u);
  SLAMFrameData out;
  ASSERT_TRUE(copyInputFrame(state, TaggedId{2, 7}, out));
  EXPECT_EQ(out.mPose.translation.x(), 2.0);  // the stored frame stays
}

TEST(SLAMFrameState, ResultsAreStoredOncePerFrame) {
  SLAMFrameState state;
  pushFrame(state, frame(1));
  TrackResult a, b;
  a.mName = "alpha";
  b.mName = "beta";
  EXPECT_TRUE(storeTrackResult(state, a));
  EXPECT_FALSE(storeTrackResult(state, b));  // the first map's result stays
  TrackResult out;
  ASSERT_TRUE(copyTrackResult(state, TaggedId{1, 0}, out));
  EXPECT_EQ(out.mName, "alpha");

  // Frame 1 has no relocalisation result, so the six results stored here have the keys 2 to 7. The
  // sixth pushes out 2, which makes 3 the first key.
  for (std::int64_t v = 2; v <= 7; ++v) {
    pushFrame(state, frame(v));
    storeRelocalizationResult(state, a);
  }
  EXPECT_EQ(state.mRelocalizationResults.size(), 5u);
  EXPECT_EQ(state.mRelocalizationResults.begin()->first.value, 3);
  EXPECT_TRUE(copyNewestRelocalizationResult(state, out));
}

TEST(SLAMFrameState, CandidatesGoByMapNameThenInsertionAndAreAllTaken) {
  SLAMFrameState state;
  // Registered as b, then a, so that finding a first later proves the order comes from the names.
  for (const char* name : {"b", "a"}) {
    auto map = std::make_shared<Map>();
    map->mName = name;
    registerMap(state, map);
  }
  const TaggedId f1{1, TaggedId::kFrameTag}, f2{2, TaggedId::kFrameTag};
  proposeKeyframe(state, "b", f2);
  proposeKeyframe(state, "a", f1);
  proposeKeyframe(state, "b", f1);
  proposeKeyframe(state, "b", f1);  // duplicates are kept
  proposeKeyframe(state, "unknown", f1);
  // Under b, f2 stays ahead of f1 because it was proposed first; candidates are not sorted by
  // frame id.
  const KeyframeCandidates expected{{"a", f1}, {"b", f2}, {"b", f1}, {"b", f1}};
  EXPECT_EQ(takeKeyframeCandidates(state), expected);
  EXPECT_TRUE(state.mKeyframeCandidates.empty());
  EXPECT_TRUE(takeKeyframeCandidates(state).empty());

  const NamedMaps maps = copyMaps(state);
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_EQ(maps[0].first, "a");
  EXPECT_EQ(findMap(state, "b"), maps[1].second);
  EXPECT_EQ(findMap(state, "c"), nullptr);
}

TEST(SLAMFrameState, TrackingOutcome) {
  SLAMFrameState state;
  publishTrackingOutcome(state, "room");
  EXPECT_TRUE(state.mTracked.load());
  EXPECT_EQ(state.mCurrentMapName, "room");
  publishTrackingOutcome(state, "");
  EXPECT_FALSE(state.mTracked.load());
  EXPECT_TRUE(state.mCurrentMapName.empty());
}

}  // namespace
}  // namespace ZEBSDK::SLAM
