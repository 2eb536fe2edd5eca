// The CAD edge tracker on the frames of its sequence test: the spider model
// (0.19 m long) on a smooth orbit 0.35 to 0.5 m away, 60 rendered frames of
// 640 x 480. refinePose per frame with the CAD tracker's parameters (16
// hypotheses, 2 iterations, 4 threads), the GPU visibility pass of one
// batch of 16 poses on its own, and on the same frames one iteration of
// OpenCV's RAPID (cv::rapid::rapid) with about as many search lines as a
// hypothesis has visible sample points and a similar search length, beside
// the CPU work of one hypothesis in one iteration on one thread. The CAD
// target tracker's track per frame on the same frames (refinePose with its
// checks and hand-over), and OpenCV's OLS tracker (cv::rapid::OLSTracker)
// per frame from the true first pose; ViSP's edge tracker
// (vpMbEdgeTracker::track) per frame from the disturbed first pose. The
// counters give the mesh, edge, sample-point and moving-edge counts and the
// pose errors (median and 95th percentile; rotation in degrees, translation
// in percent of the distance). Needs an X display (Mesa renders in software).

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ZEBSDK/ObjectTracker/Tracker/CAD/CADTrackerImpl.h"
#include "ZEBVision/Renderer/OpenGL/MultiPoseMeshOcclusionTester.h"
#include "ZEBVision/Tracking/EdgeSearch.h"
#include "ZEBVision/Tracking/EdgeTracker.h"
#include "bench/EdgeTrackerFrames.h"
#include "targets/TrackableData.h"

#if defined(ZEB_WITH_OPENCV_RAPID)
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/rapid.hpp>
#endif
#if defined(ZEB_WITH_VISP)
#include <cstdlib>
#include <system_error>

#include "bench/ViSPEdgeTracker.h"
#endif

namespace {

using namespace ZEBVision;
using Vec3 = Eigen::Vector3f;
using Sequence = zebbench::EdgeSequence;
using Errors = zebbench::PoseErrors;
constexpr int kFrames = zebbench::kEdgeFrames;
const Sequence& sequence() { return zebbench::edgeSequence(); }

void addModelCounters(benchmark::State& state, const Sequence& s) {
  std::size_t sharpPoints = 0, allPoints = 0;
  for (std::size_t e = 0; e < s.edgeModel->facePairs.size(); ++e) {
    const std::size_t n = s.edgeModel->facePairs[e].samplePoints.size();
    allPoints += n;
    if (std::int64_t(e) < s.edgeModel->numSharpEdges) sharpPoints += n;
  }
  state.counters["triangles"] = double(s.mesh->indices.size() / 3);
  state.counters["sharp_edges"] = s.edgeModel->numSharpEdges;
  state.counters["considered_edges"] = s.edgeModel->numConsideredEdges;
  state.counters["sharp_points"] = double(sharpPoints);
  state.counters["all_points"] = double(allPoints);
}

// One frame per iteration, back to back; the sequence restarts from the
// disturbed first pose after its last frame.
void BM_EdgeTrackerRefinePose(benchmark::State& state) {
  const Sequence& s = sequence();
  EdgeTracker<float> tracker(s.camera, *s.mesh, s.edgeModel, EdgeTracker<float>::Parameters{});
  Errors errors;
  int k = 0, tracked = 0;
  for (auto _ : state) {
    if (k == 0) tracker.setInitStates({s.start}, {});
    tracker.setImage(s.frames[std::size_t(k)], 3, 1.0f);
    tracked += tracker.refinePose() ? 1 : 0;
    state.PauseTiming();
    errors.add(tracker.getBestPose(), s.truth[std::size_t(k)]);
    k = (k + 1) % kFrames;
    state.ResumeTiming();
  }
  addModelCounters(state, s);
  errors.report(state);
  state.counters["tracked"] = double(tracked) / double(state.iterations());
  state.counters["hypothesis_iterations"] = 16 * 2;
}
BENCHMARK(BM_EdgeTrackerRefinePose)->Unit(benchmark::kMillisecond)->Iterations(2 * kFrames);

// The CAD target tracker's track on the same frames from the same start:
// refinePose plus the tracker's frame checks, image hand-over and result.
void BM_CADTrackerTrack(benchmark::State& state) {
  const Sequence& s = sequence();
  auto model = std::make_shared<ObjectModel<float>>();
  model->name = "spider";
  model->mesh = s.mesh;
  auto target = std::make_shared<ZEBSDK::CADTargetTrackableData>();
  target->name = "spider";
  target->model = model;
  target->edgeModel = s.edgeModel;
  ZEBSDK::CADTrackerImpl tracker(
      std::make_shared<ZEBSDK::CameraModel>(640, 480, 600, 600, 322, 236, 0, 0, 0, 0, 0));
  tracker.initialize();
  if (!tracker.addTarget(target)) {
    state.SkipWithError("the target was not added");
    return;
  }
  const std::unordered_map<std::string, bool> names{{"spider", false}};
  Errors errors;
  int k = 0, tracked = 0;
  std::int64_t id = 0;
  for (auto _ : state) {
    if (k == 0) {
      state.PauseTiming();
      // A fresh start from the disturbed first pose, as a detection gives it.
      ZEBSDK::CADCandidate start;
      start.pose = s.start.cast<double>();
      start.score = 1.0;
      tracker.setTargetPose("spider", ZEBSDK::TaggedId{id, 255}, {start});
      tracker.track(GrayImage(), ZEBSDK::TaggedId{id++, 255}, names);  // not tracked: restart
      state.ResumeTiming();
    }
    tracker.track(*s.frames[std::size_t(k)], ZEBSDK::TaggedId{id++, 255}, names);
    state.PauseTiming();
    const ZEBSDK::TargetTrackingState* result = tracker.findState("spider");
    tracked += result->tracked ? 1 : 0;
    errors.add(result->pose, s.truth[std::size_t(k)]);
    k = (k + 1) % kFrames;
    state.ResumeTiming();
  }
  errors.report(state);
  state.counters["tracked"] = double(tracked) / double(state.iterations());
}
BENCHMARK(BM_CADTrackerTrack)->Unit(benchmark::kMillisecond)->Iterations(2 * kFrames);

// The GPU visibility pass of one batch: 16 poses near the first frame's,
// each with its active edges' sample points.
void BM_EdgeTrackerVisibilityPass(benchmark::State& state) {
  const Sequence& s = sequence();
  EdgeTracker<float> tracker(s.camera, *s.mesh, s.edgeModel, EdgeTracker<float>::Parameters{});
  std::vector<SE3<float>> poses;
  std::vector<std::vector<Vec3>> points(16);
  const std::vector<std::int32_t> sharp = sharpEdgeIndices(*s.edgeModel);
  std::size_t total = 0;
  for (int i = 0; i < 16; ++i) {
    poses.push_back(s.truth[0] * SE3<float>(Eigen::Quaternionf(
                                                Eigen::AngleAxisf(0.01f * float(i), Vec3::UnitY())),
                                            Vec3::Zero()));
    std::vector<std::int32_t> edges;
    computeActiveEdges(*s.edgeModel, sharp, tracker.getSharpSamplePoints(), poses.back(), edges,
                       points[std::size_t(i)]);
    total += points[std::size_t(i)].size();
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(
        tracker.getOcclusionTester()->calculateVisibleSamplePoints(poses, points));
  state.counters["points_per_pose"] = double(total) / 16.0;
}
BENCHMARK(BM_EdgeTrackerVisibilityPass)->Unit(benchmark::kMillisecond);

// The CPU work of one hypothesis in one iteration, on one thread: active
// edges, the edge search (range 24, the first iteration's on these frames)
// and the robust refinement, from 1 degree and 2 mm off each frame's pose.
// Visibility comes from the GPU beforehand, untimed.
void BM_EdgeTrackerHypothesisIteration(benchmark::State& state) {
  const Sequence& s = sequence();
  EdgeTracker<float> tracker(s.camera, *s.mesh, s.edgeModel, EdgeTracker<float>::Parameters{});
  const EdgeTracker<float>::Parameters& p = tracker.getParameters();
  const std::vector<std::int32_t> sharp = sharpEdgeIndices(*s.edgeModel);
  struct Frame {
    GrayImage smoothed;
    SE3<float> pose;
    std::vector<bool> visibility;
  };
  std::vector<Frame> frames;
  for (int k = 0; k < kFrames; ++k) {
    Frame f;
    tracker.setImage(s.frames[std::size_t(k)], 3, 1.0f);
    f.smoothed = tracker.getImage();
    f.pose = s.truth[std::size_t(k)] *
             SE3<float>(Eigen::Quaternionf(Eigen::AngleAxisf(float(M_PI) / 180.0f,
                                                             Vec3(0.3f, 1.0f, -0.2f).normalized())),
                        Vec3(0.002f, 0.0f, 0.0f));
    std::vector<std::int32_t> edges;
    std::vector<Vec3> points;
    computeActiveEdges(*s.edgeModel, sharp, tracker.getSharpSamplePoints(), f.pose, edges, points);
    f.visibility =
        tracker.getOcclusionTester()->calculateVisibleSamplePoints({f.pose}, {points})[0];
    frames.push_back(std::move(f));
  }
  EdgeSearchSettings settings;
  settings.minSquaredIntensityStep = p.minSquaredIntensityStep;
  settings.minGradientAlignment = p.minGradientAlignment;
  settings.suppressionRadius = static_cast<std::int8_t>(p.suppressionRadius);
  typename PoseRefinerByEdge<float>::Parameters refinerParameters;
  refinerParameters.minIterations = 2;
  refinerParameters.maxIterations = p.refinerMaxIterations;
  refinerParameters.errorThreshold = p.refinerErrorThresholdPx / 600.0f;
  refinerParameters.updateEpsilon = 1e-9f;
  Errors errors;
  std::size_t correspondences = 0, visible = 0;
  int k = 0;
  for (auto _ : state) {
    const Frame& f = frames[std::size_t(k)];
    std::vector<std::int32_t> edges;
    std::vector<Vec3> points;
    computeActiveEdges(*s.edgeModel, sharp, tracker.getSharpSamplePoints(), f.pose, edges, points);
    std::vector<EdgeCorrespondence<float>> found;
    searchEdgeCorrespondences<float>(f.smoothed, s.camera, *s.edgeModel, settings, edges,
                                     f.visibility, f.pose, found, 24);
    PoseRefinerByEdge<float> refiner(refinerParameters);
    const SE3<float> refined = refiner.refine(found, f.pose, std::make_shared<Huber<float>>());
    state.PauseTiming();
    errors.add(refined, s.truth[std::size_t(k)]);
    correspondences += found.size();
    visible += std::size_t(std::count(f.visibility.begin(), f.visibility.end(), true));
    k = (k + 1) % kFrames;
    state.ResumeTiming();
  }
  errors.report(state);
  state.counters["visible_points"] = double(visible) / double(state.iterations());
  state.counters["correspondences"] = double(correspondences) / double(state.iterations());
}
BENCHMARK(BM_EdgeTrackerHypothesisIteration)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4 * kFrames);

#if defined(ZEB_WITH_OPENCV_RAPID)
// The sequence's mesh as OpenCV's trackers take it: points and triangles.
struct CvMesh {
  cv::Mat pts3d, tris;
};

CvMesh cvMeshOf(const MeshModel& mesh) {
  CvMesh out;
  out.pts3d = cv::Mat(int(mesh.vertices.size()), 1, CV_32FC3);
  for (int i = 0; i < out.pts3d.rows; ++i) {
    const Vec3& p = mesh.vertices[std::size_t(i)].position;
    out.pts3d.at<cv::Vec3f>(i) = cv::Vec3f(p.x(), p.y(), p.z());
  }
  out.tris = cv::Mat(int(mesh.indices.size() / 3), 1, CV_32SC3);
  for (int i = 0; i < out.tris.rows; ++i)
    out.tris.at<cv::Vec3i>(i) =
        cv::Vec3i(int(mesh.indices[3 * std::size_t(i)]), int(mesh.indices[3 * std::size_t(i) + 1]),
                  int(mesh.indices[3 * std::size_t(i) + 2]));
  return out;
}

void poseToCv(const SE3<float>& pose, cv::Mat& rvec, cv::Mat& tvec) {
  const Eigen::Matrix3f R = pose.rotationMatrix();
  cv::Matx33d r;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) r(i, j) = R(i, j);
  cv::Rodrigues(r, rvec);
  tvec =
      (cv::Mat_<double>(3, 1) << pose.translation.x(), pose.translation.y(), pose.translation.z());
}

SE3<float> poseFromCv(const cv::Mat& rvec, const cv::Mat& tvec) {
  cv::Matx33d r;
  cv::Rodrigues(rvec, r);
  Eigen::Matrix3f R;
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) R(i, j) = float(r(i, j));
  return SE3<float>(
      Eigen::Quaternionf(R).normalized(),
      Vec3(float(tvec.at<double>(0)), float(tvec.at<double>(1)), float(tvec.at<double>(2))));
}

const cv::Matx33d kCvK(600, 0, 322, 0, 600, 236, 0, 0, 1);

// One RAPID iteration per frame from the previous frame's estimate, with
// `num` search lines of radius `len` pixels.
void BM_CV_RapidIteration(benchmark::State& state) {
  const Sequence& s = sequence();
  cv::setNumThreads(1);  // one thread, as the hypothesis above
  const int num = int(state.range(0)), len = int(state.range(1));
  const CvMesh mesh = cvMeshOf(*s.mesh);
  std::vector<cv::Mat> images;
  for (const auto& frame : s.frames)
    images.push_back(cv::Mat(frame->height(), frame->width(), CV_8UC1,
                             const_cast<std::uint8_t*>(&(*frame)(0, 0)[0]),
                             std::size_t(frame->rowPixels()))
                         .clone());
  cv::Mat rvec, tvec;
  Errors errors;
  int k = 0;
  for (auto _ : state) {
    if (k == 0) poseToCv(s.start, rvec, tvec);
    benchmark::DoNotOptimize(cv::rapid::rapid(images[std::size_t(k)], num, len, mesh.pts3d,
                                              mesh.tris, kCvK, rvec, tvec));
    state.PauseTiming();
    errors.add(poseFromCv(rvec, tvec), s.truth[std::size_t(k)]);
    k = (k + 1) % kFrames;
    state.ResumeTiming();
  }
  errors.report(state);
}
// As many search lines as a hypothesis has visible sample points, radius 12
// (a search range of 24).
BENCHMARK(BM_CV_RapidIteration)
    ->Args({720, 12})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4 * kFrames);

// OpenCV's OLS tracker per frame over the sequence from the true first pose
// (its default iterations), with `num` search lines of radius `len`.
void BM_CV_OLSTrackerCompute(benchmark::State& state) {
  const Sequence& s = sequence();
  cv::setNumThreads(4);  // the CAD tracker's thread count
  const int num = int(state.range(0)), len = int(state.range(1));
  const CvMesh mesh = cvMeshOf(*s.mesh);
  std::vector<cv::Mat> images;
  for (const auto& frame : s.frames) {
    const cv::Mat grey(frame->height(), frame->width(), CV_8UC1,
                       const_cast<std::uint8_t*>(&(*frame)(0, 0)[0]),
                       std::size_t(frame->rowPixels()));
    cv::Mat colour;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    images.push_back(colour);
  }
  const cv::Ptr<cv::rapid::OLSTracker> tracker =
      cv::rapid::OLSTracker::create(mesh.pts3d, mesh.tris);
  cv::Mat rvec, tvec;
  Errors errors;
  int k = 0;
  for (auto _ : state) {
    if (k == 0) {
      poseToCv(s.truth[0], rvec, tvec);
      tracker->clearState();
    }
    benchmark::DoNotOptimize(tracker->compute(images[std::size_t(k)], num, len, kCvK, rvec, tvec));
    state.PauseTiming();
    errors.add(poseFromCv(rvec, tvec), s.truth[std::size_t(k)]);
    k = (k + 1) % kFrames;
    state.ResumeTiming();
  }
  errors.report(state);
}
BENCHMARK(BM_CV_OLSTrackerCompute)
    ->Args({720, 12})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2 * kFrames);
#endif

#if defined(ZEB_WITH_VISP)
// A fresh folder under the temporary directory, removed with its content.
class TemporaryFolder {
 public:
  TemporaryFolder() {
    std::string name = (std::filesystem::temp_directory_path() / "zeb_visp_XXXXXX").string();
    if (::mkdtemp(name.data())) mPath = name;
  }
  ~TemporaryFolder() {
    std::error_code ignored;
    if (!mPath.empty()) std::filesystem::remove_all(mPath, ignored);
  }
  TemporaryFolder(const TemporaryFolder&) = delete;
  TemporaryFolder& operator=(const TemporaryFolder&) = delete;
  const std::filesystem::path& path() const { return mPath; }

 private:
  std::filesystem::path mPath;
};

zebbench::RowMajorPose rowMajorPose(const SE3<float>& pose) {
  const Eigen::Matrix3f r = pose.rotationMatrix();
  zebbench::RowMajorPose out{};
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) out[std::size_t(4 * i + j)] = r(i, j);
    out[std::size_t(4 * i + 3)] = pose.translation[i];
  }
  out[15] = 1.0;
  return out;
}

SE3<float> poseFromRowMajor(const zebbench::RowMajorPose& m) {
  Eigen::Matrix3f r;
  Vec3 t;
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) r(i, j) = float(m[std::size_t(4 * i + j)]);
    t[i] = float(m[std::size_t(4 * i + 3)]);
  }
  return SE3<float>(Eigen::Quaternionf(r).normalized(), t);
}

void setViSPImage(zebbench::ViSPEdgeTracker& tracker, const GrayImage& image) {
  tracker.setImage(&image(0, 0)[0], image.width(), image.height(), image.rowPixels());
}

// ViSP's edge tracker (vpMbEdgeTracker::track, one thread) per frame over the
// sequence from the disturbed first pose, with the mesh's triangles as its
// faces (written as .cao), hidden lines found by its scan lines or by face
// orientation alone. Moving edges are searched 12 pixels each way (as our
// range of 24) every 6 pixels along the lines (our 4 mm sample spacing is
// 4.8 to 6.9 pixels on these frames), and every 24 pixels for about as many
// moving edges as a hypothesis of ours has visible sample points. A frame
// ViSP fails on counts as lost and restarts it from its last pose; each
// pass restarts from the start.
void BM_ViSP_EdgeTrackerTrack(benchmark::State& state) {
  const Sequence& s = sequence();
  TemporaryFolder folder;
  const std::filesystem::path cao = folder.path() / "spider.cao";
  std::vector<float> xyz;
  for (const auto& v : s.mesh->vertices)
    xyz.insert(xyz.end(), {v.position.x(), v.position.y(), v.position.z()});
  const std::size_t faces =
      folder.path().empty() ? 0 : zebbench::writeCaoModel(cao, xyz, s.mesh->indices);
  if (faces == 0) {
    state.SkipWithError("the .cao model was not written");
    return;
  }
  zebbench::ViSPSettings settings;
  settings.fx = 600;
  settings.fy = 600;
  settings.cx = 322;
  settings.cy = 236;
  settings.range = unsigned(state.range(0));
  settings.sampleStep = double(state.range(1));
  settings.scanLineVisibility = state.range(2) != 0;
  zebbench::ViSPEdgeTracker tracker;
  setViSPImage(tracker, *s.frames[0]);
  if (!tracker.start(cao, settings, rowMajorPose(s.start))) {
    state.SkipWithError(("ViSP did not start: " + tracker.error()).c_str());
    return;
  }
  const zebbench::ViSPCounts atStart = tracker.counts();
  Errors errors;
  int k = 0, tracked = 0, frame = 0;
  double movingEdges = 0.0, visibleLines = 0.0;
  for (auto _ : state) {
    state.PauseTiming();
    setViSPImage(tracker, *s.frames[std::size_t(k)]);
    if (k == 0 && frame > 0) tracker.reset(rowMajorPose(s.start));
    ++frame;
    state.ResumeTiming();
    const bool ok = tracker.track();
    state.PauseTiming();
    if (!ok) tracker.reset(tracker.pose());
    tracked += ok ? 1 : 0;
    const zebbench::ViSPCounts counts = tracker.counts();
    movingEdges += counts.movingEdges;
    visibleLines += counts.visibleLines;
    errors.add(poseFromRowMajor(tracker.pose()), s.truth[std::size_t(k)]);
    k = (k + 1) % kFrames;
    state.ResumeTiming();
  }
  errors.report(state);
  const double n = double(state.iterations());
  state.counters["tracked"] = double(tracked) / n;
  state.counters["faces"] = atStart.faces;
  state.counters["lines"] = atStart.lines;
  state.counters["start_visible_lines"] = atStart.visibleLines;
  state.counters["start_moving_edges"] = atStart.movingEdges;
  state.counters["visible_lines"] = visibleLines / n;
  state.counters["moving_edges"] = movingEdges / n;
}
BENCHMARK(BM_ViSP_EdgeTrackerTrack)
    ->ArgNames({"range", "step", "scanline"})
    ->Args({12, 6, 1})
    ->Args({12, 6, 0})
    ->Args({12, 24, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2 * kFrames);
#endif

}  // namespace
