/*
 * Drives the saving through lambda writers that count their calls, so nothing here reaches the
 * disk. The writers' return values play a good or a failed write, and storing a new number in
 * mMapVersion plays a change of the map. The last test calls copyMapToTarget directly and looks at
 * the copy.
 */
#include "ZEBSDK/ObjectTracker/Framework/MapTargetSaving.h"

#include <gtest/gtest.h>

namespace ZEBSDK {
namespace {

TEST(MapTargetSaving, WritesOnlyWhenTheVersionChanged) {
  auto map = std::make_shared<SLAM::Map>();
  map->mName = "room";
  map->mMapVersion.store(1001);
  int writes = 0;
  std::string writtenName, writtenPath;
  std::int64_t writtenVersion = 0;
  // The target is a local of saveMapIfChanged and is gone when that returns, so the writer copies
  // out the values to be checked.
  const MapTargetWriter writer = [&](const MapTargetDetectableData& target,
                                     const std::filesystem::path& path) {
    ++writes;
    writtenName = target.mTargetName;
    writtenPath = path.string();
    writtenVersion = target.mMap.mMapVersion.load();
    return true;
  };
  EXPECT_TRUE(saveMapIfChanged(map, "Office", "/out", writer));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(writtenName, "Office");
  EXPECT_EQ(writtenPath, "/out");
  EXPECT_EQ(writtenVersion, 1001);
  EXPECT_EQ(lastSavedMapVersion(map), 1001);
  // The version is still 1001, so the call returns before the writer and the count stays at 1.
  EXPECT_FALSE(saveMapIfChanged(map, "Office", "/out", writer));
  EXPECT_EQ(writes, 1);
  // Only the number changes, not the map's content: the version alone decides whether to write.
  map->mMapVersion.store(1002);
  EXPECT_TRUE(saveMapIfChanged(map, "Office", "/out", writer));
  EXPECT_EQ(writes, 2);
}

TEST(MapTargetSaving, AFailedWriteIsTriedAgain) {
  auto map = std::make_shared<SLAM::Map>();
  map->mMapVersion.store(2001);
  int writes = 0;
  const MapTargetWriter failing = [&](const MapTargetDetectableData&,
                                      const std::filesystem::path&) {
    ++writes;
    return false;
  };
  EXPECT_FALSE(saveMapIfChanged(map, "m", "/out", failing));
  // The same version reaches the writer again because the first call returned before remembering
  // 2001; hence two writes.
  EXPECT_FALSE(saveMapIfChanged(map, "m", "/out", failing));
  EXPECT_EQ(writes, 2);
  EXPECT_FALSE(lastSavedMapVersion(map).has_value());
  // The null check comes before the version is read, so the writer is not reached.
  EXPECT_FALSE(saveMapIfChanged(nullptr, "m", "/out", failing));
}

TEST(MapTargetSaving, EachMapStartsUnsaved) {
  int writes = 0;
  const MapTargetWriter writer = [&](const MapTargetDetectableData&,
                                     const std::filesystem::path&) {
    ++writes;
    return true;
  };
  // A map without keyframe or adjustment yet is still saved once.
  auto first = std::make_shared<SLAM::Map>();
  EXPECT_FALSE(lastSavedMapVersion(first).has_value());
  EXPECT_TRUE(saveMapIfChanged(first, "m", "/out", writer));
  EXPECT_EQ(lastSavedMapVersion(first), 0);
  EXPECT_FALSE(saveMapIfChanged(first, "m", "/out", writer));
  // A second recording at the version the first was saved at.
  auto second = std::make_shared<SLAM::Map>();
  EXPECT_TRUE(saveMapIfChanged(second, "m", "/out", writer));
  EXPECT_EQ(writes, 2);
  // A map made after the first one is gone is new too, whatever its address.
  first.reset();
  auto third = std::make_shared<SLAM::Map>();
  EXPECT_FALSE(lastSavedMapVersion(third).has_value());
  EXPECT_TRUE(saveMapIfChanged(third, "m", "/out", writer));
  EXPECT_EQ(writes, 3);
}

TEST(MapTargetSaving, CopyIsADeepCopyUnderTheGivenName) {
  SLAM::Map map;
  map.mMapPoints[TaggedId{3, 0}].mPosition = Eigen::Vector3d(1, 2, 3);
  map.mMapVersion.store(5);
  const MapTargetDetectableData target = copyMapToTarget(map, "Hall");
  // Emptying the source after the copy shows that the target holds its own points: one is still
  // there below.
  map.mMapPoints.clear();
  EXPECT_EQ(target.mTargetName, "Hall");
  // The name exists in the base class and again in the derived one, which hides it.
  // copyMapToTarget sets the derived one, so the base keeps its default.
  EXPECT_EQ(target.Target::mTargetName, "unknown");
  EXPECT_EQ(target.mAxisSize, 0.1);
  // The target's own version is separate from the map's: 0 here, while the copied map carries 5.
  EXPECT_EQ(target.mVersion.load(), 0u);
  EXPECT_EQ(target.mMap.mMapVersion.load(), 5);
  ASSERT_EQ(target.mMap.mMapPoints.size(), 1u);
  EXPECT_EQ(target.getType(), TARGET_TYPE_MAP);
}

}  // namespace
}  // namespace ZEBSDK
