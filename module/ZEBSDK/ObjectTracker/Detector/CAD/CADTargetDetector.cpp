#include "ZEBSDK/ObjectTracker/Detector/CAD/CADTargetDetector.h"

#include "config/FrameworkConfiguration.h"
#include "targets/Target.h"

namespace ZEBSDK {

CADTargetDetector::CADTargetDetector(const CameraModel& camera)
    : mWidth(camera.width), mHeight(camera.height) {}

void CADTargetDetector::initialize(FrameworkConfiguration* configuration) {
  if (configuration != nullptr)
    mDetectOnlyCenter = configuration->detectorCADTargetDetectOnlyCenter.current;
}

bool CADTargetDetector::addTarget(const std::shared_ptr<const CADTargetDetectableData>& target,
                                  const std::string& name) {
  if (!target) return false;
  return mModels.insert(name).second;
}

DetectionHypothesisTable CADTargetDetector::detect(const ZEBVision::GrayImage& /*image*/,
                                                   const TaggedId& /*frameId*/,
                                                   const std::set<std::string>& names) {
  DetectionHypothesisTable table;
  for (const std::string& name : names)
    if (mModels.count(name) != 0) table[":" + name];
  return table;
}

}  // namespace ZEBSDK
