#include "ZEBSDK/Records/TargetFrameState.h"

#include <gtest/gtest.h>

namespace ZEBSDK {
namespace {

TEST(TargetFrameState, StartsBeforeFrameZero) {
  TargetFrameState state;
  EXPECT_EQ(state.currentFrameId.load(), (TaggedId{-1, 255}));
  EXPECT_TRUE(state.secondFrameId.isNone());
  EXPECT_FALSE(state.targetManager);
  EXPECT_FALSE(state.camera);
  EXPECT_TRUE(state.displayImage.empty());
}

TEST(TargetFrameState, KeepsTheNewestFiveFrameValues) {
  TargetFrameState state;
  for (std::int64_t v = 0; v < 7; ++v) {
    FrameData frame;
    frame.id = TaggedId{v, 255};
    EXPECT_TRUE(state.frames.store(frame.id, frame));
  }
  ASSERT_EQ(state.frames.size(), 5u);
  std::int64_t expected = 2;
  for (const auto& [id, frame] : state.frames) {
    EXPECT_EQ(id.value, expected);
    EXPECT_EQ(frame.id.value, expected++);
  }
}

TEST(TargetFrameState, ARecordUnderAPresentValueIsDropped) {
  TargetFrameState state;
  for (std::int64_t v = 0; v < 5; ++v) {
    DetectorNodeData data;
    data.name = "first";
    state.detectorData.store(TaggedId{v, 255}, data);
  }
  DetectorNodeData late;
  late.name = "late";
  // Value 0 again with another tag: the same ordered key, and nothing is
  // pushed out to make room for it.
  EXPECT_FALSE(state.detectorData.store(TaggedId{0, 3}, late));
  ASSERT_EQ(state.detectorData.size(), 5u);
  EXPECT_EQ(state.detectorData.begin()->second.name, "first");

  DetectorNodeData copy;
  EXPECT_TRUE(state.detectorData.copy(TaggedId{4, 255}, copy));
  EXPECT_FALSE(state.detectorData.copy(TaggedId{5, 255}, copy));
  EXPECT_TRUE(state.detectorData.copyNewest(copy));
  EXPECT_EQ(copy.name, "first");
  TrackerNodeData none;
  EXPECT_FALSE(state.trackerData.copyNewest(none));
}

}  // namespace
}  // namespace ZEBSDK
