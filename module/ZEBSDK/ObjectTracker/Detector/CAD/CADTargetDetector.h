#pragma once
// CAD target detector of the detector node: finds CAD targets in a grey
// frame with the template detector and keeps the best of every group of
// overlapping pose hypotheses.
//
// The node builds one from the frame state's camera (kept in single
// precision), calls initialize() once (a new template detector; with
// "Detector.CADTarget.DetectOnlyCenter" a filled centred ellipse of
// semi-axes width / 3, height / 3 as detection mask), addTarget() for every
// CAD target (loads its template database, never trains), and detect() per
// frame. detect() returns the verified hypotheses under the key
// model.textureFolder + ":" + model name (":" + name for every target from
// target files), in hypothesis order; overlapping hypotheses of different
// targets suppress each other too. Behind them, best score first, come the
// hypotheses of the same target that a kept one suppressed, each turned
// more than 15 degrees from those before it, up to kMaxCADCandidates per
// target: for the tracker, which verifies them against the frame.
//
// Failures: addTarget() is false for a null target, one added already
// (nothing changes), and one whose templates do not load (it stays
// registered and finds nothing). Before initialize() addTarget() and
// detect() do nothing (false, empty map). Messages are composed, not
// written: lastMessage() holds the latest.
// Not thread-safe: the node's detection thread uses it; detect() blocks
// while the matching tasks run.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Detection/Verification/DetectionVerifier.h"
#include "ZEBVision/Geometry/CameraIntrinsics.h"
#include "ZEBVision/Image/Image.h"

class FrameworkConfiguration;

namespace ZEBVision::Linemod {
class LinemodDetector;
}

namespace ZEBSDK {

class CADTargetDetectableData;

using DetectionHypothesisTable =
    std::unordered_map<std::string, std::vector<ZEBVision::DetectionHypothesis<float>>>;

class CADTargetDetector {
 public:
  explicit CADTargetDetector(const CameraModel& camera);
  // Virtual for the node tests' fakes.
  virtual ~CADTargetDetector();

  virtual void initialize(const FrameworkConfiguration& configuration);
  virtual bool addTarget(const std::shared_ptr<const CADTargetDetectableData>& target);
  // Looks for the `requested` targets (names; unknown ones are skipped).
  virtual DetectionHypothesisTable detect(const ZEBVision::GrayImage& image,
                                          const std::set<std::string>& requested);

  const ZEBVision::CameraIntrinsics& camera() const { return mCamera; }
  const std::optional<ZEBVision::GrayImage>& mask() const { return mMask; }
  const std::string& lastMessage() const { return mLastMessage; }

 private:
  ZEBVision::CameraIntrinsics mCamera;
  std::unordered_map<std::string, std::shared_ptr<const CADTargetDetectableData>> mTargets;
  std::optional<ZEBVision::GrayImage> mMask;
  std::unique_ptr<ZEBVision::Linemod::LinemodDetector> mDetector;
  std::string mLastMessage;
};

// The detection mask: 0 with a filled ellipse of 255 centred at
// (width / 2, height / 2), semi-axes (width / 3, height / 3), drawn by the
// midpoint algorithm; empty for a size without pixels.
ZEBVision::GrayImage centredEllipseMask(std::int32_t width, std::int32_t height);

}  // namespace ZEBSDK
