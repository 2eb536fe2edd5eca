#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"

namespace ZEBSDK {

void Relocator::initialize(const ImageTrackableTable& targets, std::shared_ptr<CameraModel> camera,
                           double trackerScale) {
  mTargets = targets;
  mCamera = std::move(camera);
  mTrackerScale = trackerScale;
}

void Relocator::buffer(const TaggedId& frameId,
                       const std::shared_ptr<ZEBVision::GrayImagePyramid>& pyramid,
                       const std::map<std::string, TrackerResult>& results, int /*mode*/) {
  std::lock_guard<std::mutex> lock(mMutex);
  if (mMaxBufferedFrames <= 0) return;
  while (mFrames.size() >= static_cast<std::size_t>(mMaxBufferedFrames)) mFrames.pop_front();
  mFrames.push_back(RelocatorFrame{frameId, pyramid, results});
  mLastFrameValue = frameId.value;
}

RelocatedResults Relocator::restorePosition(const CameraNodeData& /*frame*/,
                                            const std::unordered_set<std::string>& /*names*/) {
  std::lock_guard<std::mutex> lock(mMutex);
  return {};
}

void Relocator::addGoodDetection() {
  std::lock_guard<std::mutex> lock(mMutex);
  ++mGoodDetections;
}

std::uint64_t Relocator::goodDetections() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mGoodDetections;
}

std::size_t Relocator::bufferedFrameCount() const {
  std::lock_guard<std::mutex> lock(mMutex);
  return mFrames.size();
}

}  // namespace ZEBSDK
