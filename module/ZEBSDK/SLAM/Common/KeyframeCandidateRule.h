#pragma once
// When a tracked frame is worth a new keyframe of a map: its camera has
// moved or turned far enough from the map's newest keyframe (the one named
// by mLastKeyframeId).
//
// exceeded(): the camera centre of `pose` (map -> camera) lies more than
// the travel threshold from the newest keyframe's centre, or its rotation
// differs from the keyframe's by more than mAngleThresholdDegrees (both
// strict). The travel threshold is mDistanceThreshold (map units), or
// mDepthShare times the newest keyframe's scene depth (medianObservedDepth)
// when that is smaller: 0.25 units is a small step for a camera several
// units from its scene, but half the view for one half a metre above a
// floor, where the map's points have left the view, and tracking with
// them, before a keyframe adds new ones. A depth of 0 (unknown) leaves
// mDistanceThreshold.
// isKeyframeCandidate(): exceeded() against the map's newest keyframe;
// nothing when that keyframe is missing. The caller holds what the map's
// writers require. Neither locks nor allocates beyond the depth search.

#include <optional>

#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBSDK::SLAM {

struct KeyframeCandidateRule {
  double mDistanceThreshold = 0.25;     // map units between camera centres
  double mAngleThresholdDegrees = 5.0;  // rotation between the views
  double mDepthShare = 0.1;             // of the newest keyframe's scene depth

  bool exceeded(const Keyframe& newest, double newestDepth,
                const ZEBVision::SE3<double>& pose) const;
};

std::optional<bool> isKeyframeCandidate(const KeyframeCandidateRule& rule, const Map& map,
                                        const ZEBVision::SE3<double>& pose);

}  // namespace ZEBSDK::SLAM
