#pragma once
// The state that the object-tracking pipeline's nodes share: the last input
// frames, each node's output per frame id, the newest frame id, and the target
// registry and camera model.
//
// Each frame-keyed map has its own mutex and holds at most kFrameCapacity
// records; storeFrameRecord applies that rule (the smallest frame value goes
// first). Nobody holds two of these mutexes at once. currentFrameId is only
// ever loaded or stored whole; the caller's thread is its only writer.
// The target manager and camera are set during set-up and only read later.

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBSDK/Records/TaggedId.h"

namespace ZEBSDK {

class TargetManager;

struct TargetFrameState {
  static constexpr std::size_t kFrameCapacity = 5;

  std::string name;
  std::map<TaggedId, FrameData> frames;
  std::mutex framesMutex;
  std::map<TaggedId, CameraNodeData> cameraData;
  std::mutex cameraDataMutex;
  std::map<TaggedId, DetectorNodeData> detectorData;
  std::mutex detectorDataMutex;
  std::map<TaggedId, TrackerNodeData> trackerData;
  std::mutex trackerDataMutex;
  // {-1, 255} so that the first pushed frame gets value 0.
  std::atomic<TaggedId> currentFrameId{TaggedId{-1, TaggedId::kFrameTag}};
  TaggedId secondFrameId = TaggedId::none();
  std::shared_ptr<TargetManager> targetManager;
  std::shared_ptr<CameraModel> camera;
  ZEBVision::RGBImage displayImage;
};

// Capacity rule of the frame-keyed maps: under `mutex`, a record whose frame
// value is present already is dropped (false) and the stored one stays;
// otherwise the oldest entry goes when the map is full and the record is
// inserted (true).
template <typename Record>
bool storeFrameRecord(std::map<TaggedId, Record>& map, std::mutex& mutex, const TaggedId& id,
                      Record record) {
  std::lock_guard<std::mutex> lock(mutex);
  if (map.find(id) != map.end()) return false;
  if (map.size() >= TargetFrameState::kFrameCapacity) map.erase(map.begin());
  map.emplace(id, std::move(record));
  return true;
}

// Copy of the record stored under exactly `id`'s value, if any.
template <typename Record>
bool copyFrameRecord(const std::map<TaggedId, Record>& map, std::mutex& mutex, const TaggedId& id,
                     Record& out) {
  std::lock_guard<std::mutex> lock(mutex);
  const auto it = map.find(id);
  if (it == map.end()) return false;
  out = it->second;
  return true;
}

// Copy of the newest record (largest frame value), if any.
template <typename Record>
bool copyNewestFrameRecord(const std::map<TaggedId, Record>& map, std::mutex& mutex, Record& out) {
  std::lock_guard<std::mutex> lock(mutex);
  if (map.empty()) return false;
  out = map.rbegin()->second;
  return true;
}

}  // namespace ZEBSDK
