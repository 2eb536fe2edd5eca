#include "ZEBSDK/Records/SLAMMap.h"

#include <gtest/gtest.h>

namespace ZEBSDK::SLAM {
namespace {

TEST(SLAMMap, AssignmentIsADeepCopyWithVersion) {
  Map source;
  source.mName = "room";
  ZEBVision::SE3<double> pose;
  pose.translation = Eigen::Vector3d(1.0, 2.0, 3.0);
  source.mKeyframes.emplace(TaggedId{1, 0}, Keyframe(TaggedId{1, 0}, pose, nullptr));
  MapPoint point;
  point.mId = TaggedId{4, 0};
  point.mPosition = Eigen::Vector3d(0.5, 0.25, 2.0);
  source.mMapPoints.emplace(point.mId, point);
  source.mKeyframeMapPoints[TaggedId{1, 0}].insert(point.mId);
  source.mLastKeyframeId = TaggedId{1, 0};
  source.mMapVersion.store(7);

  Map copy;
  copy = source;
  source.mMapPoints.clear();
  source.mMapVersion.store(8);

  EXPECT_EQ(copy.mName, "room");
  EXPECT_EQ(copy.mMapVersion.load(), 7);
  ASSERT_EQ(copy.mMapPoints.size(), 1u);
  EXPECT_EQ(copy.mMapPoints.at(TaggedId{4, 0}).mPosition.z(), 2.0);
  EXPECT_EQ(copy.mLastKeyframeId, (TaggedId{1, 0}));
  const Keyframe& kf = copy.mKeyframes.at(TaggedId{1, 0});
  EXPECT_NEAR((kf.mInversePose * kf.mPose).translation.norm(), 0.0, 1e-12);
  EXPECT_EQ(copy.mKeyframeMapPoints.at(TaggedId{1, 0}).count(TaggedId{4, 0}), 1u);
}

TEST(SLAMMap, DefaultsAndSelfAssignment) {
  Map map;
  EXPECT_EQ(map.mFlag, 1);
  EXPECT_EQ(map.mLastMapPointId, (TaggedId{0, 0}));
  map.mName = "x";
  Map& same = map;
  map = same;
  EXPECT_EQ(map.mName, "x");
}

}  // namespace
}  // namespace ZEBSDK::SLAM
