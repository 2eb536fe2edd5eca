#pragma once
// Saving the map being recorded as a map target, only when it changed.
//
// saveMapIfChanged reads the map's version; when it equals the version of
// this map saved last (per map object, for the whole process: a map never
// saved has none, so a map still at version 0 is saved, and a second
// recording is not taken for the first because their versions are equal)
// nothing is written (Unchanged). Otherwise the map is copied into a map
// target named `targetName` and written under `outputPath` (Saved, or
// WriteFailed with the writer's reason); the version counts as saved only
// when the write succeeded, so a failed save is tried again at the next
// call. A null map gives NoMap. The outcome names the target's folder
// either way. Called through SLAMFramework::saveMap, which holds the map
// mutex. Caller's thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ZEBSDK/Records/SLAMMap.h"
#include "targets/Target.h"

namespace ZEBSDK {

// Writes a map target under a folder; false with the reason in `failure`.
using MapTargetWriter = std::function<bool(const MapTargetDetectableData&,
                                           const std::filesystem::path&, std::string& failure)>;

struct MapSaveOutcome {
  enum class Status { Saved, NoMap, Unchanged, WriteFailed };
  Status status = Status::NoMap;
  std::filesystem::path folder;  // the target's folder, written or meant
  std::string failure;           // WriteFailed: why, in the writer's words

  bool saved() const { return status == Status::Saved; }
};

MapSaveOutcome saveMapIfChanged(const std::shared_ptr<SLAM::Map>& map,
                                const std::string& targetName, const std::string& outputPath);
// The same with another writer than the map-target file writer.
MapSaveOutcome saveMapIfChanged(const std::shared_ptr<SLAM::Map>& map,
                                const std::string& targetName, const std::string& outputPath,
                                const MapTargetWriter& write);

MapTargetDetectableData copyMapToTarget(const SLAM::Map& map, const std::string& targetName);

// The version of `map` saved last; none when it was never saved.
std::optional<std::int64_t> lastSavedMapVersion(const std::shared_ptr<SLAM::Map>& map);

}  // namespace ZEBSDK
