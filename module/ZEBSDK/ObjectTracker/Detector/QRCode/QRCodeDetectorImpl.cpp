#include "ZEBSDK/ObjectTracker/Detector/QRCode/QRCodeDetectorImpl.h"

#include "targets/Target.h"

namespace ZEBSDK {

bool QRCodeDetectorImpl::addTarget(const std::string& name,
                                   const std::shared_ptr<QRCodeTargetDetectableData>& target) {
  if (!target) return false;
  mTargets[name] = target;
  return true;
}

void QRCodeDetectorImpl::detect(const ZEBVision::GrayImage& /*image*/,
                                const std::map<std::string, ZEBVision::SE3<double>>& /*tracked*/,
                                const std::set<std::string>& names, const TaggedId& frameId) {
  mFrameId = frameId;
  mResults.clear();
  for (const std::string& name : names) {
    if (mTargets.find(name) == mTargets.end()) continue;
    QRCodeDetection& result = mResults[name];
    result.frameId = frameId;
  }
}

}  // namespace ZEBSDK
