#include "ZEBSDK/ObjectTracker/Detector/Relocator/Relocator.h"

namespace ZEBSDK {

void Relocator::initialize(const ImageTrackableTable& targets, std::shared_ptr<CameraModel> camera,
                           double trackerScale) {
  mTargets = targets;
  mCamera = std::move(camera);
  mTrackerScale = trackerScale;
}

}  // namespace ZEBSDK
