#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/DetectorBinaryImpl.h"

#include "targets/Target.h"

namespace ZEBSDK {

bool DetectorBinaryImpl::addTarget(const std::shared_ptr<ImageTargetDetectableData>& target,
                                   bool /*train*/) {
  if (!target) return false;
  ++mNextTrainId;
  return true;
}

bool DetectorBinaryImpl::trainIndex(int /*splitMode*/) { return mNextTrainId > 0; }

void DetectorBinaryImpl::detect(const std::unordered_set<std::string>& /*names*/,
                                const std::shared_ptr<ZEBVision::GrayImagePyramid>& /*pyramid*/,
                                const TrackerNodeData& /*tracked*/) {
  mResults.clear();
}

}  // namespace ZEBSDK
