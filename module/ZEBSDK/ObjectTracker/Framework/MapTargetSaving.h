#pragma once
// Saving the map being recorded as a map target, only when it changed.
//
// saveMapIfChanged reads the map's version; when it equals the last version
// saved in this process (0 at start, shared by all frameworks, never reset)
// nothing is written and the result is false. Otherwise the map is copied
// into a map target named `targetName` and written under `outputPath`; the
// version counts as saved only when the write succeeded, so a failed save is
// tried again at the next call. The caller holds the SLAM state's map mutex.
// Caller's thread only.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "ZEBSDK/Records/SLAMMap.h"
#include "targets/Target.h"

namespace ZEBSDK {

using MapTargetWriter =
    std::function<bool(const MapTargetDetectableData&, const std::filesystem::path&)>;

bool saveMapIfChanged(const std::shared_ptr<SLAM::Map>& map, const std::string& targetName,
                      const std::string& outputPath);
// The same with another writer than the map-target file writer.
bool saveMapIfChanged(const std::shared_ptr<SLAM::Map>& map, const std::string& targetName,
                      const std::string& outputPath, const MapTargetWriter& write);

MapTargetDetectableData copyMapToTarget(const SLAM::Map& map, const std::string& targetName);

std::int64_t lastSavedMapVersion();

}  // namespace ZEBSDK
