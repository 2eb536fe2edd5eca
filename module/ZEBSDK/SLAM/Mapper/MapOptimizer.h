#pragma once
// Local bundle adjustment of a SLAM map around its newest keyframe.
//
// The window: walking back from the newest keyframe (ids newest, newest - 1,
// ... with tag 0, absent ids skipped) at most 10 keyframes are taken, each
// with the number of the newest keyframe's map points it observes; the walk
// ends after the first keyframe that shares none. The window is then sorted
// by that count, largest first, equal counts keeping the walk order (newer
// first). Every observation of a window keyframe whose map point exists and
// lies in front of the keyframe (camera depth > 0) gives one residual: the
// projection minus the observation's normalised position, under a Huber loss
// of mRobustLossThreshold pixels (converted with 1/fx). Only the first four
// keyframes of the sorted window move; the others are held constant. Only
// the newest keyframe's points without mFixed move; every other point of the
// problem only constrains poses. A keyframe without residuals takes no part.
//
// optimizeMap copies the window's poses, points and measurements out of the
// map under the map mutex, solves without it (so tracking and relocalisation
// go on meanwhile) and writes the moved poses and points back under it,
// recomputing every keyframe's inverse pose in the same section. Other
// threads therefore never see a half-written pose. Constant poses and points
// are never written. A solve that does not converge leaves whatever the
// solver reached; nothing is reported and nothing is removed from the map.
//
// One optimiser serves one thread at a time (the mapper's). The mutex must
// not be held by the caller (it is not recursive); with a null mutex nothing
// is locked. Nothing here throws except std::bad_alloc and the constructor's
// std::invalid_argument for a null camera.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include <Eigen/Core>
#include <ceres/ceres.h>

#include "ZEBSDK/Records/NodeData.h"
#include "ZEBSDK/Records/SLAMMap.h"
#include "ZEBSDK/Records/TaggedId.h"

namespace ZEBSDK::SLAM {

class MapOptimizer {
 public:
  static constexpr std::size_t kMaxWindowKeyframes = 10;
  static constexpr std::size_t kMaxFreeKeyframes = 4;

  // Reprojection error in normalised camera coordinates. Parameter blocks:
  // rotation map -> camera as a quaternion in memory order x, y, z, w (4),
  // translation map -> camera (3), point in map coordinates (3). The depth is
  // not tested here; the window leaves out points behind their keyframe.
  struct ReprojectionError {
    explicit ReprojectionError(const Eigen::Vector2d& observed)
        : mObserved{observed.x(), observed.y()} {}

    template <typename T>
    bool operator()(const T* q, const T* t, const T* point, T* residual) const {
      // u = 2 (v x P); P' = P + w u + v x u, as SE3 rotates.
      const T u0 = T(2) * (q[1] * point[2] - q[2] * point[1]);
      const T u1 = T(2) * (q[2] * point[0] - q[0] * point[2]);
      const T u2 = T(2) * (q[0] * point[1] - q[1] * point[0]);
      const T x = point[0] + q[3] * u0 + (q[1] * u2 - q[2] * u1) + t[0];
      const T y = point[1] + q[3] * u1 + (q[2] * u0 - q[0] * u2) + t[1];
      const T z = point[2] + q[3] * u2 + (q[0] * u1 - q[1] * u0) + t[2];
      residual[0] = x / z - T(mObserved[0]);
      residual[1] = y / z - T(mObserved[1]);
      return true;
    }

    double mObserved[2];
  };

  // What one adjustment works on, copied out of the map: the problem's
  // parameter blocks point into mPoses and mPoints, so their addresses must
  // stay put once the problem is built.
  struct Window {
    struct Pose {
      TaggedId mKeyframeId = TaggedId::none();
      std::array<double, 4> mRotation{0.0, 0.0, 0.0, 1.0};  // x, y, z, w
      std::array<double, 3> mTranslation{0.0, 0.0, 0.0};
      std::int32_t mSharedCount = 0;  // newest keyframe's points it observes
      bool mConstant = false;         // sorted position 4 or later
      bool mInProblem = false;        // has at least one residual
    };
    struct Point {
      TaggedId mMapPointId = TaggedId::none();
      std::array<double, 3> mPosition{0.0, 0.0, 0.0};
      bool mConstant = true;
    };
    struct Residual {
      std::size_t mPose = 0;   // index into mPoses
      std::size_t mPoint = 0;  // index into mPoints
      Eigen::Vector2d mNormalized = Eigen::Vector2d::Zero();
    };

    std::vector<Pose> mPoses;  // sorted window order
    std::vector<Point> mPoints;
    std::vector<Residual> mResiduals;
  };

  // `camera` gives fx for the loss scale; `mapMutex` is the SLAM frame
  // state's map mutex (null: no locking, for single-threaded use).
  MapOptimizer(std::shared_ptr<const CameraModel> camera, std::mutex* mapMutex);
  MapOptimizer(const MapOptimizer&) = delete;
  MapOptimizer& operator=(const MapOptimizer&) = delete;

  // Adjusts the window of `map` with solverOptions(); see above.
  void optimizeMap(Map& map) const { optimizeMap(map, solverOptions()); }
  // Same with other solver settings (benchmarks compare linear solvers).
  void optimizeMap(Map& map, const ceres::Solver::Options& options) const;

  // Dense Schur, Schur-Jacobi preconditioner, inner iterations, at most 15
  // iterations, gradient tolerance 1e-6, one thread, silent.
  static ceres::Solver::Options solverOptions();

  // The window of `map`, empty for a map with at most one keyframe. Reads
  // the map only; the caller keeps it from changing meanwhile.
  Window copyWindow(const Map& map) const;

  // Adds the residuals of `window` to `problem` with one quaternion manifold
  // on every rotation block that takes part, and holds the constant poses
  // and points constant. The problem refers to `window` from then on.
  void buildBundleAdjustment(ceres::Problem& problem, Window& window) const;

  // Writes the moved poses and points of `window` into `map` (records that
  // are gone are skipped) and recomputes every keyframe's inverse pose.
  static void writeBack(const Window& window, Map& map);

  bool mUseRobustLoss = true;
  double mRobustLossThreshold = 3.0;  // pixels
  std::shared_ptr<const CameraModel> mCamera;

 private:
  std::mutex* mMapMutex = nullptr;
};

}  // namespace ZEBSDK::SLAM
