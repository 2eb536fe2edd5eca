#pragma once
// Edge-based tracker of CAD targets. The tracker node owns one, bound to the
// camera model, initialises it and adds every CAD target's trackable data.
//
// This build keeps the per-target state only: setTargetPose() stores the
// seeds of a target, track() records the frame id of every named target and
// reports it not tracked. Caller's thread only.

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK {

struct CADTargetTrackableData;

struct CADTrackerState {
  TaggedId frameId = TaggedId::none();
  bool tracked = false;
  ZEBVision::SE3<float> pose;
  TaggedId seedFrameId = TaggedId::none();
  std::vector<CADCandidate> seeds;
};

class CADTrackerImpl {
 public:
  explicit CADTrackerImpl(std::shared_ptr<CameraModel> camera) : mCamera(std::move(camera)) {}
  virtual ~CADTrackerImpl() = default;

  virtual void initialize() {}
  virtual bool addTarget(const std::shared_ptr<const CADTargetTrackableData>& target);
  // Initial states for the next track(); the list may be empty.
  virtual void setTargetPose(const std::string& name, const TaggedId& frameId,
                             const std::vector<CADCandidate>& candidates);
  virtual void track(const ZEBVision::GrayImage& image, const TaggedId& frameId,
                     const std::unordered_map<std::string, bool>& names);

  const CADTrackerState* findState(const std::string& name) const;

 protected:
  std::shared_ptr<CameraModel> mCamera;
  std::unordered_map<std::string, CADTrackerState> mStates;
};

}  // namespace ZEBSDK
