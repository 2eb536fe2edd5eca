#pragma once
// The state that the object-tracking pipeline's nodes share: the last input
// frames, each node's output per frame id, the newest frame id, and the target
// registry and camera model.
//
// Each frame-keyed table has its own mutex and holds at most 5 records
// (FrameTable: the smallest frame value goes first). Nobody holds two
// of these mutexes at once. currentFrameId is only
// ever loaded or stored whole; the caller's thread is its only writer.
// The target manager and camera are set during set-up and only read later.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "ZEBSDK/Records/FrameTable.h"
#include "ZEBSDK/Records/NodeData.h"
#include "ZEBSDK/Records/TaggedId.h"

namespace ZEBSDK {

class TargetManager;

struct TargetFrameState {
  std::string name;
  FrameTable<FrameData> frames{framesMutex};
  std::mutex framesMutex;
  FrameTable<CameraNodeData> cameraData{cameraDataMutex};
  std::mutex cameraDataMutex;
  FrameTable<DetectorNodeData> detectorData{detectorDataMutex};
  std::mutex detectorDataMutex;
  FrameTable<TrackerNodeData> trackerData{trackerDataMutex};
  std::mutex trackerDataMutex;
  // {-1, 255} so that the first pushed frame gets value 0.
  std::atomic<TaggedId> currentFrameId{TaggedId{-1, TaggedId::kFrameTag}};
  TaggedId secondFrameId = TaggedId::none();
  std::shared_ptr<TargetManager> targetManager;
  std::shared_ptr<CameraModel> camera;
  ZEBVision::RGBImage displayImage;
};

// Stores the tracker record of frame `id`. Two nodes write these records (the
// tracker node, and the SLAM node for the maps): whichever comes second adds
// its results to the stored record, so neither is lost. A result whose name
// is in the stored record already stays as stored; a stored record without
// id (a SLAM record with no map) takes the second one's id and name.
void storeTrackerRecord(TargetFrameState& state, const TaggedId& id, TrackerNodeData record);

}  // namespace ZEBSDK
