#include "ZEBSDK/ObjectTracker/Framework/MapTargetSaving.h"

#include <gtest/gtest.h>

namespace ZEBSDK {
namespace {

// The last saved version is process-wide, so every test uses its own versions.
TEST(MapTargetSaving, WritesOnlyWhenTheVersionChanged) {
  auto map = std::make_shared<SLAM::Map>();
  map->mName = "room";
  map->mMapVersion.store(1001);
  int writes = 0;
  std::string writtenName, writtenPath;
  std::int64_t writtenVersion = 0;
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
  EXPECT_EQ(lastSavedMapVersion(), 1001);
  EXPECT_FALSE(saveMapIfChanged(map, "Office", "/out", writer));
  EXPECT_EQ(writes, 1);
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
  EXPECT_FALSE(saveMapIfChanged(map, "m", "/out", failing));
  EXPECT_EQ(writes, 2);
  EXPECT_NE(lastSavedMapVersion(), 2001);
  EXPECT_FALSE(saveMapIfChanged(nullptr, "m", "/out", failing));
}

TEST(MapTargetSaving, CopyIsADeepCopyUnderTheGivenName) {
  SLAM::Map map;
  map.mMapPoints[TaggedId{3, 0}].mPosition = Eigen::Vector3d(1, 2, 3);
  map.mMapVersion.store(5);
  const MapTargetDetectableData target = copyMapToTarget(map, "Hall");
  map.mMapPoints.clear();
  EXPECT_EQ(target.mTargetName, "Hall");
  EXPECT_EQ(target.Target::mTargetName, "unknown");
  EXPECT_EQ(target.mAxisSize, 0.1);
  EXPECT_EQ(target.mVersion.load(), 0u);
  EXPECT_EQ(target.mMap.mMapVersion.load(), 5);
  ASSERT_EQ(target.mMap.mMapPoints.size(), 1u);
  EXPECT_EQ(target.getType(), TARGET_TYPE_MAP);
}

}  // namespace
}  // namespace ZEBSDK
