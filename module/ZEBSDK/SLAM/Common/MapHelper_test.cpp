/*
 * Tests the map helpers on small maps built by hand, with cameras placed by centre and turn so
 * that distances, angles and projections follow from simple arithmetic. The cases cover strict
 * limits, limits on counts, missing records and input whose error is not a number. Ids count up
 * from 1 in order of insertion, and some expectations name them directly.
 */
#include "ZEBSDK/SLAM/Common/MapHelper.h"

#include <gtest/gtest.h>

#include <cmath>

namespace ZEBSDK::SLAM {
namespace {

// Map -> camera pose of a camera at `centre` turned by `degrees` about y
// (0: looking along +z).
ZEBVision::SE3<double> cameraAt(const Eigen::Vector3d& centre, const Eigen::Quaterniond& turn) {
  // The pose is built camera to map, where the translation is simply the centre, and then
  // inverted.
  ZEBVision::SE3<double> cameraToMap;
  cameraToMap.rotation = turn;
  cameraToMap.translation = centre;
  return cameraToMap.inverse();
}

ZEBVision::SE3<double> cameraAt(const Eigen::Vector3d& centre, double degrees = 0.0) {
  return cameraAt(centre, Eigen::Quaterniond(
                              Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitY())));
}

TEST(MapHelper, NeighbourKeyframesByDirectionAndDistance) {
  Map map;
  EXPECT_TRUE(findNeighborKeyframes(map, cameraAt({0, 0, 0}), 90, 1.0).empty());

  const TaggedId far = map.insertKeyframe(cameraAt({0.8, 0, 0}), nullptr);
  const TaggedId near = map.insertKeyframe(cameraAt({0, 0.2, 0}), nullptr);
  const TaggedId opposite = map.insertKeyframe(cameraAt({0, 0, 0.5}, 180), nullptr);
  // Looking exactly along +x (a cube rotation, exact in doubles).
  map.insertKeyframe(cameraAt({0.1, 0, 0}, Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5)), nullptr);
  map.insertKeyframe(cameraAt({0, 0, -1.0}), nullptr);     // exactly at the distance
  map.insertKeyframe(cameraAt({0, 0.3, 0}, 40), nullptr);  // beyond 30 degrees

  // Expected distances are 0.2, 0.3, 0.5 and 0.8, whatever the order of insertion. The camera
  // along +x has a dot product of exactly 0, while the cosine of 90 degrees comes out near 6e-17
  // in doubles, so it is dropped; the one at distance 1.0 fails the strict comparison.
  const std::vector<TaggedId> wide = findNeighborKeyframes(map, cameraAt({0, 0, 0}), 90, 1.0);
  EXPECT_EQ(wide, (std::vector<TaggedId>{near, TaggedId{6, 0}, opposite, far}));
  const std::vector<TaggedId> narrow = findNeighborKeyframes(map, cameraAt({0, 0, 0}), 30, 1.0);
  EXPECT_EQ(narrow, (std::vector<TaggedId>{near, opposite, far}));
}

TEST(MapHelper, NeighbourMapPointsTakeTheFirstKeyframesFirst) {
  Map map;
  const TaggedId k1 = map.insertKeyframe(cameraAt({0, 0, 0}), nullptr);
  const TaggedId k2 = map.insertKeyframe(cameraAt({0, 0, 0}), nullptr);
  std::unordered_set<TaggedId> ofK1;
  for (int i = 0; i < 3; ++i) {
    const TaggedId p = map.insertMapPoint(Eigen::Vector3d(i, 0, 2), false);
    map.insertObservation(k1, p, {0, 0}, {0, 0});
    ofK1.insert(p);
  }
  const TaggedId shared = *ofK1.begin();
  map.insertObservation(k2, shared, {0, 0}, {0, 0});
  map.insertObservation(k2, map.insertMapPoint(Eigen::Vector3d(9, 0, 2), false), {0, 0}, {0, 0});

  EXPECT_TRUE(findNeighborMapPoints(map, {k1, k2}, 0).empty());
  // The first keyframe fills the limit by itself; at 10 the second adds only its own point, 3 + 1
  // = 4.
  EXPECT_EQ(findNeighborMapPoints(map, {k1, k2}, 3), ofK1);
  EXPECT_EQ(findNeighborMapPoints(map, {k1, k2}, 10).size(), 4u);
  EXPECT_TRUE(findNeighborMapPoints(map, {}, 10).empty());
}

TEST(MapHelper, TrackDataStopsAfterTheKeyframeThatPassesTheLimit) {
  Map map;
  auto pyramid = std::make_shared<ZEBVision::GrayImagePyramid>();
  const TaggedId first = map.insertKeyframe(cameraAt({0, 0, 0}), pyramid);
  // Placed 0.1 from the query pose, so the first keyframe, at distance 0, is read before it.
  const TaggedId second = map.insertKeyframe(cameraAt({0, 0, 0.1}), nullptr);
  TaggedId sharedPoint;
  for (int i = 0; i < 600; ++i) {
    const TaggedId p = map.insertMapPoint(Eigen::Vector3d(i, 0, 2), false);
    const TaggedId o = map.insertObservation(first, p, {i, 1.5}, {0, 0});
    map.mMapPoints.at(p).mReferenceKeyframeId = first;
    map.mMapPoints.at(p).mReferenceObservationId = o;
    sharedPoint = p;
  }
  map.insertObservation(second, sharedPoint, {0, 0}, {0, 0});
  const TaggedId orphan = map.insertMapPoint(Eigen::Vector3d(0, 0, 3), false);
  map.insertObservation(second, orphan, {0, 0}, {0, 0});
  // Names a reference keyframe that is not in the map, so the copied entry must keep its default
  // values.
  map.mMapPoints.at(orphan).mReferenceKeyframeId = TaggedId{77, 0};

  std::mutex mutex;
  // 600 points exceed 500 once the first keyframe is done, so the second, and the orphan only it
  // sees, is not read.
  const TrackDataTable limited =
      extractTrackDataFromMap(map, mutex, cameraAt({0, 0, 0}), 500, 90, 5);
  EXPECT_EQ(limited.size(), 600u);
  EXPECT_EQ(limited.count(orphan), 0u);
  const TrackData& data = limited.at(sharedPoint);
  EXPECT_EQ(data.mReferencePyramid, pyramid);
  EXPECT_EQ(data.mReferencePixel, Eigen::Vector2d(599, 1.5));
  EXPECT_EQ(data.mReferencePose.translation, map.mKeyframes.at(first).mPose.translation);
  EXPECT_TRUE(mutex.try_lock());  // released on return
  mutex.unlock();

  // The table is still below 1000 after the first keyframe, so the second is read too: 600 + 2 - 1
  // = 601.
  const TrackDataTable all = extractTrackDataFromMap(map, mutex, cameraAt({0, 0, 0}), 1000, 90, 5);
  EXPECT_EQ(all.size(), 601u);             // the shared point once
  const TrackData& lost = all.at(orphan);  // reference keyframe missing: defaults
  EXPECT_EQ(lost.mReferencePyramid, nullptr);
  EXPECT_EQ(lost.mReferencePixel, Eigen::Vector2d::Zero());
  EXPECT_EQ(lost.mReferencePose.rotation.w(), 1.0);
  EXPECT_EQ(lost.mMapPoint.mPosition.z(), 3.0);
}

TEST(MapHelper, VerificationByReprojection) {
  Map map;
  EXPECT_EQ(verifyMapByReprojection(map, 1e-4), std::make_pair(false, 1e-4));
  const TaggedId k = map.insertKeyframe(cameraAt({0, 0, -1}), nullptr);
  EXPECT_EQ(verifyMapByReprojection(map, 1e-4), std::make_pair(true, 1e-4));

  // The camera stands at z = -1, so the depth is 2 and the projection is (0.2 / 2, -0.1 / 2) =
  // (0.1, -0.05), the measurement stored next.
  const TaggedId p = map.insertMapPoint(Eigen::Vector3d(0.2, -0.1, 1.0), false);
  map.insertObservation(k, p, {0, 0}, {0.1, -0.05});
  auto [ok, error] = verifyMapByReprojection(map, 1e-4);
  EXPECT_TRUE(ok);
  EXPECT_LT(error, 1e-12);

  map.insertObservation(k, p, {0, 0}, {0.1, -0.06});  // 0.01 off
  std::tie(ok, error) = verifyMapByReprojection(map, 1e-4);
  EXPECT_FALSE(ok);

  Map degenerate;  // a point in the camera centre gives NaN: not accepted
  const TaggedId kd = degenerate.insertKeyframe(cameraAt({0, 0, 0}), nullptr);
  degenerate.insertObservation(kd, degenerate.insertMapPoint(Eigen::Vector3d::Zero(), false),
                               {0, 0}, {0, 0});
  EXPECT_FALSE(verifyMapByReprojection(degenerate, 1e-4).first);
}

TEST(MapHelper, InitialisedWithTwoKeyframesAndMoreThan100Points) {
  Map map;
  map.insertKeyframe(cameraAt({0, 0, 0}), nullptr);
  map.insertKeyframe(cameraAt({0, 0, 0}), nullptr);
  // The limit is strict: 100 points are too few, the 101st completes the map, and removing one of
  // the two keyframes undoes it.
  for (int i = 0; i < 100; ++i) map.insertMapPoint(Eigen::Vector3d(i, 0, 1), false);
  EXPECT_FALSE(isMapInitialized(map));
  map.insertMapPoint(Eigen::Vector3d(0, 1, 1), false);
  EXPECT_TRUE(isMapInitialized(map));
  map.mKeyframes.erase(TaggedId{1, 0});
  EXPECT_FALSE(isMapInitialized(map));
}

TEST(MapHelper, RefineMapPointFromItsObservations) {
  const Eigen::Vector3d truth(0.1, -0.2, 2.0);
  // Off by about 0.11, so a result within 1e-8 of the truth can come only from the refinement's
  // updates.
  const Eigen::Vector3d start = truth + Eigen::Vector3d(0.03, -0.02, 0.1);
  struct Case {
    const char* name;
    int views;
    bool fixed;
    bool unknownId;
    int keyframesGone;
    int observationsGone;
    bool result;  // and the point back at the truth; unchanged when false
  };
  // Missing records are dropped after the count of links is tested. Three links with one record
  // gone still refine from two views, whereas two links are refused at once; with every keyframe
  // gone no view is left and the normal matrix has rank 0.
  const Case cases[] = {
      {"three views", 3, false, false, 0, 0, true},
      {"five views, scale from the residuals", 5, false, false, 0, 0, true},
      {"fixed", 3, true, false, 0, 0, false},
      {"two views", 2, false, false, 0, 0, false},
      {"unknown id", 3, false, true, 0, 0, false},
      {"a keyframe gone: two views left", 3, false, false, 1, 0, true},
      {"an observation gone: two views left", 3, false, false, 0, 1, true},
      {"every keyframe gone", 3, false, false, 3, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map map;
    const TaggedId point = map.insertMapPoint(start, c.fixed);
    std::vector<TaggedId> keyframes, observations;
    for (int i = 0; i < c.views; ++i) {
      const ZEBVision::SE3<double> pose =
          cameraAt(Eigen::Vector3d(0.3 * i - 0.4, 0.1 * i, -0.2 * i), 5.0 * i - 8.0);
      // The measurements are exact projections of the truth up to rounding, so the residuals
      // vanish there and the weighting in the five-view case does not shift the result.
      const Eigen::Vector3d seen = pose * truth;
      keyframes.push_back(map.insertKeyframe(pose, nullptr));
      observations.push_back(
          map.insertObservation(keyframes.back(), point, {0, 0}, seen.head<2>() / seen.z()));
    }
    // Only the records go; the links of the point still name them, which is the state under test.
    for (int i = 0; i < c.keyframesGone; ++i) map.mKeyframes.erase(keyframes[i]);
    for (int i = 0; i < c.observationsGone; ++i) map.mObservations.erase(observations[i]);

    EXPECT_EQ(refineMapPoint(map, c.unknownId ? TaggedId{99, 0} : point), c.result);
    const Eigen::Vector3d& position = map.mMapPoints.at(point).mPosition;
    if (c.result) {
      EXPECT_LT((position - truth).norm(), 1e-8) << position.transpose();
    } else {
      // Compared exactly: a refused or failed call must not write the position at all.
      EXPECT_EQ(position, start);
    }
  }
}

}  // namespace
}  // namespace ZEBSDK::SLAM
