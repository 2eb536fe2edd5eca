#pragma once
// The frames the edge-tracker benchmarks share: the spider model (0.19 m
// long) on a smooth orbit 0.35 to 0.5 m away, 60 rendered frames of
// 640 x 480 with the true poses and a start 2 degrees and 5 mm off the
// first. Rendered once per process on first use (needs an X display; Mesa
// renders in software) and read-only afterwards. PoseErrors gathers each
// frame's error and reports medians and 95th percentiles as counters.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "tests/support/MeshScene.h"

namespace zebbench {

constexpr int kEdgeFrames = 60;

struct EdgeSequence {
  std::shared_ptr<ZEBVision::MeshModel> mesh;
  std::shared_ptr<ZEBVision::EdgeModel> edgeModel;
  std::vector<ZEBVision::SE3<float>> truth;
  std::vector<std::shared_ptr<ZEBVision::GrayImage>> frames;
  ZEBVision::SE3<float> start;
  ZEBVision::Camera<ZEBVision::RadTanModel<5, float>, float> camera{640, 480, 600, 600, 322, 236,
                                                                    0,   0,   0,   0,   0};
};

inline const EdgeSequence& edgeSequence() {
  using namespace ZEBVision;
  static const EdgeSequence s = [] {
    EdgeSequence out;
    out.mesh = std::make_shared<MeshModel>(
        std::filesystem::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "spider.obj",
        std::filesystem::path(), true, 0.001f);
    out.edgeModel = std::make_shared<EdgeModel>(*out.mesh, EdgeModel::Settings{}, 21u);
    out.truth = zebtest::orbitPoses(out.mesh->centroid, kEdgeFrames);
    zebtest::MeshScene scene(
        *out.mesh, CameraIntrinsics::fromPinhole(640, 480, 600, 600, 322, 236),
        readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false));
    for (int k = 0; k < kEdgeFrames; ++k)
      out.frames.push_back(
          std::make_shared<GrayImage>(scene.render(out.truth[std::size_t(k)], 2.0, 100u + k)));
    out.start = out.truth[0] * SE3<float>(Eigen::Quaternionf(Eigen::AngleAxisf(
                                              2.0f * float(M_PI) / 180.0f,
                                              Eigen::Vector3f(0.6f, -0.3f, 0.7f).normalized())),
                                          Eigen::Vector3f(0.003f, 0.004f, 0.0f));
    return out;
  }();
  return s;
}

// Rotation error in degrees, translation error in percent of the true
// distance, per frame.
class PoseErrors {
 public:
  void add(const ZEBVision::SE3<float>& estimate, const ZEBVision::SE3<float>& truth) {
    mRotation.push_back(estimate.rotation.angularDistance(truth.rotation) * 180.0 / M_PI);
    mTranslation.push_back((estimate.translation - truth.translation).norm() /
                           truth.translation.norm() * 100.0);
  }
  void report(benchmark::State& state) const {
    state.counters["rot_med_deg"] = quantile(mRotation, 0.5);
    state.counters["rot_p95_deg"] = quantile(mRotation, 0.95);
    state.counters["trans_med_pct"] = quantile(mTranslation, 0.5);
    state.counters["trans_p95_pct"] = quantile(mTranslation, 0.95);
  }

 private:
  // Nearest rank; 0 without values.
  static double quantile(std::vector<double> values, double q) {
    if (values.empty()) return 0.0;
    const std::size_t rank = std::clamp(std::size_t(std::ceil(q * double(values.size()))),
                                        std::size_t(1), values.size()) -
                             1;
    std::nth_element(values.begin(), values.begin() + std::ptrdiff_t(rank), values.end());
    return values[rank];
  }
  std::vector<double> mRotation, mTranslation;
};

}  // namespace zebbench
