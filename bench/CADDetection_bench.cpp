// CADTargetDetector::detect per 640 x 480 frame: the spider model trained as
// a CAD target (300 seeded templates, loaded by the target manager), frames
// a few degrees off trained views over a photograph, the detector's built-in
// options (4 matching threads, centre mask). Counter: found share of the
// frames. Needs an X display (training and rendering); the target lives in
// a temporary folder removed at exit.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ZEBSDK/ObjectTracker/Detector/CAD/CADTargetDetector.h"
#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "targets/TargetManager.h"
#include "tests/support/CADDetectionScene.h"
#include "tests/support/MeshScene.h"

namespace {

namespace fs = std::filesystem;

struct CADBenchScene {
  fs::path dataPath;
  FrameworkConfiguration config;
  std::unique_ptr<ZEBSDK::TargetManager> manager;
  std::unique_ptr<ZEBSDK::CADTargetDetector> detector;
  std::vector<ZEBVision::GrayImage> frames;
  bool ready = false;

  CADBenchScene()
      : dataPath(fs::temp_directory_path() / ("zeb_cad_bench_" + std::to_string(::getpid()))) {
    if (zebtest::makeCADTestTarget(zebtest::kSpiderMesh, dataPath, 300, 7u).code != 0) return;
    manager = std::make_unique<ZEBSDK::TargetManager>(&config);
    if (!manager->loadCADTarget("spider", dataPath)) return;
    const auto& target = manager->cadTargets.at("spider");
    const ZEBVision::CameraIntrinsics c = zebtest::cadTestCamera();
    detector = std::make_unique<ZEBSDK::CADTargetDetector>(
        ZEBSDK::CameraModel(c.width, c.height, c.fx, c.fy, c.cx, c.cy, 0, 0, 0, 0, 0));
    detector->initialize(config);
    if (!detector->addTarget(target)) return;
    const ZEBVision::MeshModel mesh(target->mObjectModel->modelPath, "", true, 0.001f);
    zebtest::MeshScene scene(
        mesh, c,
        ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/gravel.jpg", false));
    if (!scene.ready()) return;
    const auto poses = zebtest::nearTrainedPoses(zebtest::trainedViews(dataPath, "spider"), 10,
                                                 3.0f, 30.0f, c.fx, 11u);
    for (std::size_t k = 0; k < poses.size(); ++k)
      frames.push_back(scene.render(poses[k], 2.0, std::uint32_t(k)));
    ready = true;
  }
  ~CADBenchScene() {
    std::error_code ignored;
    fs::remove_all(dataPath, ignored);
  }
};

CADBenchScene& cadBenchScene() {
  static CADBenchScene scene;
  return scene;
}

void BM_CADTargetDetect(benchmark::State& state) {
  CADBenchScene& scene = cadBenchScene();
  if (!scene.ready) {
    state.SkipWithError("the CAD target or its frames could not be made");
    return;
  }
  std::size_t frame = 0, found = 0, detections = 0;
  for (auto _ : state) {
    const auto result =
        scene.detector->detect(scene.frames[frame % scene.frames.size()], {"spider"});
    found += result.count(":spider");
    ++frame;
    ++detections;
  }
  state.counters["found"] = double(found) / double(detections);
}
BENCHMARK(BM_CADTargetDetect)->Unit(benchmark::kMillisecond);

}  // namespace
