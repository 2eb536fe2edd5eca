#pragma once
// Synthetic 3D-2D correspondences for the pose tests (test-only header).

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/SE3.h"

namespace ZEBVision::testscene {

struct Scene {
  SE3d pose;
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Vector2d> observations;
  std::vector<bool> outlier;
};

// Points in a box in front of a camera at `pose`, projected with Gaussian
// noise of `noise` (normalised units); the first `outliers` share of points
// (shuffled in) get observations drawn uniformly across the view.
inline Scene makeScene(std::mt19937& rng, const SE3d& pose, int count, double outlierRatio,
                       double noise) {
  Scene s;
  s.pose = pose;
  const SE3d inv = pose.inverse();
  std::uniform_real_distribution<double> xy(-1.0, 1.0), depth(3.0, 8.0), view(-0.5, 0.5);
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::vector<int> order(count);
  for (int i = 0; i < count; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  const int outliers = static_cast<int>(std::lround(outlierRatio * count));
  s.outlier.assign(count, false);
  for (int i = 0; i < outliers; ++i) s.outlier[order[i]] = true;
  for (int i = 0; i < count; ++i) {
    const double z = depth(rng);
    const Eigen::Vector3d pc(xy(rng) * 0.45 * z, xy(rng) * 0.35 * z, z);
    s.points.push_back(inv * pc);
    Eigen::Vector2d o(pc.x() / pc.z(), pc.y() / pc.z());
    if (s.outlier[i])
      o = Eigen::Vector2d(view(rng), view(rng));
    else
      o += noise * Eigen::Vector2d(gauss(rng), gauss(rng));
    s.observations.push_back(o);
  }
  return s;
}

// Points uniform in the cube [-2, 2]³ of the target frame, seen by a camera
// whose pose is `pose` (keep the cube in front of it).
inline Scene makeObjectScene(std::mt19937& rng, const SE3d& pose, int count, double outlierRatio,
                             double noise) {
  Scene s;
  s.pose = pose;
  std::uniform_real_distribution<double> cube(-2.0, 2.0), view(-0.4, 0.4);
  std::normal_distribution<double> gauss(0.0, 1.0);
  s.outlier.assign(count, false);
  std::vector<int> order(count);
  for (int i = 0; i < count; ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), rng);
  const int outliers = static_cast<int>(std::lround(outlierRatio * count));
  for (int i = 0; i < outliers; ++i) s.outlier[order[i]] = true;
  for (int i = 0; i < count; ++i) {
    const Eigen::Vector3d p(cube(rng), cube(rng), cube(rng));
    const Eigen::Vector3d pc = pose * p;
    s.points.push_back(p);
    Eigen::Vector2d o(pc.x() / pc.z(), pc.y() / pc.z());
    if (s.outlier[i])
      o = Eigen::Vector2d(view(rng), view(rng));
    else
      o += noise * Eigen::Vector2d(gauss(rng), gauss(rng));
    s.observations.push_back(o);
  }
  return s;
}

inline SE3d somePose(double a = 0.3) {
  Vector6<double> xi;
  xi << 0.2, -0.1, 0.5, a, -0.5 * a, 0.25 * a;
  return expSE3<double>(xi);
}

inline double angleBetween(const SE3d& a, const SE3d& b) {
  return logSE3(SE3d(a.rotation * b.rotation.inverse(), Eigen::Vector3d::Zero())).tail<3>().norm();
}

}  // namespace ZEBVision::testscene
