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

// A map target written once into a folder of its own, removed at the end.
struct SavedMap {
  std::filesystem::path root;
  std::string name;
  bool saved = false;
  SavedMap(const std::string& targetName, const ZEBSDK::SLAM::Map& map)
      : root(std::filesystem::temp_directory_path() /
             ("zeb_map_files_bench_" + targetName + "_" + std::to_string(::getpid()))),
        name(targetName) {
    ZEBSDK::MapTargetDetectableData target;
    target.mTargetName = name;
    target.mAxisSize = 0.1;
    target.mMap = map;
    saved = ZEBSDK::saveMapTargetFiles(root, target);
  }
  ~SavedMap() {
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
  }
};

void loadEachIteration(benchmark::State& state, const SavedMap& map) {
  if (!map.saved) {
    state.SkipWithError("the map could not be written");
    return;
  }
  for (auto _ : state) {
    ZEBSDK::MapTargetDetectableData target;
    if (!ZEBSDK::loadMapTargetFiles(map.root, map.name, target)) state.SkipWithError("not loaded");
    benchmark::DoNotOptimize(target.mMap);
  }
}

ZEBSDK::SLAM::Map photoMap() {
  const zebtest::PlanarSLAMScene scene = zebtest::makePhotoSLAMScene("camera.png", 0.6);
  std::vector<ZEBVision::SE3d> poses;
  for (int i = 0; i < 40; ++i) {
    const double a = 2.0 * 3.141592653589793 * i / 40;
    poses.push_back(zebtest::lookAt({0.08 * std::cos(a), 0.06 * std::sin(a), -0.5}, {0, 0, 0}));
  }
  return *zebtest::buildPlanarMap("wall", scene, poses);
}

void BM_LoadMapTarget(benchmark::State& state) {
  static const SavedMap map("wall", photoMap());
  loadEachIteration(state, map);
  state.counters["MB"] =
      double(std::filesystem::file_size(map.root / "MORVA_wall" / "MORVA_MAP_TARGET_DATA.dat")) /
      1e6;
}
BENCHMARK(BM_LoadMapTarget)->Unit(benchmark::kMillisecond);

// A map as long recordings make them: many 640x480 keyframes, where
// rebuilding the pyramids is most of the load (spread over the cores from a
// full batch of keyframes on).
void BM_LoadMapTargetManyKeyframes(benchmark::State& state) {
  ZEBSDK::SLAM::Map keyframes;
  for (int k = 0; k < state.range(0); ++k) {
    const ZEBSDK::TaggedId id{k, 0};
    keyframes.mKeyframes.emplace(
        id, ZEBSDK::SLAM::Keyframe(
                id, ZEBVision::SE3<double>{},
                ZEBVision::makeImagePyramid(zebtest::patternImage(640, 480, k), 4, 0.5)));
  }
  const SavedMap map("long", keyframes);
  loadEachIteration(state, map);
}
BENCHMARK(BM_LoadMapTargetManyKeyframes)->Arg(40)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
