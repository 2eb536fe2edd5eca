#pragma once
// A synthetic bundle-adjustment problem for the map optimiser's tests and
// benchmark: keyframes on an arc 2 m from a cloud of points (a 1 x 1 x 0.5 m
// box around the origin), each keyframe looking at the origin and seeing
// every point, with Gaussian pixel noise on the measurements (fx = fy = 600,
// 640 x 480, no distortion). Keyframes and points are inserted in order, so
// keyframe i has id i + 1 and point j id j + 1; the newest keyframe is last.
//
// Perturbed: the `perturbedKeyframes` newest poses (rotation about 1 degree,
// translation about 2 cm) and every point that is not fixed (about 1 cm per
// axis); the older poses and the fixed points (every `fixedEvery`-th) stay
// at the truth. Deterministic for a seed.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBVision/Geometry/SE3.h"

namespace zebtest {

struct BundleAdjustmentTruth {
  ZEBSDK::CameraModel camera{640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0};
  std::vector<ZEBVision::SE3d> poses;  // by keyframe, oldest first
  std::vector<Eigen::Vector3d> points;
};

struct BundleAdjustmentSettings {
  int keyframes = 10;
  int points = 500;
  double noisePixels = 0.5;
  int perturbedKeyframes = 4;
  int fixedEvery = 10;  // 0: no fixed point
  unsigned seed = 1;
};

// Fills the empty `map`; returns the truth it was made from.
inline BundleAdjustmentTruth fillBundleAdjustmentProblem(ZEBSDK::SLAM::Map& map,
                                                         const BundleAdjustmentSettings& s = {}) {
  BundleAdjustmentTruth truth;
  std::mt19937 engine(s.seed);
  std::uniform_real_distribution<double> unit(-0.5, 0.5);
  std::normal_distribution<double> gauss(0.0, 1.0);

  for (int i = 0; i < s.keyframes; ++i) {
    const double angle =
        (-30.0 + 60.0 * i / std::max(1, s.keyframes - 1)) * std::numbers::pi / 180.0;
    const Eigen::Vector3d eye(2.0 * std::sin(angle), 0.2 * std::cos(3.0 * angle),
                              -2.0 * std::cos(angle));
    const Eigen::Vector3d z = (-eye).normalized();
    const Eigen::Vector3d x = Eigen::Vector3d::UnitY().cross(z).normalized();
    Eigen::Matrix3d R;  // rows: camera axes in map coordinates
    R.row(0) = x.transpose();
    R.row(1) = z.cross(x).transpose();
    R.row(2) = z.transpose();
    truth.poses.emplace_back(R, -R * eye);
  }
  for (int j = 0; j < s.points; ++j)
    truth.points.emplace_back(unit(engine), unit(engine), 0.5 * unit(engine));

  for (int j = 0; j < s.points; ++j) {
    const bool fixed = s.fixedEvery > 0 && j % s.fixedEvery == 0;
    Eigen::Vector3d position = truth.points[j];
    if (!fixed) position += 0.01 * Eigen::Vector3d(gauss(engine), gauss(engine), gauss(engine));
    map.insertMapPoint(position, fixed);
  }
  for (int i = 0; i < s.keyframes; ++i) {
    ZEBVision::SE3d pose = truth.poses[i];
    if (i >= s.keyframes - s.perturbedKeyframes) {
      const Eigen::Vector3d axis =
          Eigen::Vector3d(gauss(engine), gauss(engine), gauss(engine)).normalized();
      pose.rotation =
          Eigen::Quaterniond(Eigen::AngleAxisd(std::numbers::pi / 180.0, axis)) * pose.rotation;
      pose.translation += 0.012 * Eigen::Vector3d(gauss(engine), gauss(engine), gauss(engine));
    }
    const ZEBSDK::TaggedId keyframeId = map.insertKeyframe(pose, nullptr);
    for (int j = 0; j < s.points; ++j) {
      const Eigen::Vector3d c = truth.poses[i] * truth.points[j];
      const Eigen::Vector2d noise(gauss(engine), gauss(engine));
      const Eigen::Vector2d normalized =
          Eigen::Vector2d(c.x() / c.z(), c.y() / c.z()) +
          s.noisePixels * noise.cwiseProduct(truth.camera.inverseFocal);
      const Eigen::Vector2d pixel =
          normalized.cwiseProduct(truth.camera.focal) + truth.camera.principalPoint;
      map.insertObservation(keyframeId, ZEBSDK::TaggedId{j + 1, 0}, pixel, normalized);
    }
  }
  return truth;
}

// Root mean square of the pixel residuals (per coordinate, fx and fy) of
// every observation of `map`.
inline double reprojectionRms(const ZEBSDK::SLAM::Map& map, const ZEBSDK::CameraModel& camera) {
  double sum = 0.0;
  std::size_t count = 0;
  for (const auto& [id, observation] : map.mObservations) {
    const auto* keyframe = map.findKeyframe(observation.mKeyframeId);
    const auto* point = map.findMapPoint(observation.mMapPointId);
    if (!keyframe || !point) continue;
    const Eigen::Vector3d c = keyframe->mPose * point->mPosition;
    const Eigen::Vector2d r =
        (Eigen::Vector2d(c.x() / c.z(), c.y() / c.z()) - observation.mNormalized)
            .cwiseProduct(camera.focal);
    sum += r.squaredNorm();
    count += 2;
  }
  return count ? std::sqrt(sum / double(count)) : 0.0;
}

}  // namespace zebtest
