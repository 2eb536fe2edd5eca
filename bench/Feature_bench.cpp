// Binary features at camera sizes beside OpenCV: FAST alone (both on one
// thread), the whole corner extractor (2500 corners, 4 threads, one level)
// against ORB detectAndCompute with the same feature count, and index
// matching of one frame's 2500 descriptors against 10k and 100k stored
// descriptors against exhaustive Hamming matching, with the index's recall
// (share of the exhaustive nearest neighbours within the distance limit that
// the index returns). The /agreement rows are one-off measurements: corners
// of our FAST and of cv::FAST (threshold 20, suppression) on photographs.
//
// Descriptors alone: orientation and the 256 tests for 1000 corners against
// ORB's compute on the same keypoints (one level, one thread).
//
// Frames are photographs from tests/data/images resized to the frame size.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "ZEBVision/Feature/BinarySearchTree/DescriptorIndex.h"
#include "ZEBVision/Feature/FastCornerDetector.h"
#include "ZEBVision/Feature/MultiScaleCornerExtractor.h"
#include "ZEBVision/Image/ImageOP.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

using namespace ZEBVision;

const char* const kPhotos[] = {"rocket.jpg", "astronaut.jpg", "camera.png"};

GrayImage photo(const std::string& name) {
  return readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/" + name, false);
}

GrayImage resized(const GrayImage& src, int w, int h) {
  GrayImage dst(w, h);
  resizeBilinear(src, dst);
  return dst;
}

GrayImage frame(int w, int h, int photoIndex = 0) {
  return resized(photo(kPhotos[photoIndex]), w, h);
}

// Rotation by a multiple of 90 degrees.
GrayImage rotated(const GrayImage& img, int quarterTurns) {
  GrayImage out = img;
  for (int q = 0; q < quarterTurns; ++q) {
    GrayImage r(out.height(), out.width());
    for (int y = 0; y < r.height(); ++y)
      for (int x = 0; x < r.width(); ++x) r(x, y) = out(y, out.height() - 1 - x);
    out = r;
  }
  return out;
}

#if defined(ZEB_WITH_OPENCV)
cv::Mat asMat(const GrayImage& img) {
  return cv::Mat(img.height(), img.width(), CV_8U, const_cast<std::uint8_t*>(img.bytes()),
                 static_cast<std::size_t>(img.rowBytes()));
}
#endif

void sizes(benchmark::internal::Benchmark* b) { b->Args({640, 480})->Args({1280, 720}); }

// ---- FAST alone ----------------------------------------------------------------

void BM_Fast(benchmark::State& state) {
  const GrayImage img = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<FastCorner> corners;
  for (auto _ : state) {
    corners.clear();
    fastDetect(img.bytes(), img.width(), img.height(), img.rowBytes(), 20, corners);
    benchmark::DoNotOptimize(corners.data());
  }
  state.counters["corners"] = static_cast<double>(corners.size());
}
BENCHMARK(BM_Fast)->Apply(sizes)->Unit(benchmark::kMicrosecond);

#if defined(ZEB_WITH_OPENCV)
void BM_Fast_OpenCV(benchmark::State& state) {
  const GrayImage img = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const cv::Mat m = asMat(img);
  std::vector<cv::KeyPoint> kps;
  const int threads = cv::getNumThreads();
  cv::setNumThreads(1);
  for (auto _ : state) {
    kps.clear();
    cv::FAST(m, kps, 20, true, cv::FastFeatureDetector::TYPE_9_16);
    benchmark::DoNotOptimize(kps.data());
  }
  cv::setNumThreads(threads);
  state.counters["corners"] = static_cast<double>(kps.size());
}
BENCHMARK(BM_Fast_OpenCV)->Apply(sizes)->Unit(benchmark::kMicrosecond);

// Corners of both detectors on the photographs and on the two frame sizes.
void BM_Fast_Agreement(benchmark::State& state) {
  std::size_t ours = 0, theirs = 0, common = 0;
  for (auto _ : state) {
    ours = theirs = common = 0;
    for (const char* name : kPhotos) {
      const GrayImage original = photo(name);
      for (const GrayImage& img :
           {original, resized(original, 640, 480), resized(original, 1280, 720)}) {
        std::vector<FastCorner> a;
        fastDetect(img.bytes(), img.width(), img.height(), img.rowBytes(), 20, a);
        std::vector<cv::KeyPoint> b;
        cv::FAST(asMat(img), b, 20, true, cv::FastFeatureDetector::TYPE_9_16);
        std::set<std::pair<int, int>> sa, sb;
        for (const auto& c : a) sa.emplace(c.x, c.y);
        for (const auto& k : b) sb.emplace(static_cast<int>(k.pt.x), static_cast<int>(k.pt.y));
        ours += sa.size();
        theirs += sb.size();
        for (const auto& p : sa) common += sb.count(p);
      }
    }
  }
  state.counters["ours"] = static_cast<double>(ours);
  state.counters["opencv"] = static_cast<double>(theirs);
  state.counters["common"] = static_cast<double>(common);
  state.counters["agreement"] =
      static_cast<double>(common) / static_cast<double>(ours + theirs - common);
}
BENCHMARK(BM_Fast_Agreement)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

// ---- Descriptors alone ------------------------------------------------------------

// 1000 strongest FAST corners (threshold 20) inside the descriptor border.
std::vector<FastCorner> describedCorners(const GrayImage& img) {
  std::vector<FastCorner> all, kept;
  fastDetect(img.bytes(), img.width(), img.height(), img.rowBytes(), 20, all);
  std::stable_sort(all.begin(), all.end(),
                   [](const FastCorner& a, const FastCorner& b) { return a.score > b.score; });
  for (const FastCorner& c : all)
    if (c.x > 31 && c.y > 31 && c.x < img.width() - 32 && c.y < img.height() - 32 &&
        kept.size() < 1000)
      kept.push_back(c);
  return kept;
}

// Orientation and the 256 tests per corner, through the rotated-pattern
// offsets (as the extractor computes them).
void BM_Describe(benchmark::State& state) {
  const GrayImage img = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const std::vector<FastCorner> corners = describedCorners(img);
  DescriptorPatternTable table;
  MultiScaleCornerExtractor::initOrientation(table, true);
  RotatedPatternOffsets offsets;
  buildPatternOffsets(table, img.rowBytes(), offsets);
  std::vector<BinaryDescriptor> out(corners.size());
  for (auto _ : state) {
    for (std::size_t i = 0; i < corners.size(); ++i) {
      const std::int32_t p[2] = {corners[i].x, corners[i].y};
      computeOrientedDescriptorFromOffsets(table, offsets, img, p, out[i]);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["corners"] = static_cast<double>(corners.size());
}
BENCHMARK(BM_Describe)->Apply(sizes)->Unit(benchmark::kMicrosecond);

#if defined(ZEB_WITH_OPENCV)
// ORB's compute on the same corners, one level (it blurs the image first).
void BM_Describe_OpenCV_ORBCompute(benchmark::State& state) {
  cv::setNumThreads(1);
  const GrayImage img = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  std::vector<cv::KeyPoint> given;
  for (const FastCorner& c : describedCorners(img))
    given.emplace_back(float(c.x), float(c.y), 31.f, -1.f, float(c.score), 0);
  const cv::Mat m = asMat(img);
  auto orb = cv::ORB::create(1000, 1.2f, 1);
  cv::Mat descriptors;
  for (auto _ : state) {
    std::vector<cv::KeyPoint> keys = given;
    orb->compute(m, keys, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["corners"] = static_cast<double>(given.size());
}
BENCHMARK(BM_Describe_OpenCV_ORBCompute)->Apply(sizes)->Unit(benchmark::kMicrosecond);
#endif

// ---- Whole extractor -----------------------------------------------------------

void configureLikeDetector(MultiScaleCornerExtractor& ex, const GrayImage& img) {
  ex.gridCols = 2;
  ex.gridRows = 2;
  ex.expectedCorners = 2500;
  ex.minCornerDistance = 2;
  ex.numThreads = 4;
  const std::int32_t size[2] = {img.width(), img.height()}, margin[2] = {0, 0};
  ex.configureGrid(size, margin);
}

// Third argument: threads (4 as the detector runs it; 1 shows the work
// itself on a loaded machine, where waking threads dominates).
void BM_Extractor(benchmark::State& state) {
  const GrayImage img = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  MultiScaleCornerExtractor ex;
  configureLikeDetector(ex, img);
  ex.numThreads = static_cast<std::int32_t>(state.range(2));
  for (auto _ : state) {
    ex.extract(img, 1, false, nullptr, 0.5);
    benchmark::DoNotOptimize(ex.corners.data());
  }
  state.counters["corners"] = static_cast<double>(ex.corners.size());
}
BENCHMARK(BM_Extractor)
    ->Args({640, 480, 4})
    ->Args({1280, 720, 4})
    ->Args({640, 480, 1})
    ->Args({1280, 720, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

#if defined(ZEB_WITH_OPENCV)
void BM_Extractor_OpenCV_ORB(benchmark::State& state) {
  const GrayImage img = frame(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  const cv::Mat m = asMat(img);
  auto orb = cv::ORB::create(2500);
  std::vector<cv::KeyPoint> kps;
  cv::Mat descriptors;
  for (auto _ : state) {
    orb->detectAndCompute(m, cv::noArray(), kps, descriptors);
    benchmark::DoNotOptimize(descriptors.data);
  }
  state.counters["corners"] = static_cast<double>(kps.size());
}
BENCHMARK(BM_Extractor_OpenCV_ORB)->Apply(sizes)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

// ---- Index matching ------------------------------------------------------------

// Stored descriptors: 2500 corners of each view of the photographs (quarter
// turns and scales), first the view the queries come from.
const std::vector<BinaryDescriptor>& storedDescriptors() {
  static const std::vector<BinaryDescriptor> all = [] {
    std::vector<BinaryDescriptor> out;
    const double scales[] = {1.0, 0.8, 1.25, 0.65};
    for (const double s : scales)
      for (int p = 0; p < 3; ++p)
        for (int q = 0; q < 4; ++q) {
          const GrayImage view =
              rotated(frame(static_cast<int>(640 * s), static_cast<int>(480 * s), p), q);
          MultiScaleCornerExtractor ex;
          configureLikeDetector(ex, view);
          ex.extract(view, 1, false, nullptr, 0.5);
          for (const auto& c : ex.corners) out.push_back(c.descriptors[0]);
        }
    return out;
  }();
  return all;
}

// Queries: the corners of the first view under another exposure.
std::vector<BinaryDescriptor> queryDescriptors() {
  GrayImage img = frame(640, 480);
  for (std::uint64_t i = 0; i < img.numPixels(); ++i)
    img.bytes()[i] = static_cast<std::uint8_t>(std::min(255, img.bytes()[i] * 9 / 10 + 20));
  MultiScaleCornerExtractor ex;
  configureLikeDetector(ex, img);
  ex.extract(img, 1, false, nullptr, 0.5);
  std::vector<BinaryDescriptor> out;
  for (const auto& c : ex.corners) out.push_back(c.descriptors[0]);
  out.resize(std::min<std::size_t>(out.size(), 2500));
  return out;
}

constexpr int kMaxDistance = 70;

void BM_IndexMatch(benchmark::State& state) {
  const auto& all = storedDescriptors();
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(state.range(0)), all.size());
  const std::vector<BinaryDescriptor> stored(all.begin(),
                                             all.begin() + static_cast<std::ptrdiff_t>(n));
  const auto queries = queryDescriptors();
  DescriptorIndex index;
  index.addDescriptors(stored, 0);
  index.train(1);
  std::vector<DescriptorMatch> matches;
  for (auto _ : state) {
    std::vector<BinaryMatchable*> q;
    index.makeQuery(queries, q);
    index.match(q, matches, kMaxDistance, 4);
    index.releaseMatchables(q);
    benchmark::DoNotOptimize(matches.data());
  }
  // Recall against exhaustive search, over the queries whose nearest stored
  // descriptor lies below the limit: "recall" counts those the index matches
  // at all (lazy matching takes the first hit of a leaf), "recall_nearest"
  // those it matches at the nearest distance.
  std::vector<int> found(queries.size(), -1);
  for (const auto& m : matches) found[m.queryIndex] = static_cast<int>(m.distance);
  std::size_t reachable = 0, recalled = 0, nearest = 0;
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::uint64_t best = 257;
    for (const auto& s : stored) best = std::min(best, hammingDistance256(queries[i], s));
    if (best >= static_cast<std::uint64_t>(kMaxDistance)) continue;
    ++reachable;
    recalled += found[i] >= 0;
    nearest += found[i] >= 0 && static_cast<std::uint64_t>(found[i]) == best;
  }
  state.counters["stored"] = static_cast<double>(n);
  state.counters["queries"] = static_cast<double>(queries.size());
  state.counters["matches"] = static_cast<double>(matches.size());
  state.counters["recall"] = static_cast<double>(recalled) / static_cast<double>(reachable);
  state.counters["recall_nearest"] = static_cast<double>(nearest) / static_cast<double>(reachable);
}
BENCHMARK(BM_IndexMatch)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond)->UseRealTime();

#if defined(ZEB_WITH_OPENCV)
void BM_IndexMatch_OpenCV_BF(benchmark::State& state) {
  const auto& all = storedDescriptors();
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(state.range(0)), all.size());
  const auto queries = queryDescriptors();
  cv::Mat train(static_cast<int>(n), 32, CV_8U), query(static_cast<int>(queries.size()), 32, CV_8U);
  for (std::size_t i = 0; i < n; ++i)
    std::copy(all[i].begin(), all[i].end(), train.ptr<std::uint8_t>(static_cast<int>(i)));
  for (std::size_t i = 0; i < queries.size(); ++i)
    std::copy(queries[i].begin(), queries[i].end(), query.ptr<std::uint8_t>(static_cast<int>(i)));
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::vector<cv::DMatch> matches;
  for (auto _ : state) {
    matcher.match(query, train, matches);
    benchmark::DoNotOptimize(matches.data());
  }
  std::size_t below = 0;
  for (const auto& m : matches) below += m.distance < kMaxDistance;
  state.counters["stored"] = static_cast<double>(n);
  state.counters["below_limit"] = static_cast<double>(below);
}
BENCHMARK(BM_IndexMatch_OpenCV_BF)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();
#endif

}  // namespace
