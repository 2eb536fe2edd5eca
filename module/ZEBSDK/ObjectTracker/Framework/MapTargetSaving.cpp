/*
 * Compares a map's version with the last one written and hands a copy to a writer only when they
 * differ. The overload with a writer does the whole job; the other passes it saveMapTargetFiles.
 * The remembered number has no lock, so calls must not overlap.
 */
#include "ZEBSDK/ObjectTracker/Framework/MapTargetSaving.h"

#include "config/Profiler.h"
#include "targets/MapTargetFiles.h"

namespace ZEBSDK {
namespace {

// Returns a reference so that one function serves both the check and the update after a write.
std::int64_t& savedVersion() {
  static std::int64_t version = 0;
  return version;
}

}  // namespace

std::int64_t lastSavedMapVersion() { return savedVersion(); }

MapTargetDetectableData copyMapToTarget(const SLAM::Map& map, const std::string& targetName) {
  MapTargetDetectableData target;
  target.mTargetName = targetName;
  target.mAxisSize = 0.1;
  ZEB_PROFILE_BLOCK("SLAM::Map assign operation");
  target.mMap = map;
  return target;
}

bool saveMapIfChanged(const std::shared_ptr<SLAM::Map>& map, const std::string& targetName,
                      const std::string& outputPath, const MapTargetWriter& write) {
  // Calling an empty std::function would throw, so a missing writer is refused here.
  if (!map || !write) return false;
  // Read once, before the copy, so the number remembered below is the one that was compared.
  const std::int64_t version = map->mMapVersion.load();
  if (version == savedVersion()) return false;
  const MapTargetDetectableData target = copyMapToTarget(*map, targetName);
  if (!write(target, outputPath)) return false;
  savedVersion() = version;
  return true;
}

bool saveMapIfChanged(const std::shared_ptr<SLAM::Map>& map, const std::string& targetName,
                      const std::string& outputPath) {
  return saveMapIfChanged(map, targetName, outputPath,
                          [](const MapTargetDetectableData& target,
                             const std::filesystem::path& folder) {
                            return saveMapTargetFiles(folder, target);
                          });
}

}  // namespace ZEBSDK
