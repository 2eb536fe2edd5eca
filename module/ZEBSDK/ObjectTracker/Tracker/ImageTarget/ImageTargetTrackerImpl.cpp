#include "ZEBSDK/ObjectTracker/Tracker/ImageTarget/ImageTargetTrackerImpl.h"

#include "targets/Target.h"
#include "targets/TrackableData.h"

namespace ZEBSDK {

bool ImageTargetTrackerImpl::addTarget(const std::shared_ptr<ImageTargetTrackableData>& target) {
  if (!target) return false;
  mRuntime[target->name].name = target->name;
  return true;
}

void ImageTargetTrackerImpl::initialize(double scaleFactor) { mScaleFactor = scaleFactor; }

void ImageTargetTrackerImpl::setTargetPose(const std::string& name, const TaggedId& frameId,
                                           const ZEBVision::SE3<double>& pose) {
  const auto found = mRuntime.find(name);
  if (found == mRuntime.end()) return;
  found->second.seedFrameId = frameId;
  found->second.seedPose = pose;
}

void ImageTargetTrackerImpl::track(const std::shared_ptr<ZEBVision::GrayImagePyramid>& /*pyramid*/,
                                   const TaggedId& frameId,
                                   const std::unordered_map<std::string, bool>& names) {
  for (const auto& [name, fresh] : names) {
    const auto found = mRuntime.find(name);
    if (found == mRuntime.end()) continue;
    found->second.frameId = frameId;
    found->second.tracked = false;
  }
}

const ImageTrackerRuntime* ImageTargetTrackerImpl::findRuntime(const std::string& name) const {
  const auto found = mRuntime.find(name);
  return found == mRuntime.end() ? nullptr : &found->second;
}

}  // namespace ZEBSDK
