#pragma once
// Connects the object-tracking pipeline to the process-wide SLAM framework,
// on the walk thread, in one of two modes fixed by initializeSLAMNode():
//   creator mode (false): waits until the one image target is tracked,
//     builds a map named "Config.MapTargetRecorder.TargetName" from its
//     keypoints at the tracked pose (at most 500, evenly strided) and then
//     feeds every frame to the SLAM framework; more than one image target
//     fails the set-up;
//   tracker mode (true): copies every loaded map target's map into the SLAM
//     framework (keyframe ids of each map raised past the ones before it,
//     new keyframes off) and feeds every frame.
// Both read "Config.ExtendedTrackerConfigFile" into the SLAM options first (a
// file that cannot be used leaves them as they are). mMapReady turns true
// once the maps are in the SLAM framework; the framework then switches the
// detector and tracker nodes off. Per frame the node stores a tracker record
// with one result (kind 4) per map the map-point tracker reports (tracked
// only when followed and tracked in this frame), joined with the tracker
// node's record of the frame (storeTrackerRecord). A frame without camera record is
// skipped. The set-up fails with a message (lastMessage()) when the camera
// pyramid has fewer than 4 levels or (tracker mode) a map target's keyframe
// pyramids are not 4 levels at 0.5. No two locks are held at once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ZEBSDK/Graph/ProcessNode.h"
#include "ZEBSDK/Records/TargetFrameState.h"
#include "ZEBSDK/SLAM/SLAMNodeParameters.h"

class FrameworkConfiguration;

namespace ZEBSDK {

class ImageTargetDetectableData;
namespace SLAM {
class Map;
struct KnownPoint;
}  // namespace SLAM

class SLAMNode : public ProcessNode<TargetFrameState> {
 public:
  SLAMNode(const std::string& name, bool runOnBackground, FrameworkConfiguration* configuration);
  ~SLAMNode() override;

  bool checkPrecondition() override { return true; }
  void process() override;

  virtual bool initializeSLAMNode(bool followMapTarget);
  bool createMapFromTarget(const CameraNodeData& camera);
  static void offsetKeyframeIds(const std::shared_ptr<SLAM::Map>& map, std::uint64_t offset);
  // The known points a map starts from: every (n / 500)-th keypoint (every
  // one up to 500 keypoints) from the first, at most 500, at z = 0.
  static std::vector<SLAM::KnownPoint> knownPointsOf(const ImageTargetDetectableData& target);

  // At most this many known points seed a map.
  static constexpr std::size_t kMaxKnownPoints = 500;

  const SLAMNodeParameters& parameters() const { return mOptions; }
  const std::string& activeMapName() const { return mMapTargetName; }
  const std::string& imageTargetName() const { return mImageTargetName; }
  bool isMapReady() const { return mMapReady; }
  // Why the last set-up failed.
  const std::string& lastMessage() const { return mLastMessage; }

 protected:
  void loadMapTargets();
  // False (with a message) when a map target's keyframe pyramids are not
  // the SLAM tracker's shape.
  bool mapTargetsFitSLAM();

  std::string mImageTargetName;
  std::string mMapTargetName;
  bool mMapReady = false;
  std::string mLastMessage;
  FrameworkConfiguration* mConfiguration = nullptr;
  SLAMNodeParameters mOptions;
};

}  // namespace ZEBSDK
