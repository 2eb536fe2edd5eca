/*
 * Checks the map's insertions, id counters, link tables, lookups and copying without real images:
 * keyframes get a null or default-constructed pyramid. Each test builds its own map, so the first
 * ids are predictable. Some cases write the public counters or records directly to reach states
 * that plain insertions would not give, such as a reissued id or an inverse that no longer fits
 * its pose.
 */
#include "ZEBSDK/Records/SLAMMap.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ZEBSDK::SLAM {
namespace {

// The four coefficients have squared norm 0.81 + 0.01 + 0.04 + 0.09 = 0.95, so they are normalized
// to make a valid rotation. Rotation and translation both differ from the identity, so a missing
// inverse shows up.
ZEBVision::SE3<double> somePose() {
  ZEBVision::SE3<double> pose;
  pose.rotation = Eigen::Quaterniond(0.9, 0.1, -0.2, 0.3).normalized();
  pose.translation = Eigen::Vector3d(1.0, 2.0, 3.0);
  return pose;
}

TEST(SLAMMap, NewMapDefaultsAndIndependentCounters) {
  Map map;
  EXPECT_TRUE(map.mActive);
  EXPECT_EQ(map.mMapVersion.load(), 0);
  const TaggedId one{1, 0};
  EXPECT_EQ(map.insertKeyframe(somePose(), nullptr), one);
  EXPECT_EQ(map.insertMapPoint(Eigen::Vector3d(0, 0, 1), true), one);
  EXPECT_EQ(map.insertObservation(one, one, {1, 2}, {0.1, 0.2}), one);
  // Drawing an id advances the counter without storing a keyframe: it goes from 1 to 2 while the
  // map still holds one.
  EXPECT_EQ(map.nextKeyframeId(), (TaggedId{2, 0}));
  EXPECT_EQ(map.mLastKeyframeId, (TaggedId{2, 0}));
  // The point counter has not moved with the keyframe counter.
  EXPECT_EQ(map.mLastMapPointId, one);
  EXPECT_EQ(map.mMapVersion.load(), 0);  // insertions leave the version alone

  // A map read from a file continues from its stored counters and their tag.
  Map loaded;
  loaded.mLastObservationId = TaggedId{41, 3};
  EXPECT_EQ(loaded.nextObservationId(), (TaggedId{42, 3}));
}

TEST(SLAMMap, InsertedRecords) {
  Map map;
  const TaggedId kf = map.insertKeyframe(somePose(), nullptr);
  const Keyframe& keyframe = *map.findKeyframe(kf);
  EXPECT_EQ(keyframe.mId, kf);
  // Pose and inverse should cancel; the tolerance allows for the tiny remainder that rounding can
  // leave.
  EXPECT_NEAR((keyframe.mInversePose * keyframe.mPose).translation.norm(), 0.0, 1e-12);
  EXPECT_TRUE(keyframe.mKeypoints.empty());

  const TaggedId mp = map.insertMapPoint(Eigen::Vector3d(0.5, 0.25, 2.0), true);
  const MapPoint& point = *map.findMapPoint(mp);
  EXPECT_EQ(point.mFixed, 1);
  EXPECT_EQ(point.mExtraFlag, 0);
  EXPECT_EQ(point.mPosition, Eigen::Vector3d(0.5, 0.25, 2.0));
  EXPECT_TRUE(point.mReferenceKeyframeId.isNone());
  EXPECT_TRUE(point.mReferenceObservationId.isNone());

  const TaggedId ob = map.insertObservation(kf, mp, {10, 20}, {0.1, 0.2});
  const Observation& observation = *map.findObservation(ob);
  EXPECT_EQ(observation.mKeyframeId, kf);
  EXPECT_EQ(observation.mMapPointId, mp);
  EXPECT_EQ(observation.mPixel, Eigen::Vector2d(10, 20));
  EXPECT_EQ(observation.mNormalized, Eigen::Vector2d(0.1, 0.2));
  EXPECT_EQ(observation.mExtraByte, 0);
  EXPECT_TRUE(observation.mDescriptors.empty());
}

TEST(SLAMMap, DuplicateIdsKeepTheStoredRecord) {
  Map map;
  map.insertMapPoint(Eigen::Vector3d(1, 1, 1), false);
  map.insertKeyframe(somePose(), nullptr);
  // Winding the counters back makes the next insertions issue {1, 0} again, an id that is already
  // taken.
  map.mLastMapPointId = TaggedId{0, 0};
  map.mLastKeyframeId = TaggedId{0, 0};
  EXPECT_EQ(map.insertMapPoint(Eigen::Vector3d(9, 9, 9), true), (TaggedId{1, 0}));
  EXPECT_EQ(map.insertKeyframe(ZEBVision::SE3<double>(), nullptr), (TaggedId{1, 0}));
  // The table still has (1, 1, 1), not the (9, 9, 9) of the second call, although that call
  // returned the same id.
  EXPECT_EQ(map.mMapPoints.at(TaggedId{1, 0}).mPosition, Eigen::Vector3d(1, 1, 1));
  EXPECT_EQ(map.mKeyframes.at(TaggedId{1, 0}).mPose.translation, somePose().translation);

  // A duplicate observation id still updates the link tables.
  const TaggedId kf{1, 0}, mp{1, 0}, other{7, 0};
  map.insertObservation(kf, mp, {1, 1}, {0, 0});
  map.mLastObservationId = TaggedId{0, 0};
  // Id {1, 0} is issued a second time, now for a point that was never inserted. The stored
  // observation still names `mp`, while the links lead from `other` to it as well.
  map.insertObservation(kf, other, {5, 5}, {0, 0});
  EXPECT_EQ(map.mObservations.size(), 1u);
  EXPECT_EQ(map.mObservations.at(TaggedId{1, 0}).mMapPointId, mp);
  EXPECT_EQ(map.mapPointsOfKeyframe(kf), (IdSet{mp, other}));
  EXPECT_EQ(map.observationsOfMapPoint(other).at(kf), (TaggedId{1, 0}));
}

TEST(SLAMMap, SecondObservationOfAPointInAKeyframe) {
  Map map;
  const TaggedId kf = map.insertKeyframe(somePose(), nullptr);
  const TaggedId mp = map.insertMapPoint(Eigen::Vector3d(0, 0, 1), false);
  const TaggedId first = map.insertObservation(kf, mp, {1, 1}, {0, 0});
  const TaggedId second = map.insertObservation(kf, mp, {2, 2}, {0, 0});
  // Both observations count for the keyframe, but the point's table has one slot per keyframe and
  // keeps the first; the set of points holds `mp` once.
  EXPECT_EQ(map.observationsOfKeyframe(kf), (IdSet{first, second}));
  EXPECT_EQ(map.observationsOfMapPoint(mp), (IdToId{{kf, first}}));
  EXPECT_EQ(map.mapPointsOfKeyframe(kf), (IdSet{mp}));
  EXPECT_EQ(map.mObservations.size(), 2u);
}

TEST(SLAMMap, LookupsOfAbsentKeysCreateNothing) {
  Map map;
  const TaggedId absent{5, 0};
  EXPECT_TRUE(map.observationsOfKeyframe(absent).empty());
  EXPECT_TRUE(map.observationsOfMapPoint(absent).empty());
  EXPECT_TRUE(map.mapPointsOfKeyframe(absent).empty());
  EXPECT_EQ(map.findKeyframe(absent), nullptr);
  EXPECT_EQ(map.findMapPoint(absent), nullptr);
  EXPECT_EQ(map.findObservation(absent), nullptr);
  // The lookups above would have left entries here had they used operator[], which inserts on a
  // miss.
  EXPECT_TRUE(map.mKeyframeObservations.empty());
  EXPECT_TRUE(map.mMapPointObservations.empty());
  EXPECT_TRUE(map.mKeyframeMapPoints.empty());
  EXPECT_TRUE(map.mKeyframes.empty());

  // keyframe() is the one lookup that stores a default record.
  Keyframe& created = map.keyframe(absent);
  // The record does not learn its key: stored under {5, 0}, it keeps the none id until a caller
  // sets it.
  EXPECT_TRUE(created.mId.isNone());
  EXPECT_EQ(created.mPose.translation, Eigen::Vector3d::Zero());
  EXPECT_EQ(created.mInversePose.rotation.w(), 1.0);
  EXPECT_EQ(created.mImagePyramid, nullptr);
  EXPECT_EQ(map.mKeyframes.size(), 1u);
}

// An all-zero quaternion has no inverse, and dividing by its squared norm would give NaN. The
// expected result is a zero rotation and a finite translation.
TEST(SLAMMap, ZeroQuaternionGivesZeroInverseRotation) {
  Map map;
  ZEBVision::SE3<double> pose;
  pose.rotation = Eigen::Quaterniond(0, 0, 0, 0);
  pose.translation = Eigen::Vector3d(1, 2, 3);
  const Keyframe& keyframe = map.mKeyframes.at(map.insertKeyframe(pose, nullptr));
  EXPECT_EQ(keyframe.mInversePose.rotation.coeffs(), Eigen::Vector4d::Zero());
  EXPECT_TRUE(keyframe.mInversePose.translation.allFinite());
}

TEST(SLAMMap, CopySharesPyramidsButNotKeypoints) {
  Map source;
  source.mName = "room";
  source.mActive = false;
  auto pyramid = std::make_shared<ZEBVision::GrayImagePyramid>();
  const TaggedId kf = source.insertKeyframe(somePose(), pyramid);
  source.keyframe(kf).mKeypoints.resize(2);
  // resize value-initializes the new descriptor, so its bytes are zero; the check of the source's
  // byte at the end relies on that.
  source.keyframe(kf).mKeypoints[1].mDescriptors.resize(1);
  // A stale inverse in the source is not carried over.
  source.keyframe(kf).mInversePose = ZEBVision::SE3<double>();
  const TaggedId mp = source.insertMapPoint(Eigen::Vector3d(0.5, 0.25, 2.0), true);
  const TaggedId ob = source.insertObservation(kf, mp, {1, 2}, {0.1, 0.2});
  source.mObservations.at(ob).mDescriptors.resize(1);
  source.mMapVersion.store(7);

  Map copy;
  copy = source;
  EXPECT_EQ(copy.mName, "room");
  EXPECT_FALSE(copy.mActive);
  EXPECT_EQ(copy.mMapVersion.load(), 7);
  EXPECT_EQ(copy.mLastKeyframeId, kf);
  EXPECT_EQ(copy.mLastObservationId, ob);
  const Keyframe& copied = copy.mKeyframes.at(kf);
  // Equal raw pointers show that both maps refer to one pyramid.
  EXPECT_EQ(copied.mImagePyramid.get(), pyramid.get());
  // The source's inverse was reset to the identity; carried over, it would give the norm of (1, 2,
  // 3), about 3.74, instead of 0.
  EXPECT_NEAR((copied.mInversePose * copied.mPose).translation.norm(), 0.0, 1e-12);
  ASSERT_EQ(copied.mKeypoints.size(), 2u);
  EXPECT_EQ(copy.observationsOfMapPoint(mp), source.observationsOfMapPoint(mp));
  EXPECT_EQ(copy.mObservations.at(ob).mDescriptors.size(), 1u);

  // Writes to the copy must not reach the source: its descriptor byte stays 0 and its point keeps
  // x = 0.5.
  copy.keyframe(kf).mKeypoints[1].mDescriptors[0].fill(9);
  copy.mMapPoints.at(mp).mPosition.x() = 4.0;
  EXPECT_EQ(source.keyframe(kf).mKeypoints[1].mDescriptors[0][0], 0);
  EXPECT_EQ(source.mMapPoints.at(mp).mPosition.x(), 0.5);

  // The alias makes source and destination one object; an assignment that cleared its keyframes
  // first would end up with none.
  Map& same = copy;
  copy = same;
  EXPECT_EQ(copy.mKeyframes.size(), 1u);
}

}  // namespace
}  // namespace ZEBSDK::SLAM
