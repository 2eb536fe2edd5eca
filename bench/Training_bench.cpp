// Template training of the assimp test model OBJ/spider.obj (read in
// millimetres) for a 640 x 480 camera, under an X display:
// - the CPU part per view (projection of the sharp and silhouette edges,
//   visible samples, features and cropping) with the visibility computed
//   beforehand, and per template made;
// - the GL part per view (the two visibility queries, in passes of 16);
// - a default run (1000 templates, counters: templates, seconds per template);
// - cv::linemod::Detector::addTemplate on a rendered view of the same model
//   (the default LINE detector: colour gradients, pyramid T 5 and 8);
// - sortByPairDistance of 190 of 3000 pixel positions.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <unistd.h>

#include "ZEBVision/Detection/LinemodTrainer.h"
#include "ZEBVision/Geometry/Sort.h"
#include "ZEBVision/Image/ObjectModel.h"
#include "ZEBVision/Renderer/EdgeModel.h"
#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/MeshToImageRenderer.h"
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"

#if defined(ZEB_WITH_OPENCV_RGBD)
#include <opencv2/core.hpp>
#include <opencv2/rgbd/linemod.hpp>
#endif

namespace {

using namespace ZEBVision;
using namespace ZEBVision::Linemod;

const CameraIntrinsics kCamera = CameraIntrinsics::fromPinhole(640, 480, 500, 500, 320, 240);

struct Spider {
  ObjectModel<float> model;
  std::shared_ptr<EdgeModel> edges;
  // The first sharpEdges entries of the edge model's face pairs are used as the sharp edges, so
  // this number is both a count and an upper index.
  std::size_t sharpEdges = 0;
};

const Spider& spider() {
  // Loading the mesh and building the edge model happen once, on the first call. The benchmarks
  // fetch the spider before their loops, which keeps this out of the timings.
  static const Spider s = [] {
    Spider m;
    m.model.modelPath = std::filesystem::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "spider.obj";
    m.model.name = "spider";
    m.model.mesh = std::make_shared<MeshModel>(m.model.modelPath, "", true, m.model.scale);
    m.edges = std::make_shared<EdgeModel>(*m.model.mesh, EdgeModel::Settings{}, 42u);
    m.sharpEdges = static_cast<std::size_t>(m.edges->numSharpEdges);
    return m;
  }();
  return s;
}

// A fixed seed lets separate trainers start from the same random state, so repeated runs are
// comparable.
LinemodParameter seeded() {
  LinemodParameter p;
  p.seed = 42;
  return p;
}

std::unique_ptr<OpenGL::MultiPoseMeshOcclusionTester> tester() {
  const Spider& s = spider();
  std::vector<Eigen::Vector3f> vertices, sharp;
  for (const MeshModel::Vertex& v : s.model.mesh->vertices) vertices.push_back(v.position);
  // Samples of the sharp edges belong to the model and are given to the tester once, laid end to
  // end in edge order. Silhouette points depend on the pose and are passed with each query
  // instead.
  for (std::size_t i = 0; i < s.sharpEdges; ++i)
    sharp.insert(sharp.end(), s.edges->facePairs[i].samplePoints.begin(),
                 s.edges->facePairs[i].samplePoints.end());
  return std::make_unique<OpenGL::MultiPoseMeshOcclusionTester>(kCamera, vertices,
                                                                s.model.mesh->indices, sharp);
}

// The first 64 training views, drawn once: the shell points come from the
// thread's engine, which a second draw would continue.
const std::vector<SE3<float>>& views() {
  static const std::vector<SE3<float>> poses = [] {
    std::vector<SE3<float>> p =
        LinemodTrainer(seeded()).sampleViewpoints(spider().model.mesh->centroid, spider().model);
    // Exactly 64 poses, a multiple of 16: the batch loops take poses.begin() + first + 16 as an
    // end without checking it, so another size must also divide by 16.
    p.resize(64);
    return p;
  }();
  return poses;
}

void BM_TrainingCpuPerView(benchmark::State& state) {
  const Spider& s = spider();
  const std::vector<SE3<float>>& poses = views();
  auto gl = tester();
  // Without a usable GL context the visibility cannot be computed, so the benchmark reports itself
  // as skipped.
  if (!gl->isInitialized()) return state.SkipWithError("no GL");
  std::vector<std::vector<bool>> sharpVisible, silhouetteVisible;
  // Batches are appended in order, so entry k of both visibility lists belongs to poses[k]; pose
  // 35, for example, is entry 3 of the third batch. The timed loop relies on this.
  for (std::size_t first = 0; first < poses.size(); first += 16) {
    const std::vector<SE3<float>> batch(poses.begin() + std::ptrdiff_t(first),
                                        poses.begin() + std::ptrdiff_t(first + 16));
    std::vector<std::vector<Eigen::Vector3f>> points;
    for (const SE3<float>& pose : batch)
      points.push_back(projectViewSamples(*s.edges, s.sharpEdges, pose, kCamera).silhouettePoints);
    // The query's result is a temporary that lives until the loop ends, so its flag vectors can be
    // moved out instead of copied.
    for (auto& v : gl->calculateVisibleSamplePoints(batch)) sharpVisible.push_back(std::move(v));
    for (auto& v : gl->calculateVisibleSamplePoints(batch, points))
      silhouetteVisible.push_back(std::move(v));
  }
  // This counter hides the function views() for the rest of the scope; the poses have to be
  // fetched before it.
  std::int64_t views = 0, templates = 0;
  for (auto _ : state) {
    // A new trainer for each pass keeps templates from piling up over the iterations. Its
    // construction is part of the measured time, spread over 64 views.
    LinemodTrainer trainer(seeded());
    for (std::size_t k = 0; k < poses.size(); ++k) {
      // The projection is repeated inside the loop because it belongs to the CPU cost being
      // measured; only the visibility comes from the preparation above.
      const ViewSamples view = projectViewSamples(*s.edges, s.sharpEdges, poses[k], kCamera);
      // A negative result means no template was made from the view. The comparison adds 1 or 0, so
      // templates can end up lower than views.
      templates += trainer.extractTemplateFeatures(
                       visibleSamples(view, sharpVisible[k], silhouetteVisible[k]), "spider",
                       poses[k], 2) >= 0;
    }
    views += std::int64_t(poses.size());
  }
  // kIsRate divides the count by the elapsed time and kInvert turns that over, which gives seconds
  // per view. A pass over 64 views in 3.2 ms yields 0.00005 s, which the console prints with a
  // micro suffix as 50u.
  state.counters["per_view_us"] =
      benchmark::Counter(double(views), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["per_template_us"] = benchmark::Counter(
      double(templates), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(views);
}
BENCHMARK(BM_TrainingCpuPerView)->Unit(benchmark::kMillisecond);

void BM_TrainingGlPerView(benchmark::State& state) {
  const Spider& s = spider();
  const std::vector<SE3<float>>& poses = views();
  auto gl = tester();
  if (!gl->isInitialized()) return state.SkipWithError("no GL");
  // The silhouette points are projected ahead of the loop, so that only the GL queries are timed.
  // They are grouped like the batches: 64 poses make 4 groups, and pose k goes to group k / 16.
  std::vector<std::vector<std::vector<Eigen::Vector3f>>> points(poses.size() / 16);
  for (std::size_t k = 0; k < poses.size(); ++k)
    points[k / 16].push_back(
        projectViewSamples(*s.edges, s.sharpEdges, poses[k], kCamera).silhouettePoints);
  std::int64_t views = 0;
  for (auto _ : state) {
    for (std::size_t first = 0; first < poses.size(); first += 16) {
      const std::vector<SE3<float>> batch(poses.begin() + std::ptrdiff_t(first),
                                          poses.begin() + std::ptrdiff_t(first + 16));
      // The sharp-edge query needs only the poses, as the tester already holds those points; the
      // second query brings its own points for each view. Both results must be consumed or the
      // calls could be dropped.
      benchmark::DoNotOptimize(gl->calculateVisibleSamplePoints(batch));
      benchmark::DoNotOptimize(gl->calculateVisibleSamplePoints(batch, points[first / 16]));
    }
    views += std::int64_t(poses.size());
  }
  state.counters["per_view_us"] =
      benchmark::Counter(double(views), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TrainingGlPerView)->Unit(benchmark::kMillisecond);

void BM_TrainingDefaultRun(benchmark::State& state) {
  const Spider& s = spider();
  // The process id in the name keeps benchmark processes that run at the same time from writing to
  // the same file.
  const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     ("zeb_training_bench_" + std::to_string(::getpid()) + ".dat");
  std::int64_t templates = 0;
  for (auto _ : state) {
    LinemodTrainer trainer(seeded());
    if (trainer.trainModel(path, s.model, kCamera, s.edges) != kTrained)
      state.SkipWithError("training failed");
    templates += std::int64_t(trainer.getNumTemplates("spider"));
  }
  // Runs after a failed training too; removing a file that does not exist is not an error here.
  std::filesystem::remove(path);
  state.counters["templates"] = double(templates) / double(state.iterations());
  state.counters["per_template_us"] = benchmark::Counter(
      double(templates), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
// A default run is long, so it is fixed at one iteration instead of letting the library choose a
// count.
BENCHMARK(BM_TrainingDefaultRun)->Unit(benchmark::kSecond)->Iterations(1);

#if defined(ZEB_WITH_OPENCV_RGBD)
// One rendered view of the spider (the first training pose), coloured by
// its surface normals so that creases show as well as the outline, and its
// mask (the pixels with depth).
void BM_OpenCvAddTemplate(benchmark::State& state) {
  OpenGL::MeshToImageRenderer renderer(kCamera, spider().model.mesh);
  if (!renderer.isInitialized()) return state.SkipWithError("no GL");
  renderer.render(views()[0]);
  cv::Mat colour(kCamera.height, kCamera.width, CV_8UC3),
      mask(kCamera.height, kCamera.width, CV_8UC1);
  for (int y = 0; y < kCamera.height; ++y)
    for (int x = 0; x < kCamera.width; ++x) {
      const auto& n = renderer.normalImage()(x, y);
      // Maps a normal component from [-1, 1] to [0, 255]: -1 gives 0, 0 gives 127 after
      // truncation, and 1 gives 255.
      auto channel = [&](int c) { return static_cast<unsigned char>(127.5f * (n[c] + 1.0f)); };
      // The channels are stored in reverse because OpenCV orders colours blue, green, red, so the
      // x component ends up in red. The matrix is indexed by row first, the renderer's images by x
      // first.
      colour.at<cv::Vec3b>(y, x) = cv::Vec3b(channel(2), channel(1), channel(0));
      mask.at<unsigned char>(y, x) = renderer.depthImage()(x, y)[0] > 0.0f ? 255 : 0;
    }
  state.counters["mask_pixels"] = cv::countNonZero(mask);
  const cv::Ptr<cv::linemod::Detector> detector = cv::linemod::getDefaultLINE();
  // One image per modality is expected, and the default LINE detector has only the colour
  // gradients.
  const std::vector<cv::Mat> sources = {colour};
  std::int64_t added = 0;
  for (auto _ : state) {
    // addTemplate returns -1 when it cannot extract a template, and such calls are not counted.
    // The detector is shared by all iterations, so its "spider" class grows by one template with
    // each success.
    added += detector->addTemplate(sources, "spider", mask) >= 0;
  }
  state.counters["per_template_us"] =
      benchmark::Counter(double(added), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_OpenCvAddTemplate)->Unit(benchmark::kMillisecond);
#endif

void BM_SortByPairDistance(benchmark::State& state) {
  std::mt19937 engine(3);
  // Both bounds are inclusive, so the points cover the pixels of a 640 x 480 image. The same pixel
  // may be drawn more than once.
  std::uniform_int_distribution<int> x(0, 639), y(0, 479);
  std::vector<Eigen::Vector2i> points(3000);
  for (Eigen::Vector2i& p : points) p = {x(engine), y(engine)};
  for (auto _ : state) benchmark::DoNotOptimize(sortByPairDistance(points, 0, 190, 42u));
}
BENCHMARK(BM_SortByPairDistance)->Unit(benchmark::kMillisecond);

}  // namespace
