/*
 * Decides whether a camera pose has moved or turned far enough from the newest keyframe to make a
 * new one worthwhile.
 */
#include "ZEBSDK/SLAM/Common/KeyframeCandidateRule.h"

#include <algorithm>
#include <cmath>

#include "ZEBSDK/SLAM/Common/MapHelper.h"

namespace ZEBSDK::SLAM {

bool KeyframeCandidateRule::exceeded(const Keyframe& newest, double newestDepth,
                                     const ZEBVision::SE3<double>& pose) const {
  constexpr double kPi = 3.141592653589793;
  double travel = mDistanceThreshold;
  // An unusable depth leaves the fixed distance limit; a usable one can only lower it.
  if (newestDepth > 0.0 && std::isfinite(newestDepth))
    travel = std::min(travel, mDepthShare * newestDepth);
  const ZEBVision::SE3<double> inverse = pose.inverse();
  if ((inverse.translation - newest.mInversePose.translation).norm() > travel) return true;
  const Eigen::Quaterniond relative = newest.mPose.rotation * inverse.rotation;
  // Since q and -q are the same rotation, |w| keeps the angle within 0 to 180 degrees.
  const double angle =
      std::abs(2.0 * std::atan2(relative.vec().norm(), std::abs(relative.w())) * 180.0 / kPi);
  return angle > mAngleThresholdDegrees;
}

std::optional<bool> isKeyframeCandidate(const KeyframeCandidateRule& rule, const Map& map,
                                        const ZEBVision::SE3<double>& pose) {
  const Keyframe* newest = map.findKeyframe(map.mLastKeyframeId);
  // No answer, as opposed to false: a new map's last id {0, 0} has no keyframe.
  if (newest == nullptr) return std::nullopt;
  return rule.exceeded(*newest, medianObservedDepth(map, *newest), pose);
}

}  // namespace ZEBSDK::SLAM
