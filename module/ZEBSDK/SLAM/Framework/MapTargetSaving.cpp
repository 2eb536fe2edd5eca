/*
 * Saves a map through a writer and remembers, per map object, the version that was written, so
 * that an unchanged map is not written twice. saveMapIfChanged compares versions, copies the map
 * into a target, calls the writer and records the version last. The table of versions lives as
 * long as the process and has no lock of its own.
 */
#include "ZEBSDK/SLAM/Framework/MapTargetSaving.h"

#include <iterator>
#include <map>

#include "targets/MapTargetFiles.h"
#include "targets/TargetFileNames.h"

namespace ZEBSDK {
namespace {

// Keyed by the map object: weak keys keep no map alive, and an expired key
// is never confused with a later map at the same address.
using SavedVersions =
    std::map<std::weak_ptr<SLAM::Map>, std::int64_t, std::owner_less<std::weak_ptr<SLAM::Map>>>;

SavedVersions& savedVersions() {
  static SavedVersions versions;
  return versions;
}

}  // namespace

std::optional<std::int64_t> lastSavedMapVersion(const std::shared_ptr<SLAM::Map>& map) {
  const SavedVersions& versions = savedVersions();
  const auto found = versions.find(map);
  // A null map is never entered in the table, since saveMapIfChanged returns before recording it.
  if (!map || found == versions.end()) return std::nullopt;
  return found->second;
}

MapTargetDetectableData copyMapToTarget(const SLAM::Map& map, const std::string& targetName) {
  MapTargetDetectableData target;
  target.mTargetName = targetName;
  target.mAxisSize = 0.1;
  target.mMap = map;
  return target;
}

MapSaveOutcome saveMapIfChanged(const std::shared_ptr<SLAM::Map>& map,
                                const std::string& targetName, const std::string& outputPath,
                                const MapTargetWriter& write) {
  MapSaveOutcome outcome;
  // Set before any early return, so that every outcome carries the folder.
  outcome.folder = targetFolder(outputPath, targetName);
  // An empty writer ends here too, with the default status NoMap.
  if (!map || !write) return outcome;
  const std::int64_t version = map->mMapVersion.load();
  // An empty optional equals no number, so a map never saved gets past this test even at version
  // 0.
  if (lastSavedMapVersion(map) == version) {
    outcome.status = MapSaveOutcome::Status::Unchanged;
    return outcome;
  }
  const MapTargetDetectableData target = copyMapToTarget(*map, targetName);
  if (!write(target, outputPath, outcome.failure)) {
    outcome.status = MapSaveOutcome::Status::WriteFailed;
    return outcome;
  }
  SavedVersions& versions = savedVersions();
  // Entries of destroyed maps are dropped at each successful save, which keeps the table from
  // growing with every recording.
  for (auto it = versions.begin(); it != versions.end();)
    it = it->first.expired() ? versions.erase(it) : std::next(it);
  versions[map] = version;
  outcome.status = MapSaveOutcome::Status::Saved;
  return outcome;
}

MapSaveOutcome saveMapIfChanged(const std::shared_ptr<SLAM::Map>& map,
                                const std::string& targetName, const std::string& outputPath) {
  return saveMapIfChanged(
      map, targetName, outputPath,
      [](const MapTargetDetectableData& target, const std::filesystem::path& folder,
         std::string& failure) { return saveMapTargetFiles(folder, target, &failure); });
}

}  // namespace ZEBSDK
