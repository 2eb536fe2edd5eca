#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/DetectorBinaryImpl.h"

#include <vector>

#include "targets/Target.h"

namespace ZEBSDK {

bool DetectorBinaryImpl::addTarget(const std::shared_ptr<ImageTargetDetectableData>& target,
                                   bool train) {
  if (!target) return false;
  std::vector<ZEBVision::BinaryDescriptor> descriptors;
  descriptors.reserve(target->mKeypoints.size());
  for (const ImageTargetKeypoint& keypoint : target->mKeypoints)
    descriptors.push_back(keypoint.mDescriptor);
  const int trainId = mNextTrainId++;
  // A target without keypoints adds nothing and cannot be found.
  if (!descriptors.empty() && !mIndex.addDescriptors(descriptors, trainId)) return false;
  return !train || trainIndex(1);
}

bool DetectorBinaryImpl::trainIndex(int splitMode) {
  return splitMode >= 0 && mIndex.train(static_cast<unsigned>(splitMode));
}

void DetectorBinaryImpl::detect(const std::unordered_set<std::string>& /*names*/,
                                const std::shared_ptr<ZEBVision::GrayImagePyramid>& /*pyramid*/,
                                const TrackerNodeData& /*tracked*/) {
  mResults.clear();
}

}  // namespace ZEBSDK
