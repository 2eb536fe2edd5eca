/*
 * Tests when a map is written and when it is skipped, using writers that count their calls and
 * touch no disk. The record of saved versions outlasts each test, but it is kept per map object,
 * so the maps made here do not affect one another. The last test looks at the copy that is handed
 * to the writer.
 */
#include "ZEBSDK/SLAM/Framework/MapTargetSaving.h"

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
  const MapTargetWriter writer = [&](const MapTargetDetectableData& target,
                                     const std::filesystem::path& path, std::string&) {
    ++writes;
    writtenName = target.mTargetName;
    writtenPath = path.string();
    writtenVersion = target.mMap.mMapVersion.load();
    return true;
  };
  const MapSaveOutcome saved = saveMapIfChanged(map, "Office", "/out", writer);
  EXPECT_TRUE(saved.saved());
  // The outcome names the target's own folder, while the writer is given the parent, /out, as
  // checked below.
  EXPECT_EQ(saved.folder, std::filesystem::path("/out/MORVA_Office"));
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(writtenName, "Office");
  EXPECT_EQ(writtenPath, "/out");
  EXPECT_EQ(writtenVersion, 1001);
  EXPECT_EQ(lastSavedMapVersion(map), 1001);
  EXPECT_EQ(saveMapIfChanged(map, "Office", "/out", writer).status,
            MapSaveOutcome::Status::Unchanged);
  EXPECT_EQ(writes, 1);
  // Any version other than the recorded 1001 leads to a new write.
  map->mMapVersion.store(1002);
  EXPECT_TRUE(saveMapIfChanged(map, "Office", "/out", writer).saved());
  EXPECT_EQ(writes, 2);
}

TEST(MapTargetSaving, AFailedWriteIsTriedAgain) {
  auto map = std::make_shared<SLAM::Map>();
  map->mMapVersion.store(2001);
  int writes = 0;
  const MapTargetWriter failing = [&](const MapTargetDetectableData&, const std::filesystem::path&,
                                      std::string& failure) {
    ++writes;
    failure = "No space left on device";
    return false;
  };
  // The version stays at 2001 for both calls, so the second reaches the writer only because the
  // failure recorded nothing.
  for (int i = 0; i < 2; ++i) {
    const MapSaveOutcome outcome = saveMapIfChanged(map, "m", "/out", failing);
    EXPECT_EQ(outcome.status, MapSaveOutcome::Status::WriteFailed);
    EXPECT_EQ(outcome.failure, "No space left on device");
  }
  EXPECT_EQ(writes, 2);
  EXPECT_FALSE(lastSavedMapVersion(map).has_value());
  // The null check comes before the write, so the failing writer does not turn this into
  // WriteFailed.
  EXPECT_EQ(saveMapIfChanged(nullptr, "m", "/out", failing).status, MapSaveOutcome::Status::NoMap);
}

TEST(MapTargetSaving, EachMapStartsUnsaved) {
  int writes = 0;
  const MapTargetWriter writer = [&](const MapTargetDetectableData&, const std::filesystem::path&,
                                     std::string&) {
    ++writes;
    return true;
  };
  // A map without keyframe or adjustment yet is still saved once.
  auto first = std::make_shared<SLAM::Map>();
  EXPECT_FALSE(lastSavedMapVersion(first).has_value());
  EXPECT_TRUE(saveMapIfChanged(first, "m", "/out", writer).saved());
  EXPECT_EQ(lastSavedMapVersion(first), 0);
  EXPECT_FALSE(saveMapIfChanged(first, "m", "/out", writer).saved());
  // A second recording at the version the first was saved at.
  auto second = std::make_shared<SLAM::Map>();
  // Both maps are at version 0, so a record kept by version alone would report Unchanged here.
  EXPECT_TRUE(saveMapIfChanged(second, "m", "/out", writer).saved());
  EXPECT_EQ(writes, 2);
  // A map made after the first one is gone is new too, whatever its address.
  first.reset();
  auto third = std::make_shared<SLAM::Map>();
  // The entry of the first map is still in the table at this point, but expired; the save below
  // removes it.
  EXPECT_FALSE(lastSavedMapVersion(third).has_value());
  EXPECT_TRUE(saveMapIfChanged(third, "m", "/out", writer).saved());
  EXPECT_EQ(writes, 3);
}

TEST(MapTargetSaving, CopyIsADeepCopyUnderTheGivenName) {
  SLAM::Map map;
  map.mMapPoints[TaggedId{3, 0}].mPosition = Eigen::Vector3d(1, 2, 3);
  map.mMapVersion.store(5);
  const MapTargetDetectableData target = copyMapToTarget(map, "Hall");
  // Emptying the source after the copy shows that the target holds its own points.
  map.mMapPoints.clear();
  EXPECT_EQ(target.mTargetName, "Hall");
  // The target type has an mTargetName of its own that hides the one in Target, and
  // copyMapToTarget sets only the former.
  EXPECT_EQ(target.Target::mTargetName, "unknown");
  EXPECT_EQ(target.mAxisSize, 0.1);
  // The target's own version is separate from the map's and is not set by the copy.
  EXPECT_EQ(target.mVersion.load(), 0u);
  EXPECT_EQ(target.mMap.mMapVersion.load(), 5);
  ASSERT_EQ(target.mMap.mMapPoints.size(), 1u);
  EXPECT_EQ(target.getType(), TARGET_TYPE_MAP);
}

}  // namespace
}  // namespace ZEBSDK
