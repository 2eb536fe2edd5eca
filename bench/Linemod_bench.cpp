// The template detector's per-image work at camera sizes: Sobel derivatives,
// the grey per-image processing of a gradient pyramid level (quantised
// orientations), and the linear memories of the default cell sizes per
// frame; the first two beside their OpenCV counterparts (cv::Sobel to float,
// and the quantised orientations of cv::linemod::ColorGradient). OpenCV runs
// with its default thread pool and on one thread ("/cv_threads:1").
// The image is a photograph scaled to the size, so that gradients and
// orientations are those of a real scene.
//
// Matching at 640 x 480 (needs an X display for the renders): the assimp
// test model OBJ/spider.obj trained by our trainer (1000 templates of 127 or
// 63 features, seeded), rendered at the pose of its first template over the
// photograph; `match` with the first 100 or all 1000 templates on 1 and 4
// threads, threshold 60, beside cv::linemod::Detector::match with two
// levels (T 5 and 8) whose templates come from addTemplate on renders of the
// same views (coloured by surface normals, masked by depth). OpenCV 4.6
// refines only templates of at most 63 features (an assertion in its
// similarityLocal), so it runs with 63.

#include <benchmark/benchmark.h>

#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ZEBVision/Detection/Linemod/ColorGradientPyramid.h"
#include "ZEBVision/Detection/LinemodDetector.h"
#include "ZEBVision/Image/ImageOP.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/MeshToImageRenderer.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#if defined(ZEB_WITH_OPENCV_RGBD)
#include <opencv2/rgbd/linemod.hpp>
#endif
#endif

namespace {

using namespace ZEBVision;
using namespace ZEBVision::Linemod;

GrayImage photograph(int w, int h) {
  const RGBImage colour = loadRGBImage(
      (std::filesystem::path(ZEB_TEST_DATA_DIR) / "images" / "rocket.jpg").string(), false);
  GrayImage grey = rgbToGray(colour);
  GrayImage scaled(ImageSize{w, h});
  resizeBilinear(grey, scaled);
  return scaled;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h"})->Args({640, 480})->Args({1280, 720})->Unit(benchmark::kMicrosecond);
}

void BM_ApplySobel(benchmark::State& state) {
  const GrayImage image = photograph(state.range(0), state.range(1));
  DerivativePair d;
  SobelScratch scratch;
  for (auto _ : state) {
    applySobel(image, d, 0, scratch, true);
    benchmark::DoNotOptimize(d[1].data());
  }
}
BENCHMARK(BM_ApplySobel)->Apply(sizes);

// The detection set: kernel 7, weak threshold 40, one Sobel task.
void BM_QuantizedOrientations(benchmark::State& state) {
  const GrayImage image = photograph(state.range(0), state.range(1));
  ColorGradientPyramid pyramid{LinemodParameter().test};
  for (auto _ : state) {
    pyramid.quantizedOrientations(image);
    benchmark::DoNotOptimize(pyramid.quantizedAngle.data());
  }
}
BENCHMARK(BM_QuantizedOrientations)->Apply(sizes);

// Both levels with the default cell sizes as matching prepares them: per
// level the first T on the calling thread, each further T on a task (or all
// on the calling thread, "tasks:0"). "kept:1" keeps the map from frame to
// frame, whose buffers are then written over instead of allocated: some
// 26 MB per 1280 x 720 frame, which otherwise come back as fresh pages.
void BM_LinearMemoriesPerFrame(benchmark::State& state) {
  const GrayImage image = photograph(state.range(0), state.range(1));
  const LinemodParameter parameter;
  const LinemodDetector detector(parameter);
  ColorGradientPyramid pyramid(parameter.test);
  pyramid.image = image.clone();
  pyramid.quantizedOrientations(pyramid.image);
  std::vector<GrayImage> levels{pyramid.quantizedAngle};
  pyramid.pyrDown();
  levels.push_back(pyramid.quantizedAngle);
  const bool parallel = state.range(2) != 0;
  const bool kept = state.range(3) != 0;
  LinearMemoryMap keptMemories;
  for (auto _ : state) {
    LinearMemoryMap frameMemories;
    LinearMemoryMap& memories = kept ? keptMemories : frameMemories;
    for (unsigned level = 0; level < levels.size(); ++level) {
      std::mutex mutex;
      const std::vector<int>& cells = parameter.pyramidLevels[level];
      std::vector<std::future<void>> tasks;
      for (std::size_t k = 1; k < cells.size(); ++k)
        tasks.push_back(
            std::async(parallel ? std::launch::async : std::launch::deferred, [&, k, level] {
              detector.computeLinearMemories(cells[k], level, levels[level], mutex, memories);
            }));
      detector.computeLinearMemories(cells[0], level, levels[level], mutex, memories);
      for (auto& task : tasks) task.get();
    }
    benchmark::DoNotOptimize(memories.size());
  }
}
BENCHMARK(BM_LinearMemoriesPerFrame)
    ->ArgNames({"w", "h", "tasks", "kept"})
    ->ArgsProduct({{640}, {480}, {1, 0}, {0, 1}})
    ->ArgsProduct({{1280}, {720}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// CPU time of all threads of the process: on a loaded machine the wall
// time of a threaded call also counts the waits for a free core.
double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}
void cpuPerIteration(benchmark::State& state, double start) {
  state.counters["all_threads_cpu_ms"] =
      1e3 * (processCpuSeconds() - start) /
      double(std::max<benchmark::IterationCount>(state.iterations(), 1));
}

// The trained spider, its template poses and the frame it is matched in.
struct SpiderMatching {
  const CameraIntrinsics camera = CameraIntrinsics::fromPinhole(640, 480, 500, 500, 320, 240);
  ObjectModel<float> model;
  std::unique_ptr<LinemodDetector> detector;  // all templates
  std::vector<TemplatePyramid> templates;
  std::unique_ptr<OpenGL::MeshToImageRenderer> renderer;
  GrayImage frame;
  bool ready = false;

  explicit SpiderMatching(std::size_t features) {
    model.modelPath = std::filesystem::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "spider.obj";
    model.name = "spider";
    model.mesh = std::make_shared<MeshModel>(model.modelPath, "", true, model.scale);
    const auto edges = std::make_shared<EdgeModel>(*model.mesh, EdgeModel::Settings{}, 42u);
    LinemodParameter p;
    p.seed = 42;
    p.num_features = features;
    detector = std::make_unique<LinemodDetector>(p);
    const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                       ("zeb_linemod_bench_" + std::to_string(::getpid()) + ".dat");
    const int trained = detector->trainer->trainModel(path, model, camera, edges);
    std::filesystem::remove(path);
    renderer = std::make_unique<OpenGL::MeshToImageRenderer>(camera, model.mesh);
    if (trained != kTrained || !renderer->isInitialized()) return;
    templates = detector->trainer->templates.at("spider");
    // The first view over the photograph, shaded by the normals' z.
    frame = photograph(640, 480);
    renderer->render(pose(0));
    for (int y = 0; y < 480; ++y)
      for (int x = 0; x < 640; ++x)
        if (renderer->depthImage()(x, y)[0] > 0.0f)
          frame(x, y)[0] = static_cast<unsigned char>(
              std::clamp(127.5f * (renderer->normalImage()(x, y)[2] + 1.0f), 0.0f, 255.0f));
    ready = true;
  }

  SE3<float> pose(std::size_t id) const {
    const Template& t = templates[id][0];
    Eigen::Quaternionf q;
    q.coeffs() = t.rotation;
    return SE3<float>(q.normalized(), t.translation);
  }
};

SpiderMatching& spiderMatching(std::size_t features) {
  static std::map<std::size_t, std::unique_ptr<SpiderMatching>> trained;
  std::unique_ptr<SpiderMatching>& s = trained[features];
  if (!s) s = std::make_unique<SpiderMatching>(features);
  return *s;
}

void BM_Match(benchmark::State& state) {
  SpiderMatching& s = spiderMatching(static_cast<std::size_t>(state.range(2)));
  if (!s.ready) return state.SkipWithError("training or rendering failed (no display?)");
  LinemodParameter p = s.detector->parameter;
  p.multithread_num_thread = static_cast<int>(state.range(1));
  LinemodDetector detector(p);
  const std::size_t count = std::min<std::size_t>(s.templates.size(), state.range(0));
  detector.trainer->templates["spider"].assign(s.templates.begin(),
                                               s.templates.begin() + std::ptrdiff_t(count));
  std::size_t matches = 0;
  const double cpuStart = processCpuSeconds();
  for (auto _ : state)
    matches = detector.match(s.frame, p.matching_threshold, {}, false, std::nullopt).first.size();
  cpuPerIteration(state, cpuStart);
  state.counters["templates"] = double(count);
  state.counters["matches"] = double(matches);
}
BENCHMARK(BM_Match)
    ->ArgNames({"templates", "threads", "features"})
    ->ArgsProduct({{100, 1000}, {1, 4}, {127, 63}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

#if defined(ZEB_WITH_OPENCV)

void cvSizes(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "cv_threads"})->Unit(benchmark::kMicrosecond);
  for (int threads : {-1, 1}) b->Args({640, 480, threads})->Args({1280, 720, threads});
}

struct CvThreads {
  explicit CvThreads(int n) { cv::setNumThreads(n); }
  ~CvThreads() { cv::setNumThreads(-1); }
};

cv::Mat asMat(const GrayImage& image) {
  return cv::Mat(image.height(), image.width(), CV_8UC1, const_cast<unsigned char*>(image.bytes()),
                 static_cast<std::size_t>(image.rowBytes()));
}

void BM_CV_Sobel(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const GrayImage image = photograph(state.range(0), state.range(1));
  const cv::Mat src = asMat(image);
  cv::Mat dx, dy;
  for (auto _ : state) {
    cv::Sobel(src, dx, CV_32F, 1, 0, 3);
    cv::Sobel(src, dy, CV_32F, 0, 1, 3);
    benchmark::DoNotOptimize(dy.data);
  }
}
BENCHMARK(BM_CV_Sobel)->Apply(cvSizes);

#if defined(ZEB_WITH_OPENCV_RGBD)
// OpenCV's gradient modality computes the quantised orientations when its
// pyramid is made; quantize() hands them out.
void BM_CV_ColorGradientQuantizedOrientations(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(2)));
  const GrayImage image = photograph(state.range(0), state.range(1));
  const cv::Mat src = asMat(image);
  const cv::Ptr<cv::linemod::ColorGradient> modality =
      cv::linemod::ColorGradient::create(40.0f, 63, 55.0f);
  cv::Mat quantized;
  for (auto _ : state) {
    const cv::Ptr<cv::linemod::QuantizedPyramid> pyramid = modality->process(src);
    pyramid->quantize(quantized);
    benchmark::DoNotOptimize(quantized.data);
  }
}
BENCHMARK(BM_CV_ColorGradientQuantizedOrientations)->Apply(cvSizes);

// OpenCV's detector with the templates of the first `count` views.
cv::Ptr<cv::linemod::Detector> openCvSpider(std::size_t count) {
  static std::vector<std::vector<cv::linemod::Template>> added = [] {
    std::vector<std::vector<cv::linemod::Template>> all;
    SpiderMatching& s = spiderMatching(63);
    if (!s.ready) return all;
    const std::vector<cv::Ptr<cv::linemod::Modality>> modalities{
        cv::linemod::ColorGradient::create(10.0f, 63, 55.0f)};
    cv::linemod::Detector detector(modalities, {5, 8});
    cv::Mat colour(480, 640, CV_8UC3), mask(480, 640, CV_8UC1);
    for (std::size_t id = 0; id < s.templates.size(); ++id) {
      s.renderer->render(s.pose(id));
      for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x) {
          const auto& n = s.renderer->normalImage()(x, y);
          auto channel = [&](int c) { return static_cast<unsigned char>(127.5f * (n[c] + 1.0f)); };
          colour.at<cv::Vec3b>(y, x) = cv::Vec3b(channel(2), channel(1), channel(0));
          mask.at<unsigned char>(y, x) = s.renderer->depthImage()(x, y)[0] > 0.0f ? 255 : 0;
        }
      const int templateId = detector.addTemplate({colour}, "spider", mask);
      if (templateId >= 0) all.push_back(detector.getTemplates("spider", templateId));
    }
    return all;
  }();
  const std::vector<cv::Ptr<cv::linemod::Modality>> modalities{
      cv::linemod::ColorGradient::create(10.0f, 63, 55.0f)};
  auto detector = cv::makePtr<cv::linemod::Detector>(modalities, std::vector<int>{5, 8});
  for (std::size_t id = 0; id < std::min(count, added.size()); ++id)
    detector->addSyntheticTemplate(added[id], "spider");
  return detector;
}

void BM_CV_LinemodMatch(benchmark::State& state) {
  CvThreads threads(static_cast<int>(state.range(1)));
  SpiderMatching& s = spiderMatching(63);
  if (!s.ready) return state.SkipWithError("training or rendering failed (no display?)");
  const cv::Ptr<cv::linemod::Detector> detector =
      openCvSpider(static_cast<std::size_t>(state.range(0)));
  const std::vector<cv::Mat> sources{asMat(s.frame)};
  std::vector<cv::linemod::Match> matches;
  const double cpuStart = processCpuSeconds();
  for (auto _ : state) detector->match(sources, 60.0f, matches);
  cpuPerIteration(state, cpuStart);
  state.counters["templates"] = double(detector->numTemplates());
  state.counters["matches"] = double(matches.size());
}
BENCHMARK(BM_CV_LinemodMatch)
    ->ArgNames({"templates", "cv_threads"})
    ->ArgsProduct({{100, 1000}, {1, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
#endif

#endif

}  // namespace
