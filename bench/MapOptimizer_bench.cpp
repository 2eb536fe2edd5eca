// Bundle adjustment of one fixed problem: 10 keyframes that all see 500
// points (every tenth fixed), the 4 newest poses and the free points
// perturbed, 0.5 px measurement noise; so 4 poses and 450 points move.
// optimizeMap runs on a fresh copy of the map each iteration, with the dense
// Schur solver it uses and, beside it in the same run, the sparse Schur
// solver. "rms_px" is the reprojection RMS the adjustment reaches.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "ZEBSDK/SLAM/Mapper/MapOptimizer.h"
#include "tests/support/BundleAdjustmentProblem.h"

namespace {

using ZEBSDK::SLAM::Map;
using ZEBSDK::SLAM::MapOptimizer;

void runOptimizeMap(benchmark::State& state, ceres::LinearSolverType solver) {
  Map problem;
  const zebtest::BundleAdjustmentTruth truth = zebtest::fillBundleAdjustmentProblem(problem);
  std::mutex mutex;
  const MapOptimizer optimizer(std::make_shared<const ZEBSDK::CameraModel>(truth.camera), &mutex);
  ceres::Solver::Options options = MapOptimizer::solverOptions();
  options.linear_solver_type = solver;

  double rms = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    auto map = std::make_unique<Map>(problem);
    state.ResumeTiming();
    optimizer.optimizeMap(*map, options);
    state.PauseTiming();
    rms = zebtest::reprojectionRms(*map, truth.camera);
    map.reset();
    state.ResumeTiming();
  }
  state.counters["rms_px"] = rms;
}

// With repetitions on a shared machine the fastest one is the fairest figure.
double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_OptimizeMapDenseSchur(benchmark::State& state) {
  runOptimizeMap(state, ceres::DENSE_SCHUR);
}
BENCHMARK(BM_OptimizeMapDenseSchur)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);

void BM_OptimizeMapSparseSchur(benchmark::State& state) {
  runOptimizeMap(state, ceres::SPARSE_SCHUR);
}
BENCHMARK(BM_OptimizeMapSparseSchur)
    ->Unit(benchmark::kMillisecond)
    ->ComputeStatistics("min", fastest);

}  // namespace
