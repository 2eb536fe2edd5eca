// Keyframe index of keyframes with 500 descriptors each: adding the last
// keyframe to an index of 99 and of 399 (a map recorded for a while; the
// cost must not grow with the index, since the mapper holds the map while it
// adds), and scoring one frame's 500 descriptors against 100 keyframes
// (maximum distance 65). Descriptors are drawn around 200 scene "features"
// with a few flipped bits, so keyframes share leaves as real views of one
// scene do, and the leaves of one feature's views cannot split.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "ZEBSDK/SLAM/Common/KeyframeIndex.h"

namespace {

using ZEBSDK::SLAM::Descriptor;
using ZEBSDK::SLAM::Keyframe;
using ZEBSDK::SLAM::KeyframeIndex;

constexpr int kKeyframes = 100;
constexpr int kDescriptors = 500;

struct Scene {
  std::mt19937 engine{7};
  std::vector<Descriptor> features;

  Scene() {
    std::uniform_int_distribution<int> byte(0, 255);
    features.resize(200);
    for (Descriptor& d : features)
      for (auto& b : d) b = static_cast<std::uint8_t>(byte(engine));
  }

  Descriptor seen() {
    std::uniform_int_distribution<std::size_t> pick(0, features.size() - 1);
    std::uniform_int_distribution<int> bit(0, 255);
    Descriptor d = features[pick(engine)];
    for (int i = 0; i < 12; ++i) {
      const int b = bit(engine);
      d[static_cast<std::size_t>(b / 8)] ^= static_cast<std::uint8_t>(1u << (b % 8));
    }
    return d;
  }

  Keyframe keyframe(std::int64_t id) {
    Keyframe keyframe;
    keyframe.mId = ZEBSDK::TaggedId{id, 0};
    keyframe.mKeypoints.resize(kDescriptors);
    for (auto& keypoint : keyframe.mKeypoints) keypoint.mDescriptors = {seen()};
    return keyframe;
  }
};

void BM_KeyframeIndexAddLast(benchmark::State& state) {
  const auto count = static_cast<int>(state.range(0));
  Scene scene;
  std::vector<Keyframe> keyframes;
  for (int k = 1; k <= count; ++k) keyframes.push_back(scene.keyframe(k));
  for (auto _ : state) {
    state.PauseTiming();
    auto index = std::make_unique<KeyframeIndex>();
    for (int k = 0; k + 1 < count; ++k) index->addKeyframeToIndex(keyframes[k]);
    state.ResumeTiming();
    index->addKeyframeToIndex(keyframes.back());
    state.PauseTiming();
    index.reset();
    state.ResumeTiming();
  }
}
// Few iterations: each rebuilds the index it adds to.
BENCHMARK(BM_KeyframeIndexAddLast)
    ->Arg(kKeyframes)
    ->Arg(4 * kKeyframes)
    ->Iterations(20)
    ->Unit(benchmark::kMicrosecond);

void BM_KeyframeIndexQuery(benchmark::State& state) {
  Scene scene;
  KeyframeIndex index;
  for (int k = 1; k <= kKeyframes; ++k) index.addKeyframeToIndex(scene.keyframe(k));
  std::vector<KeyframeIndex::Matchable> storage;
  for (int i = 0; i < kDescriptors; ++i)
    storage.emplace_back(scene.seen(), 0ul, static_cast<unsigned long>(i));
  std::vector<KeyframeIndex::Matchable*> queries;
  for (auto& m : storage) queries.push_back(&m);
  for (auto _ : state) benchmark::DoNotOptimize(index.mTree->scorePerIdentifier(queries, true, 65));
}
BENCHMARK(BM_KeyframeIndexQuery)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
