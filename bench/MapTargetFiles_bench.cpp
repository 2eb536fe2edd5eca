// Loading a map target's files (what initialize waits for): 40 keyframes of
// a photograph seen from a circle of views, 640x480, about 500 points each,
// written once, then read back with every keyframe's pyramid rebuilt.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "targets/MapTargetFiles.h"
#include "tests/support/SLAMMapBuilder.h"
#include "tests/support/TargetBuilders.h"

namespace {

struct SavedMap {
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("zeb_map_files_bench_" + std::to_string(::getpid()));
  bool saved = false;
  SavedMap() {
    const zebtest::PlanarSLAMScene scene = zebtest::makePhotoSLAMScene("camera.png", 0.6);
    std::vector<ZEBVision::SE3d> poses;
    for (int i = 0; i < 40; ++i) {
      const double a = 2.0 * 3.141592653589793 * i / 40;
      poses.push_back(zebtest::lookAt({0.08 * std::cos(a), 0.06 * std::sin(a), -0.5}, {0, 0, 0}));
    }
    ZEBSDK::MapTargetDetectableData target;
    target.mTargetName = "wall";
    target.mAxisSize = 0.1;
    target.mMap = *zebtest::buildPlanarMap("wall", scene, poses);
    saved = ZEBSDK::saveMapTargetFiles(root, target);
  }
  ~SavedMap() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void BM_LoadMapTarget(benchmark::State& state) {
  static const SavedMap map;
  if (!map.saved) {
    state.SkipWithError("the map could not be written");
    return;
  }
  for (auto _ : state) {
    ZEBSDK::MapTargetDetectableData target;
    if (!ZEBSDK::loadMapTargetFiles(map.root, "wall", target)) state.SkipWithError("not loaded");
    benchmark::DoNotOptimize(target.mMap);
  }
  state.counters["MB"] =
      double(std::filesystem::file_size(map.root / "MORVA_wall" / "MORVA_MAP_TARGET_DATA.dat")) /
      1e6;
}
BENCHMARK(BM_LoadMapTarget)->Unit(benchmark::kMillisecond);

// A map as long recordings make them: many 640x480 keyframes, where
// rebuilding the pyramids is most of the load (spread over the cores from a
// full batch of keyframes on).
void BM_LoadMapTargetManyKeyframes(benchmark::State& state) {
  struct Saved {
    std::filesystem::path root = std::filesystem::temp_directory_path() /
                                 ("zeb_map_keyframes_bench_" + std::to_string(::getpid()));
    bool saved = false;
    explicit Saved(int keyframes) {
      ZEBSDK::MapTargetDetectableData target;
      target.mTargetName = "long";
      target.mAxisSize = 0.1;
      for (int k = 0; k < keyframes; ++k) {
        const ZEBSDK::TaggedId id{k, 0};
        target.mMap.mKeyframes.emplace(
            id, ZEBSDK::SLAM::Keyframe(
                    id, ZEBVision::SE3<double>{},
                    ZEBVision::makeImagePyramid(zebtest::patternImage(640, 480, k), 4, 0.5)));
      }
      saved = ZEBSDK::saveMapTargetFiles(root, target);
    }
    ~Saved() {
      std::error_code ignored;
      std::filesystem::remove_all(root, ignored);
    }
  };
  const Saved map(static_cast<int>(state.range(0)));
  if (!map.saved) {
    state.SkipWithError("the map could not be written");
    return;
  }
  for (auto _ : state) {
    ZEBSDK::MapTargetDetectableData target;
    if (!ZEBSDK::loadMapTargetFiles(map.root, "long", target)) state.SkipWithError("not loaded");
    benchmark::DoNotOptimize(target.mMap);
  }
}
BENCHMARK(BM_LoadMapTargetManyKeyframes)->Arg(40)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
