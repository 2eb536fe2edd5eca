// Pose estimation and undistortion speed; OpenCV's RANSAC PnP for reference.
#include <cmath>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "ZEBVision/Geometry/Camera.h"
#include "ZEBVision/Geometry/PnPEstimator.h"
#include "ZEBVision/Geometry/PoseOptimizer.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#endif

namespace {

using namespace ZEBVision;

// Times RANSAC pose estimation, pose refinement and pixel undistortion on synthetic data, with
// OpenCV versions of the first two when ZEB_WITH_OPENCV is defined. makeScene derives points and
// observations from a fixed seed, so a benchmark and its OpenCV counterpart, which pass the same
// arguments, work on the same scene. Scenes are built before the timed loops. Pixel quantities are
// divided by kFx to reach normalised units, and kFx serves both axes.
constexpr double kFx = 500.0, kCx = 320.0, kCy = 240.0;

struct Scene {
  // Takes scene points into the camera frame; points[i] and observations[i] belong together.
  SE3d pose;
  std::vector<Eigen::Vector3d> points;
  std::vector<Eigen::Vector2d> observations;  // normalised
};

Scene makeScene(unsigned seed, int count, double outlierRatio) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> cube(-2.0, 2.0), view(-0.4, 0.4);
  // Half a pixel of standard deviation in normalised units: 0.5 / 500 = 0.001.
  std::normal_distribution<double> noise(0.0, 0.5 / kFx);
  Scene s;
  // The shift of 6.5 along z keeps the whole cube in front of the camera: a point lies at most 2 *
  // sqrt(3), about 3.46, from the origin, so its depth stays above 3 under any rotation.
  s.pose = SE3d(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix(),
                Eigen::Vector3d(0.3, -0.2, 6.5));
  std::bernoulli_distribution outlier(outlierRatio);
  for (int i = 0; i < count; ++i) {
    const Eigen::Vector3d p(cube(rng), cube(rng), cube(rng));
    const Eigen::Vector3d pc = s.pose * p;
    Eigen::Vector2d o(pc.x() / pc.z() + noise(rng), pc.y() / pc.z() + noise(rng));
    // An outlier loses its observation but keeps its point, so both vectors stay equally long.
    // With a ratio of 0.0 this branch is not taken.
    if (outlier(rng)) o = Eigen::Vector2d(view(rng), view(rng));
    s.points.push_back(p);
    s.observations.push_back(o);
  }
  return s;
}

void BM_PnPRansac(benchmark::State& state) {
  const Scene s = makeScene(7, 500, 0.5);
  const PnPCorrespondences data{s.points, s.observations};
  PnPRansac ransac;
  // 3.5 pixels in normalised units, 3.5 / 500 = 0.007, matching the 3.5 given to
  // cv::solvePnPRansac, which measures in pixels here.
  ransac.inlierThreshold = 3.5 / kFx;
  ransac.maxIterations = 300;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ransac.estimate(data));
    benchmark::DoNotOptimize(ransac.bestPose);
  }
  // Read after the loop, so it shows the last estimate and not a mean.
  state.counters["iterations"] = double(ransac.iterations);
}
BENCHMARK(BM_PnPRansac)->Unit(benchmark::kMicrosecond);

#if defined(ZEB_WITH_OPENCV)
void BM_PnPRansac_OpenCV(benchmark::State& state) {
  const Scene s = makeScene(7, 500, 0.5);
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2d> image;
  for (std::size_t i = 0; i < s.points.size(); ++i) {
    object.emplace_back(s.points[i].x(), s.points[i].y(), s.points[i].z());
    // Back to pixels, since K below carries the intrinsics: a normalised x of 0.1 becomes 500 *
    // 0.1 + 320 = 370.
    image.emplace_back(kFx * s.observations[i].x() + kCx, kFx * s.observations[i].y() + kCy);
  }
  const cv::Matx33d K(kFx, 0, kCx, 0, kFx, kCy, 0, 0, 1);
  cv::Mat rvec, tvec;
  std::vector<int> inliers;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cv::solvePnPRansac(object, image, K, cv::noArray(), rvec, tvec, false,
                                                300, 3.5f, 0.99, inliers, cv::SOLVEPNP_AP3P));
  }
}
BENCHMARK(BM_PnPRansac_OpenCV)->Unit(benchmark::kMicrosecond);
#endif

void BM_PoseRefinement200(benchmark::State& state) {
  const Scene s = makeScene(11, 200, 0.0);
  Vector6<double> delta;
  delta << 0.02, -0.01, 0.05, 0.01, -0.02, 0.015;
  // Moves the true pose by a small fixed step; the loop passes this same start to each refinement.
  const SE3d start = expSE3<double>(delta) * s.pose;
  PoseOptimizer<double> optimizer(SE3d(), Huber<double>(), 2, 20, 1e-14, 1e-9, true);
  for (auto _ : state) {
    optimizer.refine(s.points, s.observations, start);
    benchmark::DoNotOptimize(optimizer.pose);
  }
  state.counters["steps"] = double(optimizer.workspace->iteration);
}
BENCHMARK(BM_PoseRefinement200)->Unit(benchmark::kMicrosecond);

#if defined(ZEB_WITH_OPENCV)
// Levenberg-Marquardt refinement (unweighted) from the same start.
void BM_PoseRefinement200_OpenCV(benchmark::State& state) {
  const Scene s = makeScene(11, 200, 0.0);
  Vector6<double> delta;
  delta << 0.02, -0.01, 0.05, 0.01, -0.02, 0.015;
  const SE3d start = expSE3<double>(delta) * s.pose;
  std::vector<cv::Point3d> object;
  std::vector<cv::Point2d> image;
  for (std::size_t i = 0; i < s.points.size(); ++i) {
    object.emplace_back(s.points[i].x(), s.points[i].y(), s.points[i].z());
    image.emplace_back(s.observations[i].x(), s.observations[i].y());
  }
  const Eigen::AngleAxisd aa(start.rotation);
  // OpenCV takes a rotation as its axis scaled by the angle in radians.
  const Eigen::Vector3d r = aa.angle() * aa.axis();
  for (auto _ : state) {
    // solvePnPRefineLM overwrites rvec and tvec with its result, so both are rebuilt from the
    // start pose in each iteration; otherwise later iterations would begin at a refined pose.
    cv::Mat rvec = (cv::Mat_<double>(3, 1) << r.x(), r.y(), r.z());
    cv::Mat tvec = (cv::Mat_<double>(3, 1) << start.translation.x(), start.translation.y(),
                    start.translation.z());
    // The observations are already normalised, hence the identity camera matrix.
    cv::solvePnPRefineLM(object, image, cv::Matx33d::eye(), cv::noArray(), rvec, tvec);
    benchmark::DoNotOptimize(tvec.data);
  }
}
BENCHMARK(BM_PoseRefinement200_OpenCV)->Unit(benchmark::kMicrosecond);
#endif

using Cam = Camera<RadTanModel<5, double>, double>;

std::vector<Eigen::Vector2d> pixelsInImage(int count) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0.0, 639.99), v(0.0, 479.99);
  std::vector<Eigen::Vector2d> px(count);
  for (auto& p : px) p = Eigen::Vector2d(u(rng), v(rng));
  return px;
}

// Sums the results so that the compiler cannot drop any of the undistort calls, and reports
// throughput in points, 10000 per iteration.
void undistortAll(benchmark::State& state, const Cam& cam) {
  const auto px = pixelsInImage(10000);
  for (auto _ : state) {
    Eigen::Vector2d sum = Eigen::Vector2d::Zero();
    for (const auto& p : px) sum += cam.undistort(p);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * std::int64_t(px.size()));
}

void BM_UndistortLookup(benchmark::State& state) {
  // Same parameters as the camera in BM_UndistortIterative; only the scaled(1.0, true) call
  // differs, so the gap between the two timings comes from the camera it returns.
  const Cam cam =
      Cam(640, 480, kFx, kFx, kCx, kCy, -0.28, 0.07, 0.001, -0.002, 0.0).scaled(1.0, true);
  undistortAll(state, cam);
}
BENCHMARK(BM_UndistortLookup)->Unit(benchmark::kMicrosecond);

void BM_UndistortIterative(benchmark::State& state) {
  const Cam cam(640, 480, kFx, kFx, kCx, kCy, -0.28, 0.07, 0.001, -0.002, 0.0);
  undistortAll(state, cam);
}
BENCHMARK(BM_UndistortIterative)->Unit(benchmark::kMicrosecond);

}  // namespace
