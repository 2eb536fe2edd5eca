#pragma once
// Camera pose from 3D-2D correspondences: minimal solver, RANSAC model and driver.
//
// Observations are normalised image coordinates (undistorted, principal point
// subtracted, divided by the focal lengths). Poses map target points into
// the camera frame.
//
// solveMinimalPose: closed-form three-point solution (Ke and Roumeliotis'
// algebraic P3P) on the first three correspondences; with exactly four, the
// candidates are ranked by the fourth point's squared reprojection error.
// Fails (false, output untouched) for fewer than three points, degenerate
// geometry (coincident or collinear points, parallel bearings) and when no
// finite candidate exists.
//
// PnPEstimator<double> is the RANSAC model; PnPRansac draws disjoint random
// samples of four, keeps the pose with the most inliers (strictly more, so
// ties keep the earlier), adapts the iteration count, and refines the best
// pose on its inliers with PoseOptimizer. Its results stay readable after a
// failed call. Every reshuffle seeds from the random device, so runs are not
// repeatable. One driver per thread; nothing is shared.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include <Eigen/Core>

#include "ZEBVision/Geometry/PoseOptimizer.h"
#include "ZEBVision/Geometry/Ransac.h"
#include "ZEBVision/Geometry/SE3.h"

namespace ZEBVision {

struct PnPCorrespondences {
  std::vector<Eigen::Vector3d> points;        // target frame
  std::vector<Eigen::Vector2d> observations;  // normalised, parallel to points
};

using PnPData = ResidualRecord<double, 2>;

template <>
struct ModelRecords<double, double, 3, 2, 2, SE3<double>> {
  using Data = PnPCorrespondences;
  using Evaluation = PnPData;
};

struct PnPSolution {
  Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();  // target to camera
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
  double error = std::numeric_limits<double>::max();  // fourth point, squared
};

// Candidate solutions (raw rotations) in root order, scored and sorted when
// exactly four correspondences are given.
bool solveP3P(const std::vector<Eigen::Vector3d>& points,
              const std::vector<Eigen::Vector2d>& observations,
              std::vector<PnPSolution>& solutions);

// All candidate poses (rotations projected onto SO(3)), best first.
bool solveMinimalPose(const std::vector<Eigen::Vector3d>& points,
                      const std::vector<Eigen::Vector2d>& observations, std::vector<SE3d>& poses);

template <typename T>
class PnPEstimator;

template <>
class PnPEstimator<double> final : public Model<double, double, 4u, 3, 2, 2, SE3<double>> {
 public:
  PnPEstimator();

  // Empty index list = all correspondences; 1 to 3 indices fail.
  bool estimate(SE3d& pose, const PnPCorrespondences& data, const Indices& indices) override;
  PnPData residuals(const PnPCorrespondences& data, const SE3d& pose,
                    const Indices& indices) override;
  // Refines on evaluation.inliers, then re-evaluates everything into `evaluation`.
  SE3d refine(PnPData& evaluation, const PnPCorrespondences& data, const SE3d& start) override;
  bool isValidSample(const PnPCorrespondences&, const Indices&) override { return true; }

  PoseOptimizer<double> optimizer;
  double inlierThreshold = 1.0;
  std::uint32_t refineMinIterations = 2;
  std::uint32_t refineMaxIterations = 20;
};

class PnPRansac {
 public:
  bool estimate(const PnPCorrespondences& data);
  bool estimate(const std::vector<Eigen::Vector3d>& points,
                const std::vector<Eigen::Vector2d>& observations);

  // After refinement the pose must keep at least 4 inliers when it had at
  // most 7, and at least half of them otherwise.
  static bool refinementKeepsEnough(std::size_t before, std::size_t after) {
    return before <= 7 ? after >= 4 : after >= before / 2;
  }

  std::vector<std::size_t> indexPool;
  std::size_t cursor = 0;

  // Results of the last estimate.
  std::uint64_t iterations = 0;
  std::uint64_t rejectedSamples = 0;  // always 0: every PnP sample is accepted
  std::uint64_t failures = 0;
  SE3d bestPose;
  PnPData bestEvaluation;

  // Settings.
  double inlierThreshold = 1.0;
  std::uint32_t refineMinIterations = 2;
  std::uint32_t refineMaxIterations = 5;
  double confidence = 0.99;
  double outlierRatio = 0.5;
  std::uint64_t minIterations = 10;
  std::uint64_t maxIterations = 5000;
  double stopInlierRatio = 0.9;
  bool refineBest = true;

 private:
  std::vector<std::size_t> drawSample(std::size_t k) {
    return drawDisjointSample(indexPool, cursor, k);
  }
};

}  // namespace ZEBVision
