#include "ZEBSDK/ObjectTracker/Framework/ResultCollector.h"

#include <utility>

#include "config/FrameworkConfiguration.h"
#include "targets/TargetManager.h"
#include "targets/TargetType.h"

namespace ZEBSDK {
namespace {

template <typename Result>
void fillResult(TargetResult& entry, const std::string& name, const Result& result,
                const TaggedId& frameId) {
  entry.targetName = name;
  entry.targetType = result.targetType;
  entry.frameId = frameId;
  entry.status = result.status;
  entry.pose = result.pose;
  entry.points = result.points;
}

}  // namespace

void ResultCollector::setupSmoothers(const FrameworkConfiguration& c,
                                     const TargetManager& targets) {
  if (!c.trackerPoseSmootherEnabled.current) return;
  const SmootherParameters parameters = smootherParameters(c);

  auto table = std::make_unique<PoseSmootherTable>();
  auto add = [&](const std::string& name) {
    // An unknown method name gives no filter: those targets are not smoothed.
    auto filter = makeSmoothingMethod(c.trackerPoseSmootherMethod.current);
    if (!filter) return;
    filter->setParameters(parameters);
    (*table)[name] = std::move(filter);
  };
  for (const auto& entry : targets.imageTrackableData) add(entry.first);
  for (const auto& entry : targets.qrCodeTrackableData) add(entry.first);
  for (const auto& entry : targets.cadTrackableData) add(entry.first);
  mPoseSmoothers = std::move(table);
}

void ResultCollector::smooth(TrackerNodeData& tracked) {
  if (!mPoseSmoothers) return;
  for (auto& [name, result] : tracked.results) {
    const auto filter = mPoseSmoothers->find(name);
    if (filter == mPoseSmoothers->end() || !filter->second) continue;
    if (result.status == 0) {
      if (filter->second->resetDue()) filter->second->reset();
    } else {
      result.pose = filter->second->smooth(result.pose);
    }
  }
}

void ResultCollector::collect(TargetFrameState& state) {
  const TaggedId id = state.currentFrameId.load();
  TargetResultTable table;

  DetectorNodeData detected;
  if (state.detectorData.copy(id, detected)) {
    for (const auto& [name, result] : detected.results) {
      TargetResult& entry = table[name];
      fillResult(entry, name, result, id);
      // A CAD detection is a hypothesis no edge check has seen: where the
      // tracker runs, only its verification reports a CAD pose.
      if (result.targetType == TARGET_TYPE_CAD && mCADTracking) {
        entry.status = kStatusNotFound;
        entry.pose = {};
        entry.points.reset();
      }
    }
  }

  TrackerNodeData tracked;
  if (state.trackerData.copy(id, tracked)) {
    smooth(tracked);
    for (const auto& [name, result] : tracked.results) {
      // A found detection of this frame (image or QR code: verified by the
      // detector itself) stands unless the tracker ran on it: a tracker that
      // never saw it has nothing to say about it.
      const auto found = table.find(name);
      if (!result.attempted && result.status == kStatusNotFound && found != table.end() &&
          found->second.status == kStatusFound)
        continue;
      fillResult(table[name], name, result, id);
    }
  }

  mResultHistory.store(state.currentFrameId.load(), std::move(table));
}

TargetResultTable ResultCollector::results(const TaggedId& current) {
  TargetResultTable table;
  if (!mResultHistory.copy(current, table))
    mResultHistory.copy(TaggedId{current.value - 1, current.tag}, table);
  return table;
}

}  // namespace ZEBSDK
