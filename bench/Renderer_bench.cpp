// Off-screen rendering and mesh import: a render with read-back of all four
// result images per pose, an occlusion query of 16 poses x 2000 points, and
// the import with face adjacency of 10k- to 100k-triangle models of
// different shapes. Needs an X display (Mesa renders in software). OpenCV
// has no counterpart.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include <benchmark/benchmark.h>

#include "ZEBVision/Renderer/MeshModel.h"
#include "ZEBVision/Renderer/OpenGL/MeshToImageRenderer.h"
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"
#include "tests/support/FileBytes.h"
#include "tests/support/MeshFiles.h"

namespace {

using namespace ZEBVision;
using namespace ZEBVision::OpenGL;
namespace fs = std::filesystem;

// A temporary OBJ file of `text()`, written on first use and removed at exit.
const fs::path& temporaryModel(const std::string& name, std::string (*text)()) {
  static std::map<std::string, fs::path> written;
  if (const auto found = written.find(name); found != written.end()) return found->second;
  if (written.empty())
    std::atexit([] {
      for (const auto& entry : written) fs::remove(entry.second);
    });
  const fs::path file =
      fs::temp_directory_path() / ("zeb_bench_" + name + "_" + std::to_string(::getpid()) + ".obj");
  zebtest::writeAll(file, text());
  return written.emplace(name, file).first->second;
}

// 2 x 252 x 99 = 49,896 triangles, radius 1.
const fs::path& sphereFile() {
  return temporaryModel("sphere50k", [] { return zebtest::sphereObj(252, 100, 1.0f); });
}

struct Model {
  const char* name;
  fs::path file;
  float scale;
  float distance;  // camera distance that frames the model
};

const Model& model(int index) {
  static const Model models[] = {
      {"spider", fs::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "spider.obj", 0.01f, 4.0f},
      {"WusonOBJ", fs::path(ZEB_ASSIMP_MODELS_DIR) / "OBJ" / "WusonOBJ.obj", 1.0f, 6.0f},
      {"sphere50k", sphereFile(), 1.0f, 4.0f},
  };
  return models[index];
}

CameraIntrinsics camera(int width, int height) {
  return CameraIntrinsics::fromPinhole(width, height, 0.9f * width, 0.9f * width, 0.5f * width,
                                       0.5f * height);
}

SE3<float> viewOf(const MeshModel& mesh, float distance, float angle) {
  const Eigen::Quaternionf rotation(
      Eigen::AngleAxisf(angle, Eigen::Vector3f(0.2f, 1.0f, 0.1f).normalized()));
  return {rotation, Eigen::Vector3f(0, 0, distance) - rotation * mesh.centroid};
}

void BM_RenderWithReadBack(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) return state.SkipWithError("no X display");
  const Model& m = model(static_cast<int>(state.range(0)));
  const auto mesh = std::make_shared<MeshModel>(m.file, "", false, m.scale);
  MeshToImageRenderer renderer(
      camera(static_cast<int>(state.range(1)), static_cast<int>(state.range(2))), mesh);
  if (!renderer.isInitialized()) return state.SkipWithError("renderer not initialised");
  float angle = 0.0f;
  for (auto _ : state) {
    renderer.render(viewOf(*mesh, m.distance, angle += 0.05f));
    benchmark::DoNotOptimize(renderer.getImage().data());
  }
  state.SetLabel(std::string(m.name) + ", " + std::to_string(mesh->indices.size() / 3) +
                 " triangles");
}
BENCHMARK(BM_RenderWithReadBack)
    ->ArgsProduct({{0, 1, 2}, {640}, {480}})
    ->Args({0, 1280, 720})
    ->Args({1, 1280, 720})
    ->Args({2, 1280, 720})
    ->Unit(benchmark::kMillisecond);

// 1, 8 or 16 poses around the 50k-triangle sphere, 2000 points on and off
// its surface: a pass of fewer poses should cost less than a full one.
void BM_OcclusionQuery2000(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) return state.SkipWithError("no X display");
  const MeshModel mesh(sphereFile(), "", false, 1.0f);
  std::vector<Eigen::Vector3f> positions;
  for (const auto& v : mesh.vertices) positions.push_back(v.position);
  std::mt19937 engine(3);
  std::normal_distribution<float> normal;
  std::uniform_real_distribution<float> radius(0.98f, 1.05f);
  std::vector<Eigen::Vector3f> points;
  for (int k = 0; k < 2000; ++k)
    points.push_back(Eigen::Vector3f(normal(engine), normal(engine), normal(engine)).normalized() *
                     radius(engine));
  MultiPoseMeshOcclusionTester tester(camera(640, 480), positions, mesh.indices, points);
  if (!tester.isInitialized()) return state.SkipWithError("tester not initialised");
  std::vector<SE3<float>> poses;
  for (int k = 0; k < state.range(0); ++k) poses.push_back(viewOf(mesh, 4.0f, 0.39f * float(k)));
  std::size_t visible = 0;
  for (auto _ : state) {
    const auto flags = tester.calculateVisibleSamplePoints(poses);
    visible = 0;
    for (const auto& pose : flags)
      visible += std::size_t(std::count(pose.begin(), pose.end(), true));
  }
  state.counters["visible"] = double(visible);
}
BENCHMARK(BM_OcclusionQuery2000)->Arg(1)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond);

// Import with face adjacency of meshes of one size whose faces meet in
// different ways: a grid (at most six faces at a vertex), a cone of 100 mm
// whose apex and base are fans of half the faces each, and faces all on one
// edge. The figures to compare are a shape's against the grid's of as many
// faces (time; peak memory from /usr/bin/time with one --benchmark_filter),
// a noisy cone's against its welded twin's and the tiny sheet's against the
// sheet's.
struct ImportCase {
  const char* name;
  std::string (*text)();
};

const ImportCase kImportCases[] = {
    {"sphere50k", [] { return zebtest::sphereObj(252, 100, 1.0f); }},
    {"grid50k", [] { return zebtest::gridObj(250, 100, 0.1f); }},
    {"cone50k", [] { return zebtest::coneObj(25000, 0.05f, 0.1f); }},
    {"grid10k", [] { return zebtest::gridObj(100, 50, 0.1f); }},
    {"fins10k", [] { return zebtest::finsObj(10000, 0.1f); }},
    // Apex and base centre unwelded, a copy per face moved by up to 1e-4 mm
    // (as six decimals of millimetres leave them): to compare with the welded
    // cone of as many faces.
    {"cone40k", [] { return zebtest::coneObj(20000, 0.05f, 0.1f); }},
    {"noisyCone40k", [] { return zebtest::coneObj(20000, 0.05f, 0.1f, 1e-7f); }},
    {"cone100k", [] { return zebtest::coneObj(50000, 0.05f, 0.1f); }},
    {"noisyCone100k", [] { return zebtest::coneObj(50000, 0.05f, 0.1f, 1e-7f); }},
    // 300 x 300 vertices, 10 cm and 2e-7 m wide: the same mesh at two sizes.
    {"sheet90k", [] { return zebtest::gridObj(299, 299, 0.1f); }},
    {"tinySheet90k", [] { return zebtest::gridObj(299, 299, 2e-7f); }},
};

void BM_ImportWithAdjacency(benchmark::State& state) {
  const ImportCase& c = kImportCases[state.range(0)];
  const fs::path& file = temporaryModel(c.name, c.text);
  std::size_t pairs = 0, faces = 0;
  for (auto _ : state) {
    const MeshModel mesh(file, "", true, 1.0f);
    pairs = mesh.adjacentFaces.size();
    faces = mesh.faces.size();
  }
  state.counters["faces"] = double(faces);
  state.counters["adjacent pairs"] = double(pairs);
  state.SetLabel(c.name);
}
BENCHMARK(BM_ImportWithAdjacency)
    ->DenseRange(0, std::size(kImportCases) - 1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
