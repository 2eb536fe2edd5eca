/*
 * Checks the shared tracking state: its starting values, the five-record limit of its frame tables
 * and the joining of tracker records. The tables are used from a single thread, so contention for
 * their mutexes is not covered.
 */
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
  // Seven frames go into five places: storing 5 pushes out 0 and storing 6 pushes out 1, which
  // leaves 2 to 6 in ascending order.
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
  // Value 0 is the smallest, so it would have been the first to go.
  EXPECT_EQ(state.detectorData.begin()->second.name, "first");

  DetectorNodeData copy;
  EXPECT_TRUE(state.detectorData.copy(TaggedId{4, 255}, copy));
  EXPECT_FALSE(state.detectorData.copy(TaggedId{5, 255}, copy));
  // The newest record is value 4; the refused one must not turn up here.
  EXPECT_TRUE(state.detectorData.copyNewest(copy));
  EXPECT_EQ(copy.name, "first");
  TrackerNodeData none;
  EXPECT_FALSE(state.trackerData.copyNewest(none));
}

TEST(TargetFrameState, ASecondTrackerRecordOfAFrameJoinsTheFirst) {
  TargetFrameState state;
  // A negative value makes a record with the none id; name and statuses are taken as given.
  const auto record = [](std::int64_t value, const std::string& name,
                         std::initializer_list<std::pair<const char*, std::int32_t>> results) {
    TrackerNodeData data;
    data.id = value < 0 ? TaggedId::none() : TaggedId{value, 255};
    data.name = name;
    for (const auto& [target, status] : results) data.results[target].status = status;
    return data;
  };
  // Fills the table to its limit, so a join that counted as a new record would push one out.
  for (std::int64_t v = 0; v < 5; ++v)
    storeTrackerRecord(state, TaggedId{v, 255}, record(v, "", {}));
  // A stored name keeps its result; new names join; nothing is pushed out.
  storeTrackerRecord(state, TaggedId{1, 255}, record(1, "", {{"image", 3}}));
  // `image` arrives with 0 but keeps its 3, as the stored result wins; `map` is new and joins with
  // its own 3.
  storeTrackerRecord(state, TaggedId{1, 255}, record(1, "map", {{"image", 0}, {"map", 3}}));
  ASSERT_EQ(state.trackerData.size(), 5u);
  const TrackerNodeData& joined = state.trackerData.at(TaggedId{1, 255});
  EXPECT_EQ(joined.results.at("image").status, 3);
  EXPECT_EQ(joined.results.at("map").status, 3);
  // The stored record already has an id, so its empty name is not replaced.
  EXPECT_EQ(joined.name, "");
  // A stored record without id (a SLAM record without maps) takes the id.
  storeTrackerRecord(state, TaggedId{5, 255}, record(-1, "", {}));
  // The first record for 5 pushed out value 0, so the table now starts at 1; this one joins it and
  // supplies id and name.
  storeTrackerRecord(state, TaggedId{5, 255}, record(5, "tracker", {{"image", 0}}));
  ASSERT_EQ(state.trackerData.size(), 5u);
  EXPECT_EQ(state.trackerData.begin()->first.value, 1);
  const TrackerNodeData& adopted = state.trackerData.at(TaggedId{5, 255});
  EXPECT_EQ(adopted.id, (TaggedId{5, 255}));
  EXPECT_EQ(adopted.name, "tracker");
  EXPECT_EQ(adopted.results.count("image"), 1u);
}

}  // namespace
}  // namespace ZEBSDK
