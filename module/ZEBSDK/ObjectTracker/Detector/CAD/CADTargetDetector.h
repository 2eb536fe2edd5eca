#pragma once
// CAD target detector by template matching. The detector node owns one,
// built from the frame state's camera model, and registers the CAD targets.
//
// This build holds the registration only: detect() reports an empty
// hypothesis list under ":" + name for every requested registered target.
// Not thread-safe; the node's detection thread uses it.

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Geometry/SE3.h"

class FrameworkConfiguration;

namespace ZEBVision {

// One detection of a CAD model: a pose, a correction applied after it
// (identity until refined), a score and the image box (x, y, width, height).
struct DetectionHypothesis {
  SE3<float> pose;
  SE3<float> correction;
  float score = 0.0f;
  std::array<std::int32_t, 4> box{};
};

}  // namespace ZEBVision

namespace ZEBSDK {

class CADTargetDetectableData;

using DetectionHypothesisTable =
    std::unordered_map<std::string, std::vector<ZEBVision::DetectionHypothesis>>;

class CADTargetDetector {
 public:
  explicit CADTargetDetector(const CameraModel& camera);
  virtual ~CADTargetDetector() = default;

  // Reads "Detector.CADTarget.DetectOnlyCenter".
  virtual void initialize(FrameworkConfiguration* configuration);
  // False for a missing target or one added already.
  virtual bool addTarget(const std::shared_ptr<const CADTargetDetectableData>& target,
                         const std::string& name);
  // Hypotheses per key ":" + target name, for the requested known targets.
  virtual DetectionHypothesisTable detect(const ZEBVision::GrayImage& image,
                                          const TaggedId& frameId,
                                          const std::set<std::string>& names);

  bool detectsOnlyCenter() const { return mDetectOnlyCenter; }

 protected:
  std::int32_t mWidth = 0;
  std::int32_t mHeight = 0;
  bool mDetectOnlyCenter = false;
  std::unordered_set<std::string> mModels;
};

}  // namespace ZEBSDK
