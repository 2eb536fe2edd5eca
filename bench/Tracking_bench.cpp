// Image-target tracking beside OpenCV, on the same data in the same run:
//  - Patch8x8Matcher::run (r = 3, 5; 16 as in a widened search) against
//    matchTemplate (TM_CCOEFF_NORMED) + minMaxLoc on the same (2r + 9)-square
//    window;
//  - extractWarpedPatch8x8 against warpAffine to 8x8 (bilinear);
//  - ESM (40x30 template, model 8, at most 5 iterations) against
//    findTransformECC (MOTION_HOMOGRAPHY, 5 iterations);
//  - ImageTargetTrackerImpl::track per 640x480 frame (one target, a smooth
//    path) against ORB (1000 features) + BFMatcher (Hamming, cross-check) +
//    findHomography (RANSAC, 3 px) against the target's ORB descriptors.
// OpenCV runs on one thread, like our code.
// The target is a photograph from tests/data/images, rendered with the test
// renderer.

#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include <Eigen/Geometry>

#include "ZEBSDK/ObjectTracker/Tracker/ESMAligner.h"
#include "ZEBSDK/ObjectTracker/Tracker/ImageTarget/ImageTargetTrackerImpl.h"
#include "ZEBSDK/ObjectTracker/Tracker/Patch8x8Matcher.h"
#include "ZEBVision/Image/ImageOP.h"
#include "targets/Target.h"
#include "targets/TargetManager.h"
#include "targets/TrackableData.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>
#endif

namespace {

using namespace ZEBSDK;
using ZEBVision::GrayImage;
using SE3d = ZEBVision::SE3<double>;

// Reads and scales the file on each call. The benchmarks keep the result in static case data, so
// none of this is timed.
GrayImage photo(int w, int h) {
  const GrayImage src =
      ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/astronaut.jpg", false);
  GrayImage dst(w, h);
  ZEBVision::resizeBilinear(src, dst);
  return dst;
}

#if defined(ZEB_WITH_OPENCV)
// Our side runs on one thread; so does OpenCV here.
struct SingleThreadedOpenCV {
  SingleThreadedOpenCV() { cv::setNumThreads(1); }
  // The setting is global to the process, so the destructor returns it to OpenCV's default on
  // whichever path the benchmark ends.
  ~SingleThreadedOpenCV() { cv::setNumThreads(-1); }
};

// Wraps the pixels without copying them. The image must outlive the returned matrix, and the
// matrix must only be read, since the const_cast removes the protection.
cv::Mat asMat(const GrayImage& img) {
  return cv::Mat(img.height(), img.width(), CV_8U, const_cast<std::uint8_t*>(img.bytes()),
                 static_cast<std::size_t>(img.rowBytes()));
}
#endif

// ---- Patch search ------------------------------------------------------------

struct PatchCase {
  GrayImage image = photo(640, 480);
  std::vector<std::pair<double, double>> centres;
  std::vector<Patch8x8> templates;
  PatchCase() {
    // The matcher benchmark and its OpenCV counterpart each build their own PatchCase. The fixed
    // seed gives both the same templates and centres.
    std::mt19937 rng(3);
    for (int i = 0; i < 256; ++i) {
      // x lies in 40..599 and y in 40..439. The margin covers the widest search: at r = 16 the
      // window reaches 20 pixels to each side, so it spans at least 20 and at most 619 in x, and
      // at most 459 in y.
      const int x = 40 + int(rng() % 560), y = 40 + int(rng() % 400);
      Patch8x8 t;
      // The patch starts at (x - 2, y - 5), whereas one centred on (x, y) with its middle at index
      // 4 would start at (x - 4, y - 4). The true match is therefore 2 pixels right and 1 up from
      // the search centre, inside even the smallest radius of 3.
      for (int r = 0; r < 8; ++r)
        for (int c = 0; c < 8; ++c) t[r * 8 + c] = image(x - 2 + c, y - 5 + r)[0];
      templates.push_back(t);
      centres.emplace_back(x, y);
    }
  }
};

void BM_PatchMatcher(benchmark::State& state) {
  static const PatchCase data;
  Patch8x8Matcher matcher;
  matcher.setSearchRadius(static_cast<std::uint8_t>(state.range(0)));
  std::size_t i = 0;
  for (auto _ : state) {
    const PatchMatch m = matcher.run(data.templates[i].data(), data.image, data.centres[i], 0);
    benchmark::DoNotOptimize(m);
    // The mask works as modulo because there are 256 cases, a power of two; it must change
    // together with that number.
    i = (i + 1) & 255;
  }
}
BENCHMARK(BM_PatchMatcher)->Arg(3)->Arg(5)->Arg(16);

#if defined(ZEB_WITH_OPENCV)
void BM_PatchMatcherOpenCV(benchmark::State& state) {
  const SingleThreadedOpenCV oneThread;
  static const PatchCase data;
  const int r = static_cast<int>(state.range(0));
  const cv::Mat image = asMat(data.image);
  cv::Mat result;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto [x, y] = data.centres[i];
    // The 8x8 template has 2r + 2 positions per axis in this window. For r = 3 the window is 15
    // wide, the result is 8 x 8, and the exact match lies at (5, 2): the centred position (3, 3)
    // moved by (2, -1).
    const cv::Mat window = image(cv::Rect(int(x) - r - 4, int(y) - r - 4, 2 * r + 9, 2 * r + 9));
    const cv::Mat templ(8, 8, CV_8U, const_cast<std::uint8_t*>(data.templates[i].data()));
    cv::matchTemplate(window, templ, result, cv::TM_CCOEFF_NORMED);
    double best = 0.0;
    // The position is requested as well as the score, since a patch search has to deliver the
    // displacement.
    cv::Point at;
    cv::minMaxLoc(result, nullptr, &best, nullptr, &at);
    benchmark::DoNotOptimize(best);
    i = (i + 1) & 255;
  }
}
BENCHMARK(BM_PatchMatcherOpenCV)->Arg(3)->Arg(5)->Arg(16);
#endif

// ---- Warped patch extraction --------------------------------------------------

void BM_ExtractWarpedPatch(benchmark::State& state) {
  static const PatchCase data;
  PatchWarp warp;
  // The steps give the movement in the image for one patch column and one patch row. They are
  // neither axis-aligned nor of unit length, so the general warp is exercised.
  warp.stepX = {0.93, 0.21};
  warp.stepY = {-0.18, 1.07};
  Patch8x8 out;
  std::size_t i = 0;
  for (auto _ : state) {
    // The fractional offsets keep the patch centre between pixels, so the samples need
    // interpolation.
    warp.centre = {data.centres[i].first + 0.37, data.centres[i].second + 0.61};
    benchmark::DoNotOptimize(extractWarpedPatch8x8(out.data(), data.image, warp));
    i = (i + 1) & 255;
  }
}
BENCHMARK(BM_ExtractWarpedPatch);

#if defined(ZEB_WITH_OPENCV)
void BM_ExtractWarpedPatchOpenCV(benchmark::State& state) {
  const SingleThreadedOpenCV oneThread;
  static const PatchCase data;
  const cv::Mat image = asMat(data.image);
  cv::Mat out(8, 8, CV_8U);
  std::size_t i = 0;
  for (auto _ : state) {
    const double cx = data.centres[i].first + 0.37, cy = data.centres[i].second + 0.61;
    // Destination (c, r) samples source centre + (c - 4) stepX + (r - 4) stepY.
    const cv::Mat M = (cv::Mat_<double>(2, 3) << 0.93, -0.18, cx - 4 * 0.93 + 4 * 0.18, 0.21, 1.07,
                       cy - 4 * 0.21 - 4 * 1.07);
    // WARP_INVERSE_MAP makes OpenCV use M directly as the map from destination to source; without
    // it M would be inverted first. Destination (4, 4) then lands exactly on (cx, cy), because the
    // step terms cancel against the translation.
    cv::warpAffine(image, out, M, cv::Size(8, 8), cv::INTER_LINEAR | cv::WARP_INVERSE_MAP);
    benchmark::DoNotOptimize(out.data);
    i = (i + 1) & 255;
  }
}
BENCHMARK(BM_ExtractWarpedPatchOpenCV);
#endif

// ---- ESM ---------------------------------------------------------------------

struct EsmCase {
  GrayImage current = photo(160, 120);
  GrayImage templ;
  Eigen::Matrix3d start = Eigen::Matrix3d::Identity();
  EsmCase() {
    // The template: the current image seen through a small homography.
    Eigen::Matrix3d H;
    // Maps template pixels into the current image. Corner (0, 0) goes to (61, 43) and corner (39,
    // 29) to about (101.2, 70.6) after division by 1.0049, so the template stays well within the
    // 160 x 120 image.
    H << 1.02, 0.03, 61.0, -0.02, 0.99, 43.0, 0.0002, -0.0001, 1.0;
    templ = GrayImage(40, 30);
    for (int y = 0; y < 30; ++y)
      for (int x = 0; x < 40; ++x) {
        const Eigen::Vector3d p = H * Eigen::Vector3d(x, y, 1);
        templ(x, y)[0] = std::uint8_t(
            std::lround(zebtest::sampleBilinear(current, p.x() / p.z(), p.y() / p.z())));
      }
    // The start is a pure translation, 1.5 pixels off the true one on both axes (59.5 for 61, 44.5
    // for 43). The small rotation, scale and perspective terms are left for the aligner to
    // recover.
    start(0, 2) = 59.5;
    start(1, 2) = 44.5;
  }
};

void BM_ESM(benchmark::State& state) {
  static const EsmCase data;
  ESMAligner aligner;
  ESMAligner::Parameters p;
  p.maxIterations = 5;
  p.errorThreshold = 0.0;  // run the full cap, like the ECC comparison
  p.updateThreshold = 0.0;
  p.minErrorDecrease = -1.0;
  p.motionModel = 8;
  aligner.setParameters(p);
  // Set once before the loop, so the work done on the template here is not part of the time per
  // run.
  aligner.setTemplate(data.templ);
  for (auto _ : state) {
    // Each run is reset and begins again at the same start; otherwise later iterations would not
    // repeat the same alignment.
    aligner.resetRun();
    aligner.runESMIterations(data.current, data.start);
    benchmark::DoNotOptimize(aligner.getHomography().data());
  }
  // Both counters are read after the loop and so describe the last run only.
  state.counters["updates"] = aligner.getIteration();
  state.counters["error"] = aligner.getErrors().back();
}
BENCHMARK(BM_ESM)->Unit(benchmark::kMicrosecond);

#if defined(ZEB_WITH_OPENCV)
void BM_ESMOpenCV(benchmark::State& state) {
  const SingleThreadedOpenCV oneThread;
  static const EsmCase data;
  const cv::Mat current = asMat(data.current), templ = asMat(data.templ);
  int updates = 0;
  for (auto _ : state) {
    // ECC maps template coordinates into the input image, like our H.
    cv::Mat warp = (cv::Mat_<float>(3, 3) << 1, 0, float(data.start(0, 2)), 0, 1,
                    float(data.start(1, 2)), 0, 0, 1);
    // findTransformECC throws when the alignment fails, for example when the images do not
    // correlate. Such a run still counts in the time but not in the counter.
    try {
      // With COUNT alone no epsilon test ends the run early, and a filter size of 1 means no
      // smoothing. The warp is both input and output, which is why it is rebuilt for each run.
      cv::findTransformECC(templ, current, warp, cv::MOTION_HOMOGRAPHY,
                           cv::TermCriteria(cv::TermCriteria::COUNT, 5, 0), cv::noArray(), 1);
      ++updates;
    } catch (const cv::Exception&) {
    }
    benchmark::DoNotOptimize(warp.data);
  }
  // A total over the whole benchmark, to be read against the iteration count.
  state.counters["converged_runs"] = updates;
}
BENCHMARK(BM_ESMOpenCV)->Unit(benchmark::kMicrosecond);
#endif

// ---- track per frame ---------------------------------------------------------

struct TrackCase {
  zebtest::PlanarPicture picture;
  std::shared_ptr<ImageTargetTrackableData> trackable;
  std::shared_ptr<CameraModel> camera = std::make_shared<CameraModel>();
  std::vector<SE3d> poses;
  std::vector<std::shared_ptr<ZEBVision::GrayImagePyramid>> frames;

  TrackCase() {
    const ImageTargetDetectableData target =
        zebtest::makeImageTargetFromPicture(photo(320, 320), 0.18, "astronaut");
    picture = zebtest::pictureOf(target);
    // The manager lives only in this constructor; the shared pointer taken from it keeps the
    // trackable data alive afterwards.
    TargetManager manager(nullptr);
    manager.addImageTargetTrackableData(&target);
    trackable = manager.imageTrackableData.at("astronaut");
    camera->setCalibration(640, 480, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
    const GrayImage background = zebtest::fitBackground(
        ZEBVision::readImageFile(std::string(ZEB_TEST_DATA_DIR) + "/images/rocket.jpg", false), 640,
        480);
    for (int i = 0; i < 24; ++i) {
      const double a = 2.0 * M_PI * i / 24.0;
      // The tilt about x varies between 0.2 and 0.5 radians and the turn about z between -0.2 and
      // 0.2. Both are periodic in a, so the path closes and the wrap from view 23 to view 0 is an
      // ordinary step.
      const Eigen::Quaterniond q(
          Eigen::AngleAxisd(0.2 * std::sin(a), Eigen::Vector3d::UnitZ()) *
          Eigen::AngleAxisd(0.35 + 0.15 * std::cos(a), Eigen::Vector3d::UnitX()));
      poses.emplace_back(q, Eigen::Vector3d(0.03 * std::cos(a), 0.02 * std::sin(a), 0.42));
      // The pyramids are made here, so BM_Track times tracking without their construction.
      frames.push_back(ZEBVision::makeImagePyramid(
          zebtest::renderTargetView(*camera, poses.back(), picture, background), 4, 0.5));
    }
  }
};

void BM_Track(benchmark::State& state) {
  static const TrackCase data;
  ImageTargetTrackerImpl tracker(data.camera);
  tracker.addTarget(data.trackable);
  tracker.initialize(0.5);
  const std::unordered_map<std::string, bool> names{{"astronaut", true}};
  std::int64_t frame = 0, tracked = 0;
  for (auto _ : state) {
    const std::size_t i = static_cast<std::size_t>(frame % 24);
    // Looking up the state and setting the pose are kept out of the timing.
    state.PauseTiming();
    // On the first frame, and after each loss, the target is given the true pose of the view about
    // to be tracked. One failure therefore costs one frame in tracked_share instead of all that
    // follow.
    const ImageTrackerRuntime* r = tracker.findRuntime("astronaut");
    if (r == nullptr || !r->tracked)
      tracker.setTargetPose("astronaut", TaggedId{frame, 255}, data.poses[i]);
    state.ResumeTiming();
    tracker.track(data.frames[i], TaggedId{frame, 255}, names);
    tracked += tracker.findRuntime("astronaut")->tracked;
    ++frame;
  }
  state.counters["tracked_share"] = double(tracked) / double(std::max<std::int64_t>(frame, 1));
}
BENCHMARK(BM_Track)->Unit(benchmark::kMillisecond);

#if defined(ZEB_WITH_OPENCV)
void BM_TrackOpenCV(benchmark::State& state) {
  const SingleThreadedOpenCV oneThread;
  static const TrackCase data;
  auto orb = cv::ORB::create(1000);
  std::vector<cv::KeyPoint> targetKeys, frameKeys;
  cv::Mat targetDesc, frameDesc;
  orb->detectAndCompute(asMat(data.picture.image), cv::noArray(), targetKeys, targetDesc);
  // Cross-check keeps a pair only if each descriptor is the other's nearest.
  cv::BFMatcher matcher(cv::NORM_HAMMING, true);
  std::size_t frame = 0;
  std::int64_t found = 0, runs = 0;
  for (auto _ : state) {
    const cv::Mat img = asMat(data.frames[frame % 24]->getImage(0));
    orb->detectAndCompute(img, cv::noArray(), frameKeys, frameDesc);
    std::vector<cv::DMatch> matches;
    // The target is the query side and the frame the train side, so queryIdx must index targetKeys
    // and trainIdx frameKeys; swapping the arguments swaps both.
    matcher.match(targetDesc, frameDesc, matches);
    std::vector<cv::Point2f> a, b;
    for (const auto& m : matches) {
      a.push_back(targetKeys[m.queryIdx].pt);
      b.push_back(frameKeys[m.trainIdx].pt);
    }
    // A homography needs four point pairs. Frames with fewer are counted as runs without a result.
    if (a.size() >= 4) {
      const cv::Mat H = cv::findHomography(a, b, cv::RANSAC, 3.0);
      // RANSAC returns an empty matrix when it finds no model. The share tells how often a
      // homography came back, not how accurate it was.
      found += !H.empty();
    }
    ++runs;
    ++frame;
  }
  state.counters["found_share"] = double(found) / double(std::max<std::int64_t>(runs, 1));
}
BENCHMARK(BM_TrackOpenCV)->Unit(benchmark::kMillisecond);
#endif

}  // namespace
