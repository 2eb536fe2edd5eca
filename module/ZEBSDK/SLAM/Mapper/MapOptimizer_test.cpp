/*
 * Builds small synthetic maps and checks two things: which keyframes and points the bundle
 * adjustment window picks, and what a full optimization changes in the map. buildMap turns a
 * MapSpec into keyframes, points and noise-free observations. The window table then runs
 * copyWindow and buildBundleAdjustment on that map and compares window, expected lists and Ceres
 * problem. The later tests call optimizeMap on a map and compare it with a copy taken beforehand,
 * bit for bit where nothing may move.
 */
#include "ZEBSDK/SLAM/Mapper/MapOptimizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/BundleAdjustmentProblem.h"

namespace ZEBSDK::SLAM {
namespace {

using ZEBVision::SE3d;

// The focal length 600 and the centre (320, 240) are repeated by hand in buildMap, which applies
// no distortion. Change both places together, or the synthetic observations no longer fit this
// camera.
std::shared_ptr<const CameraModel> optimizerCamera() {
  return std::make_shared<const CameraModel>(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
}

// Used for map point ids as well as keyframe ids, since both are TaggedId with a second member of
// 0 in these maps.
TaggedId kf(int id) { return TaggedId{id, 0}; }

// Keyframes (given by id, gaps allowed) beside each other on the x axis,
// looking along +z at points on the plane z = 2; points listed in `behind`
// sit at z = -2 instead. Point n has id n.
struct MapSpec {
  std::vector<std::pair<int, std::vector<int>>> keyframes;  // id, points seen
  std::set<int> fixed;
  std::set<int> behind;
  // Their observations stay in the map and refer to a point that can no longer be found.
  std::set<int> missing;  // point records erased after the observations
};

void buildMap(Map& map, const MapSpec& spec) {
  // Points are created for each id up to the highest one seen, so that insertion order yields
  // point n with id n. With keyframes seeing {7} and {1, 3, 4}, points 2, 5 and 6 exist too but
  // have no observation.
  int points = 0;
  for (const auto& [id, seen] : spec.keyframes)
    for (int p : seen) points = std::max(points, p);
  for (int p = 1; p <= points; ++p) {
    const double z = spec.behind.contains(p) ? -2.0 : 2.0;
    map.insertMapPoint(Eigen::Vector3d(0.05 * (p % 7) - 0.15, 0.04 * (p % 5) - 0.1, z),
                       spec.fixed.contains(p));
  }
  for (const auto& [id, seen] : spec.keyframes) {
    // Setting the last id to one below the wanted id makes the next insertion take the id from the
    // spec; this is how a list such as 1, 2, 3, 5 leaves a gap at 4.
    map.mLastKeyframeId = TaggedId{id - 1, 0};
    const SE3d pose(Eigen::Quaterniond::Identity(), Eigen::Vector3d(-0.01 * id, 0.0, 0.0));
    const TaggedId keyframeId = map.insertKeyframe(pose, nullptr);
    for (int p : seen) {
      // Worked example: point 1 lies at (-0.10, -0.06, 2) and keyframe 1 shifts it to (-0.11,
      // -0.06, 2), so n = (-0.055, -0.03) and the pixel is (287, 222). A point at z = -2 also gets
      // a finite pixel here, so its observation exists although the point is behind the camera.
      const Eigen::Vector3d c = pose * map.findMapPoint(kf(p))->mPosition;
      const Eigen::Vector2d n(c.x() / c.z(), c.y() / c.z());
      map.insertObservation(keyframeId, kf(p), 600.0 * n + Eigen::Vector2d(320, 240), n);
    }
  }
  // This must come last, because the loop above dereferences findMapPoint for each point seen.
  for (int p : spec.missing) map.mMapPoints.erase(kf(p));
}

// Sorting makes the comparison independent of the window's own order. The expected lists in the
// table must therefore be ascending, except `order`, which is compared as it stands.
std::vector<int> ids(const std::vector<TaggedId>& v) {
  std::vector<int> out;
  for (const TaggedId& id : v) out.push_back(int(id.value));
  std::sort(out.begin(), out.end());
  return out;
}

TEST(MapOptimizerWindow, Table) {
  struct Case {
    std::string name;
    MapSpec spec;
    // The newest keyframe comes first, the others by how many points they share with it. In the
    // first case keyframe 1 shares three points with keyframe 3 and keyframe 2 shares two, giving
    // 3, 1, 2.
    std::vector<int> order;          // window after sorting
    // At most the first four keyframes of the order are free in these cases; later ones that take
    // part are constant.
    std::vector<int> freeKeyframes;  // the rest of the window takes no part
    std::vector<int> constantKeyframes;
    std::vector<int> freePoints;  // points not listed take no part
    // In these cases a point is free when the newest keyframe sees it and it is not fixed. In the
    // first case, points 4 and 5 are seen only by older keyframes and point 6 is fixed, so all
    // three are constant.
    std::vector<int> constantPoints;
    // One residual per usable observation in the window: the first case has 4 + 3 + 4 = 11.
    std::size_t residuals;
  };
  const std::vector<int> ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const Case cases[] = {
      {"three keyframes: all free, fixed and unshared points constant",
       {{{1, {1, 2, 3, 4}}, {2, {1, 2, 5}}, {3, {1, 2, 3, 6}}}, {6}, {}, {}},
       {3, 1, 2},
       {1, 2, 3},
       {},
       {1, 2, 3},
       {4, 5, 6},
       11},
      {"gap: 4 is skipped, equal counts keep newer first",
       {{{1, {1, 2}}, {2, {2}}, {3, {1}}, {5, {1, 2}}}, {}, {}, {}},
       {5, 1, 3, 2},
       {1, 2, 3, 5},
       {},
       {1, 2},
       {},
       6},
      {"walk stops at the first keyframe sharing nothing",
       {{{1, {1, 2}}, {2, {1, 2}}, {3, {3}}, {4, {1, 2}}}, {}, {}, {}},
       {4, 3},
       {3, 4},
       {},
       {1, 2},
       {3},
       3},
      {"fifth and sixth constant whatever their counts",
       {{{1, {1}},
         {2, {1, 2, 3, 4, 5, 6, 7, 8}},
         {3, {1, 2, 3, 4, 5}},
         {4, {1, 2, 3, 4, 5, 6, 7, 8}},
         {5, {1, 2}},
         {6, ten}},
        {},
        {},
        {}},
       {6, 4, 2, 3, 5, 1},
       {2, 3, 4, 6},
       {1, 5},
       ten,
       {},
       34},
      {"at most ten keyframes",
       {{{1, {1}},
         {2, {1}},
         {3, {1}},
         {4, {1}},
         {5, {1}},
         {6, {1}},
         {7, {1}},
         {8, {1}},
         {9, {1}},
         {10, {1}},
         {11, {1}},
         {12, {1}}},
        {},
        {},
        {}},
       {12, 11, 10, 9, 8, 7, 6, 5, 4, 3},
       {9, 10, 11, 12},
       {3, 4, 5, 6, 7, 8},
       {1},
       {},
       10},
      {"points behind or missing give no residual",
       {{{1, {7}}, {2, {1, 3, 4}}}, {}, {3, 7}, {4}},
       {2, 1},
       {2},
       {},
       {1},
       {},
       1},
      {"one keyframe", {{{1, {1, 2}}}, {}, {}, {}}, {}, {}, {}, {}, {}, 0},
  };

  MapOptimizer optimizer(optimizerCamera(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Map map;
    buildMap(map, c.spec);
    MapOptimizer::Window window = optimizer.copyWindow(map);

    std::vector<int> order;
    std::vector<TaggedId> freeKeyframes, constantKeyframes, freePoints, constantPoints;
    for (const auto& pose : window.mPoses) {
      order.push_back(int(pose.mKeyframeId.value));
      if (pose.mInProblem)
        (pose.mConstant ? constantKeyframes : freeKeyframes).push_back(pose.mKeyframeId);
    }
    for (const auto& point : window.mPoints)
      (point.mConstant ? constantPoints : freePoints).push_back(point.mMapPointId);
    EXPECT_EQ(order, c.order);
    EXPECT_EQ(ids(freeKeyframes), c.freeKeyframes);
    EXPECT_EQ(ids(constantKeyframes), c.constantKeyframes);
    EXPECT_EQ(ids(freePoints), c.freePoints);
    EXPECT_EQ(ids(constantPoints), c.constantPoints);
    EXPECT_EQ(window.mResiduals.size(), c.residuals);

    // The problem holds exactly what the window says.
    ceres::Problem problem;
    // The problem is keyed by the addresses of the arrays inside `window`, so the checks below
    // must query this very object and not a copy, and it has to outlive the problem.
    optimizer.buildBundleAdjustment(problem, window);
    EXPECT_EQ(std::size_t(problem.NumResidualBlocks()), c.residuals);
    for (auto& pose : window.mPoses) {
      // An ASSERT, because Ceres aborts the process when asked about the constancy of a block it
      // does not hold; a mismatch must end the test before those queries.
      ASSERT_EQ(problem.HasParameterBlock(pose.mRotation.data()), pose.mInProblem);
      if (!pose.mInProblem) continue;
      EXPECT_EQ(problem.IsParameterBlockConstant(pose.mRotation.data()), pose.mConstant);
      EXPECT_EQ(problem.IsParameterBlockConstant(pose.mTranslation.data()), pose.mConstant);
      EXPECT_NE(problem.GetManifold(pose.mRotation.data()), nullptr);
    }
    // Points have no flag for taking part: each one listed in the window must be a block of the
    // problem.
    for (auto& point : window.mPoints)
      EXPECT_EQ(problem.IsParameterBlockConstant(point.mPosition.data()), point.mConstant);
  }
}

TEST(MapOptimizer, SolverOptionsAreValid) {
  std::string error;
  EXPECT_TRUE(MapOptimizer::solverOptions().IsValid(&error)) << error;
}

// Compares the raw doubles, so 0.0 and -0.0 differ and any rounding from a recomputation shows up.
// Only the coefficients are read, which keeps padding out of the comparison.
bool sameBits(const SE3d& a, const SE3d& b) {
  return std::memcmp(a.rotation.coeffs().data(), b.rotation.coeffs().data(), 4 * sizeof(double)) ==
             0 &&
         std::memcmp(a.translation.data(), b.translation.data(), 3 * sizeof(double)) == 0;
}

TEST(MapOptimizer, SyntheticProblemReachesTheNoise) {
  Map map;
  const zebtest::BundleAdjustmentTruth truth = zebtest::fillBundleAdjustmentProblem(map);
  // A deep reference state is needed here, since optimizeMap writes its results into `map` itself.
  const Map before(map);
  const double rmsBefore = zebtest::reprojectionRms(map, truth.camera);

  std::mutex mutex;
  MapOptimizer(optimizerCamera(), &mutex).optimizeMap(map);

  const double rmsAfter = zebtest::reprojectionRms(map, truth.camera);
  RecordProperty("rms_before", std::to_string(rmsBefore));
  RecordProperty("rms_after", std::to_string(rmsAfter));
  EXPECT_GT(rmsBefore, 2.0);
  EXPECT_LT(rmsAfter, 0.52);

  // Keyframes 7-10 move back to the truth; 1-6 hold every bit.
  for (int i = 0; i < 10; ++i) {
    SCOPED_TRACE(i + 1);
    const Keyframe& keyframe = map.mKeyframes.at(kf(i + 1));
    if (i < 6) {
      EXPECT_TRUE(sameBits(keyframe.mPose, before.mKeyframes.at(kf(i + 1)).mPose));
    } else {
      // The translation of the inverse pose is the camera centre, so this bounds the position
      // error in map units; the next check bounds the rotation error in radians.
      EXPECT_LT((keyframe.mInversePose.translation - truth.poses[i].inverse().translation).norm(),
                0.005);
      EXPECT_LT(keyframe.mPose.rotation.angularDistance(truth.poses[i].rotation), 0.002);
    }
  }
  int movedPoints = 0;
  for (const auto& [id, point] : map.mMapPoints) {
    const Eigen::Vector3d& old = before.mMapPoints.at(id).mPosition;
    // `old` is a reference, and sizeof on it gives the size of the whole vector, so all three
    // coordinates are compared.
    if (point.mFixed)
      EXPECT_EQ(std::memcmp(point.mPosition.data(), old.data(), sizeof(old)), 0) << id.value;
    else
      movedPoints += point.mPosition != old;
  }
  EXPECT_EQ(movedPoints, 450);
}

TEST(MapOptimizer, EveryInversePoseFollowsItsPose) {
  // Keyframes 1 and 2 lie outside the window (3 shares nothing with 4); 1
  // has a zero quaternion. The one-keyframe map has an empty problem.
  const MapSpec specs[] = {
      {{{1, {1, 2}}, {2, {1, 2}}, {3, {3}}, {4, {1, 2}}}, {}, {}, {}},
      {{{1, {1, 2}}}, {}, {}, {}},
  };
  for (const MapSpec& spec : specs) {
    Map map;
    buildMap(map, spec);
    if (map.mKeyframes.size() > 1) map.mKeyframes.at(kf(1)).mPose.rotation.coeffs().setZero();
    // Each inverse is replaced by an unrelated transform, so the check after the run passes only
    // if optimizeMap recomputed it, also for keyframes that the solver did not touch.
    for (auto& [id, keyframe] : map.mKeyframes)
      keyframe.mInversePose =
          SE3d(Eigen::Quaterniond(0.5, 0.5, 0.5, 0.5), Eigen::Vector3d(1, 2, 3));
    const Map before(map);

    MapOptimizer(optimizerCamera(), nullptr).optimizeMap(map);

    for (const auto& [id, keyframe] : map.mKeyframes) {
      SCOPED_TRACE(id.value);
      EXPECT_TRUE(sameBits(keyframe.mInversePose, keyframe.mPose.inverse()));
      // Covers both maps: keyframes 1 and 2 outside the window of the first, and the single
      // keyframe of the second. Their poses must keep every bit while their inverses are
      // refreshed.
      if (id.value <= 2) {
        EXPECT_TRUE(sameBits(keyframe.mPose, before.mKeyframes.at(id).mPose));
      }
    }
    if (map.mKeyframes.size() > 1) {
      // The inverse of a zero quaternion must come out as exactly zero, not as NaN from a division
      // by its norm.
      EXPECT_TRUE(map.mKeyframes.at(kf(1)).mInversePose.rotation.coeffs().isZero(0.0));
    }
  }
}

}  // namespace
}  // namespace ZEBSDK::SLAM
