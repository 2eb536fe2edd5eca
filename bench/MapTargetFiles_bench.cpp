// Loading a map target's files (what initialize waits for): 40 keyframes of
// a photograph seen from a circle of views, 640x480, about 500 points each,
// written once, then read back with every keyframe's pyramid rebuilt.
// BM_MapPyramidShape reports the process's peak memory ("peak_MB"): run it
// alone (--benchmark_filter) for the figure of one case; a refused map must
// peak within 3 times its good twin.

#include <benchmark/benchmark.h>
#include <sys/resource.h>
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

// One map point seen by each keyframe, so that the map is one that loads.
void addOnePointPerKeyframe(ZEBSDK::SLAM::Map& map) {
  for (const auto& [id, keyframe] : map.mKeyframes) {
    const ZEBSDK::TaggedId point = map.insertMapPoint({0.0, 0.0, 1.0}, false);
    const ZEBSDK::TaggedId seen = map.insertObservation(id, point, {320.0, 240.0}, {0.0, 0.0});
    map.mMapPoints.at(point).mReferenceKeyframeId = id;
    map.mMapPoints.at(point).mReferenceObservationId = seen;
  }
}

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
  addOnePointPerKeyframe(keyframes);
  const SavedMap map("long", keyframes);
  loadEachIteration(state, map);
}
BENCHMARK(BM_LoadMapTargetManyKeyframes)->Arg(40)->Arg(200)->Unit(benchmark::kMillisecond);

// 64 keyframes of 640x480 (a 19.7 MB file) whose pyramids are stored as
// `levels` levels at `factor`: the SLAM tracker's 4 at 0.5 (the good twin)
// or 255 at 0.999 (nearly full-size levels, refused).
void BM_MapPyramidShape(benchmark::State& state, int levels, double factor) {
  ZEBSDK::SLAM::Map keyframes;
  for (int k = 0; k < 64; ++k) {
    const ZEBSDK::TaggedId id{k, 0};
    // Only the base image is written: the levels are not built here.
    auto pyramid =
        std::make_shared<ZEBVision::GrayImagePyramid>(static_cast<std::uint8_t>(levels), factor);
    pyramid->mLevels.push_back(zebtest::patternImage(640, 480, k));
    keyframes.mKeyframes.emplace(id, ZEBSDK::SLAM::Keyframe(id, ZEBVision::SE3<double>{}, pyramid));
  }
  addOnePointPerKeyframe(keyframes);
  const SavedMap map("shape", keyframes);
  keyframes = ZEBSDK::SLAM::Map();
  if (!map.saved) {
    state.SkipWithError("the map could not be written");
    return;
  }
  bool loaded = false;
  for (auto _ : state) {
    ZEBSDK::MapTargetDetectableData target;
    try {
      loaded = ZEBSDK::loadMapTargetFiles(map.root, map.name, target);
    } catch (const std::exception&) {
      loaded = false;
    }
    benchmark::DoNotOptimize(target.mMap);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_MB"] = double(usage.ru_maxrss) / 1024.0;
  state.counters["loaded"] = loaded ? 1 : 0;
}
BENCHMARK_CAPTURE(BM_MapPyramidShape, tracker_pyramids, 4, 0.5)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MapPyramidShape, deep_pyramids, 255, 0.999)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
