#include "ZEBSDK/ObjectTracker/Tracker/QRCode/QRCodeTrackerImpl.h"

#include "targets/Target.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {

void QRCodeTrackerImpl::initialize(double scaleFactor) { mScaleFactor = scaleFactor; }

bool QRCodeTrackerImpl::addTarget(const std::shared_ptr<QRCodeTargetTrackableData>& target) {
  if (!target) return false;
  QRCodeTrackedTarget entry;
  entry.name = target->name;
  entry.physicalWidth = target->physicalSize.x();
  mTargets.push_back(std::move(entry));
  return true;
}

QRCodeTrackedTarget* QRCodeTrackerImpl::find(const std::string& name) {
  for (QRCodeTrackedTarget& entry : mTargets)
    if (entry.name == name) return &entry;
  return nullptr;
}

void QRCodeTrackerImpl::setTargetPose(const std::string& name, const TaggedId& frameId,
                                      const ZEBVision::SE3<double>& pose) {
  if (QRCodeTrackedTarget* entry = find(name)) {
    entry->seedFrameId = frameId;
    entry->seedPose = pose;
  }
}

void QRCodeTrackerImpl::track(const std::shared_ptr<ZEBVision::GrayImagePyramid>& /*pyramid*/,
                              const TaggedId& /*frameId*/,
                              const std::map<std::string, bool>& names) {
  for (const auto& [name, fresh] : names)
    if (QRCodeTrackedTarget* entry = find(name)) entry->status = 0;
}

}  // namespace ZEBSDK
