// Image-target detection beside OpenCV. `detect` per rendered 640 x 480 frame
// with 1 and 10 registered targets, on 4 threads (the detector on the
// caller's thread) and on 1 (on its own thread), against ORB (2500 features) detectAndCompute,
// brute-force Hamming matching against every target's ORB descriptors and
// findHomography (RANSAC, 3 px) per target; the homography solve on 4 and 100
// exact pairs against findHomography (method 0); the pooled RANSAC on 500
// best-first pairs with 50% outliers against findHomography (RANSAC), with
// the share of runs that found the model ("success").
//
// Frames: the astronaut target rendered from fixed random views (0.3 to
// 0.6 m, tilt up to 35 degrees) over the rocket photograph; further targets
// are the other photographs and their quarter turns.
//
// Whole-frame detection with pose on one core (BM_DetectPose, the detector
// with one thread; run under taskset -c for one core) at 640 x 480 and
// 1280 x 720 with 1 and 4 targets, against ORB (1000 or 2500 features) +
// brute-force Hamming matching + findHomography (RANSAC, 3 px) + solvePnP
// (IPPE) on the homography's inliers per target, OpenCV on one thread.

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <unordered_set>
#include <vector>

#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/DetectorBinaryImpl.h"
#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/HomographyEstimator.h"
#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/HomographyRansac.h"
#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"

#if defined(ZEB_WITH_OPENCV)
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#endif

namespace {

using namespace ZEBSDK;

// Times whole-image target detection and its homography steps, each beside an OpenCV pipeline fed
// with the same data. scene() and sizedScene() render targets and frames once and keep them for
// the whole process; runDetector() plays their pyramids through a fresh detector. The homography
// benchmarks use makePairs() instead, whose seeds are repeated on the OpenCV side so that both
// solve the same problems. closeToTruth() judges the RANSAC results of both sides. Set-up stays
// ahead of the timed loops, and the "found" and "success" counters are shares of the iterations
// run.
constexpr double kDegree = 3.14159265358979323846 / 180.0;

// Applies one clockwise quarter turn per pass, swapping width and height each time. A 3 x 2
// picture becomes 2 x 3 and its top-left pixel (0, 0) moves to (1, 0), the top right. With zero
// turns the picture comes back as a copy.
ZEBVision::GrayImage quarterTurns(const ZEBVision::GrayImage& img, int turns) {
  ZEBVision::GrayImage out = img;
  for (int q = 0; q < turns; ++q) {
    ZEBVision::GrayImage r(out.height(), out.width());
    for (int y = 0; y < r.height(); ++y)
      for (int x = 0; x < r.width(); ++x) r(x, y) = out(y, out.height() - 1 - x);
    out = r;
  }
  return out;
}

struct Scene {
  std::shared_ptr<CameraModel> camera =
      std::make_shared<CameraModel>(640, 480, 500.0, 500.0, 320.0, 240.0, 0, 0, 0, 0, 0);
  // The astronaut has to stay first: the frames show targets[0], and a run with n targets takes
  // the first n.
  std::vector<std::shared_ptr<ImageTargetDetectableData>> targets;
  std::vector<ZEBVision::GrayImage> frames;
  // pyramids[i] is built from frames[i], so both sides of the comparison step through the same
  // views.
  std::vector<std::shared_ptr<ZEBVision::GrayImagePyramid>> pyramids;

  Scene() {
    const ZEBVision::GrayImage astronaut = zebtest::readTestImage("astronaut.jpg");
    const ZEBVision::GrayImage others[2] = {zebtest::readTestImage("camera.png"),
                                            zebtest::readTestImage("rocket.jpg")};
    targets.push_back(std::make_shared<ImageTargetDetectableData>(
        zebtest::makeImageTargetFromPicture(astronaut, 0.18, "astronaut")));
    // i runs from 0 to 8 and adds nine different pictures: 0 to 2 are the astronaut turned once,
    // twice and three times; from 3 on the rocket (odd i) and the camera picture (even i)
    // alternate, each meeting all three turns. For i = 4 that is the camera picture turned twice.
    for (int i = 0; targets.size() < 10; ++i)
      targets.push_back(
          std::make_shared<ImageTargetDetectableData>(zebtest::makeImageTargetFromPicture(
              quarterTurns(i < 3 ? astronaut : others[i % 2], 1 + i % 3), 0.18,
              "other" + std::to_string(i))));
    const ZEBVision::GrayImage background =
        zebtest::fitBackground(zebtest::readTestImage("rocket.jpg"), 640, 480);
    std::mt19937 rng(7);
    for (int i = 0; i < 8; ++i) {
      const ZEBVision::SE3d pose = zebtest::randomTargetPose(rng, 0.3, 0.6, 35 * kDegree, 0.05);
      frames.push_back(
          zebtest::renderTargetView(*camera, pose, zebtest::pictureOf(*targets[0]), background));
      pyramids.push_back(ZEBVision::makeImagePyramid(frames.back(), 4, 0.5));
    }
  }
};

// Built on the first call and shared from then on. The library may call a benchmark function
// several times to settle its iteration count, and the static keeps that from rendering everything
// again.
const Scene& scene() {
  static const Scene s;
  return s;
}

// Detects the first `numTargets` targets on the frames in turn; "found" is
// the share of frames with the astronaut found.
void runDetector(benchmark::State& state, const std::shared_ptr<CameraModel>& camera,
                 const std::vector<std::shared_ptr<ZEBVision::GrayImagePyramid>>& pyramids,
                 int numTargets, int threads) {
  // A new detector per call, so nothing carries over between target or thread counts; adding
  // targets and training the index are not timed.
  DetectorBinaryImpl detector;
  DetectorBinarySettings settings;
  settings.descriptorMinDist = 70;
  settings.homographyErrThreshold = 3.0;
  settings.threads = static_cast<std::uint8_t>(threads);
  detector.setSettings(settings);
  detector.setCamera(camera);
  detector.applySettings();
  std::unordered_set<std::string> names;
  // numTargets must not exceed the ten targets of scene(), as the index is not checked.
  for (int i = 0; i < numTargets; ++i) {
    detector.addTarget(scene().targets[std::size_t(i)], false);
    names.insert(scene().targets[std::size_t(i)]->mTargetName);
  }
  // Comes after the last addTarget(), so that the index is trained with all targets of this run
  // registered, and before the first detect().
  detector.trainIndex(1);
  std::size_t k = 0, found = 0, frames = 0;
  for (auto _ : state) {
    detector.detect(names, pyramids[k], TrackerNodeData{});
    const auto it = detector.getResults().find("astronaut");
    // The comparison adds 0 or 1. A missing entry short-circuits, so the end iterator is never
    // dereferenced; an entry without inliers counts as not found.
    found += it != detector.getResults().end() && it->second.inlierCount > 0;
    ++frames;
    k = (k + 1) % pyramids.size();
  }
  state.counters["found"] = double(found) / double(frames);
}

void BM_Detect(benchmark::State& state) {
  const Scene& s = scene();
  runDetector(state, s.camera, s.pyramids, static_cast<int>(state.range(0)),
              static_cast<int>(state.range(1)));
}
// Four runs: 1 and 10 targets, each with 4 threads and with 1. Wall time is reported because the
// CPU time of the calling thread would leave out work done on other threads.
BENCHMARK(BM_Detect)
    ->ArgsProduct({{1, 10}, {4, 1}})
    ->ArgNames({"targets", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Frames of the astronaut target at a camera size (focal length scaled with
// the width), and the first four targets of the 640 x 480 scene.
struct SizedScene {
  std::shared_ptr<CameraModel> camera;
  // Kept beside the camera because the OpenCV pose benchmark builds its own camera matrix from
  // them.
  double focal, cx, cy;
  std::vector<ZEBVision::GrayImage> frames;
  std::vector<std::shared_ptr<ZEBVision::GrayImagePyramid>> pyramids;

  SizedScene(int w, int h) {
    // A 1280 wide frame gets a focal length of 1000 px, which keeps the horizontal field of view
    // of the 640 wide one at 500 px.
    focal = 500.0 * w / 640.0;
    cx = w / 2.0;
    cy = h / 2.0;
    camera = std::make_shared<CameraModel>(w, h, focal, focal, cx, cy, 0, 0, 0, 0, 0);
    const Scene& base = scene();
    const ZEBVision::GrayImage background =
        zebtest::fitBackground(zebtest::readTestImage("rocket.jpg"), w, h);
    // Same seed and pose ranges as in Scene, so both frame sizes are rendered from the same
    // sequence of poses.
    std::mt19937 rng(7);
    for (int i = 0; i < 8; ++i) {
      const ZEBVision::SE3d pose = zebtest::randomTargetPose(rng, 0.3, 0.6, 35 * kDegree, 0.05);
      frames.push_back(zebtest::renderTargetView(*camera, pose,
                                                 zebtest::pictureOf(*base.targets[0]), background));
      pyramids.push_back(ZEBVision::makeImagePyramid(frames.back(), 4, 0.5));
    }
  }
};

// The first call builds both sizes, whichever is asked for. Only the width selects: 640 gives the
// small set, any other value the 1280 x 720 one.
const SizedScene& sizedScene(int w) {
  static const SizedScene vga(640, 480), hd(1280, 720);
  return w == 640 ? vga : hd;
}

void BM_DetectPose(benchmark::State& state) {
  const SizedScene& s = sizedScene(static_cast<int>(state.range(0)));
  // Arguments 0 and 2 are width and target count; the height, argument 1, follows from the width
  // and serves as a label.
  runDetector(state, s.camera, s.pyramids, static_cast<int>(state.range(2)), 1);
}
// Two products instead of one, since a single product over both widths and heights would also pair
// 640 with 720.
BENCHMARK(BM_DetectPose)
    ->ArgNames({"w", "h", "targets"})
    ->ArgsProduct({{640}, {480}, {1, 4}})
    ->ArgsProduct({{1280}, {720}, {1, 4}})
    ->Unit(benchmark::kMillisecond);

// Pairs of the view homography; `outliers` share of them replaced, the
// chance of an outlier growing along the list (best first).
ZEBVision::HomographyData makePairs(std::mt19937& rng, int n, double outliers,
                                    std::vector<bool>* isOutlier = nullptr) {
  // Must stay equal to T in closeToTruth(). For source points within 0.09 of zero the denominator
  // lies between 0.387 and 0.513, so no point is mapped near infinity.
  Eigen::Matrix3d H;
  H << 0.95, -0.2, 0.02, 0.25, 0.9, -0.01, 0.3, -0.4, 0.45;
  std::uniform_real_distribution<double> x(-0.09, 0.09), view(-0.6, 0.6), unit(0.0, 1.0);
  // Coordinates are in units of the focal length: half a pixel at 500 px is 0.001.
  std::normal_distribution<double> noise(0.0, 0.5 / 500.0);
  ZEBVision::HomographyData d;
  for (int i = 0; i < n; ++i) {
    const Eigen::Vector2d p(x(rng), x(rng));
    // Runs from 0.4 to 1.6 times the share. With 0.5 the first pair is an outlier with chance 0.2
    // and the last with 0.8, 0.5 on average; with 0 there are none. The max() avoids a division by
    // zero for a single pair.
    const double chance = outliers * (0.4 + 1.2 * double(i) / double(std::max(n - 1, 1)));
    const bool out = unit(rng) < chance;
    d.src.push_back(p);
    d.dst.push_back(out ? Eigen::Vector2d(view(rng), view(rng))
                        : Eigen::Vector2d((H * p.homogeneous()).hnormalized() +
                                          Eigen::Vector2d(noise(rng), noise(rng))));
    // Appended in step with the pairs, so flag i belongs to pair i; a null pointer means the
    // caller does not need the flags.
    if (isOutlier) isOutlier->push_back(out);
  }
  return d;
}

// Compares where the two matrices send the points, not their elements, because a homography is
// fixed only up to scale: twice T passes as well. Outliers are skipped, and a single inlier
// landing more than 0.006 away (3 px at a focal length of 500) fails the whole model.
bool closeToTruth(const Eigen::Matrix3d& H, const ZEBVision::HomographyData& d,
                  const std::vector<bool>& outlier) {
  Eigen::Matrix3d T;
  T << 0.95, -0.2, 0.02, 0.25, 0.9, -0.01, 0.3, -0.4, 0.45;
  for (std::size_t i = 0; i < d.src.size(); ++i)
    if (!outlier[i] &&
        ((H * d.src[i].homogeneous()).hnormalized() - (T * d.src[i].homogeneous()).hnormalized())
                .norm() > 3.0 / 500.0)
      return false;
  return true;
}

void BM_Estimate(benchmark::State& state) {
  std::mt19937 rng(1);
  const ZEBVision::HomographyData d = makePairs(rng, int(state.range(0)), 0.0);
  ZEBVision::HomographyEstimator<double> est;
  est.normalizationEnabled = false;
  Eigen::Matrix3d H;
  for (auto _ : state) benchmark::DoNotOptimize(est.estimate(H, d, {}));
}
BENCHMARK(BM_Estimate)->Arg(4)->Arg(100);

void BM_PooledRansac(benchmark::State& state) {
  std::mt19937 rng(2);
  std::vector<ZEBVision::HomographyData> sets;
  // Sized in advance, so that makePairs() can be given the address of each set's flags.
  std::vector<std::vector<bool>> outliers(16);
  for (int i = 0; i < 16; ++i) sets.push_back(makePairs(rng, 500, 0.5, &outliers[std::size_t(i)]));
  ZEBVision::HomographyRansac ransac;
  ransac.settings.normalizationEnabled = false;
  ransac.settings.errorThreshold = 3.0 / 500.0;
  ransac.settings.minIterations = 100;
  ransac.settings.maxIterations = 300;
  // Integer division: 500 / 30 is 16, so the value is 17.
  ransac.settings.poolCount = 500 / 30 + 1;
  std::size_t k = 0, success = 0, runs = 0;
  for (auto _ : state) {
    const bool ok = ransac.estimateHomographyRansac(sets[k]);
    // The homography is read only after a successful run. This check is inside the timed loop, as
    // it is in the OpenCV counterpart.
    success += ok && closeToTruth(ransac.result.homography, sets[k], outliers[k]);
    ++runs;
    k = (k + 1) % sets.size();
  }
  state.counters["success"] = double(success) / double(runs);
}
BENCHMARK(BM_PooledRansac)->Unit(benchmark::kMicrosecond);

#if defined(ZEB_WITH_OPENCV)
std::vector<cv::Point2f> points(const std::vector<Eigen::Vector2d>& v) {
  std::vector<cv::Point2f> out;
  for (const auto& p : v) out.emplace_back(float(p.x()), float(p.y()));
  return out;
}

// Copies row by row, so the image's own row spacing does not matter and the result owns its
// pixels.
cv::Mat asMat(const ZEBVision::GrayImage& img) {
  cv::Mat m(img.height(), img.width(), CV_8UC1);
  for (int y = 0; y < img.height(); ++y)
    std::memcpy(m.ptr(y), img.row(y), std::size_t(img.width()));
  return m;
}

void BM_OpenCV_ORB_BFMatcher_FindHomography(benchmark::State& state) {
  const Scene& s = scene();
  cv::Ptr<cv::ORB> orb = cv::ORB::create(2500);
  std::vector<std::vector<cv::KeyPoint>> targetKeys(std::size_t(state.range(0)));
  std::vector<cv::Mat> targetDesc(std::size_t(state.range(0)));
  // The targets' features are computed once, ahead of the loop; only the frame's features are
  // timed.
  for (int i = 0; i < state.range(0); ++i)
    orb->detectAndCompute(asMat(s.targets[std::size_t(i)]->mImages[0]), cv::noArray(),
                          targetKeys[std::size_t(i)], targetDesc[std::size_t(i)]);
  std::vector<cv::Mat> frames;
  for (const auto& f : s.frames) frames.push_back(asMat(f));
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::size_t k = 0, found = 0, runs = 0;
  for (auto _ : state) {
    std::vector<cv::KeyPoint> keys;
    cv::Mat desc;
    orb->detectAndCompute(frames[k], cv::noArray(), keys, desc);
    for (int t = 0; t < state.range(0); ++t) {
      std::vector<cv::DMatch> matches;
      // Every frame descriptor is paired with its nearest target descriptor, however far away, so
      // many pairs are wrong and RANSAC has to sort them out.
      matcher.match(desc, targetDesc[std::size_t(t)], matches);
      std::vector<cv::Point2f> a, b;
      for (const auto& m : matches) {
        a.push_back(targetKeys[std::size_t(t)][std::size_t(m.trainIdx)].pt);
        b.push_back(keys[std::size_t(m.queryIdx)].pt);
      }
      // findHomography needs at least four pairs and throws on fewer.
      if (a.size() < 4) continue;
      cv::Mat inliers;
      const cv::Mat H = cv::findHomography(a, b, cv::RANSAC, 3.0, inliers);
      // Only target 0, the astronaut shown in the frames, counts, and only with at least 16
      // inliers; matching the others just adds to the time.
      if (t == 0) found += !H.empty() && cv::countNonZero(inliers) > 15;
    }
    ++runs;
    k = (k + 1) % frames.size();
  }
  state.counters["found"] = double(found) / double(runs);
}
BENCHMARK(BM_OpenCV_ORB_BFMatcher_FindHomography)
    ->Arg(1)
    ->Arg(10)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: width, height, targets, ORB features.
void BM_OpenCV_ORB_Pose(benchmark::State& state) {
  cv::setNumThreads(1);
  const Scene& base = scene();
  const SizedScene& s = sizedScene(static_cast<int>(state.range(0)));
  const int numTargets = static_cast<int>(state.range(2));
  cv::Ptr<cv::ORB> orb = cv::ORB::create(static_cast<int>(state.range(3)));
  std::vector<std::vector<cv::Point3f>> targetPoints(static_cast<std::size_t>(numTargets));
  std::vector<cv::Mat> targetDesc(static_cast<std::size_t>(numTargets));
  for (int i = 0; i < numTargets; ++i) {
    const auto& t = *base.targets[std::size_t(i)];
    std::vector<cv::KeyPoint> keys;
    orb->detectAndCompute(asMat(t.mImages[0]), cv::noArray(), keys, targetDesc[std::size_t(i)]);
    // Keypoints become points on the target's plane z = 0 in physical units. Their order is kept,
    // because trainIdx of a match indexes this list.
    for (const auto& kp : keys)
      targetPoints[std::size_t(i)].emplace_back(float(kp.pt.x * t.mFactorFromImageToPhysics.x()),
                                                float(kp.pt.y * t.mFactorFromImageToPhysics.y()),
                                                0.f);
  }
  std::vector<cv::Mat> frames;
  for (const auto& f : s.frames) frames.push_back(asMat(f));
  const cv::Matx33d K(s.focal, 0, s.cx, 0, s.focal, s.cy, 0, 0, 1);
  cv::BFMatcher matcher(cv::NORM_HAMMING);
  std::size_t k = 0, found = 0, runs = 0;
  for (auto _ : state) {
    std::vector<cv::KeyPoint> keys;
    cv::Mat desc;
    orb->detectAndCompute(frames[k], cv::noArray(), keys, desc);
    // A frame without descriptors skips the targets but still counts as a run, so it lowers
    // "found".
    for (int t = 0; t < numTargets && !desc.empty(); ++t) {
      std::vector<cv::DMatch> matches;
      matcher.match(desc, targetDesc[std::size_t(t)], matches);
      std::vector<cv::Point2f> a, b;
      std::vector<cv::Point3f> object;
      for (const auto& m : matches) {
        const cv::Point3f& p = targetPoints[std::size_t(t)][std::size_t(m.trainIdx)];
        // The homography maps the plane's x and y to frame pixels, so z is dropped here, while the
        // 3.0 below remains a pixel distance.
        a.emplace_back(p.x, p.y);
        object.push_back(p);
        b.push_back(keys[std::size_t(m.queryIdx)].pt);
      }
      if (a.size() < 4) continue;
      std::vector<unsigned char> inliers;
      const cv::Mat H = cv::findHomography(a, b, cv::RANSAC, 3.0, inliers);
      std::vector<cv::Point3f> inObject;
      std::vector<cv::Point2f> inImage;
      // Mask entry i belongs to pair i; both lists grow together, so solvePnP gets matching
      // points.
      for (std::size_t i = 0; i < inliers.size(); ++i)
        if (inliers[i]) inObject.push_back(object[i]), inImage.push_back(b[i]);
      if (H.empty() || inObject.size() <= 15) continue;
      cv::Vec3d rvec, tvec;
      // IPPE handles coplanar points only, which z = 0 ensures. The homography itself is not
      // passed on; it serves to pick the inliers.
      const bool ok =
          cv::solvePnP(inObject, inImage, K, cv::noArray(), rvec, tvec, false, cv::SOLVEPNP_IPPE);
      if (t == 0) found += ok;
    }
    ++runs;
    k = (k + 1) % frames.size();
  }
  state.counters["found"] = double(found) / double(runs);
}
BENCHMARK(BM_OpenCV_ORB_Pose)
    ->ArgNames({"w", "h", "targets", "orb"})
    ->ArgsProduct({{640}, {480}, {1, 4}, {1000, 2500}})
    ->ArgsProduct({{1280}, {720}, {1, 4}, {1000, 2500}})
    ->Unit(benchmark::kMillisecond);

void BM_OpenCV_FindHomography(benchmark::State& state) {
  std::mt19937 rng(1);
  // Seed 1 as in BM_Estimate, so both solve the same pairs, here rounded to float.
  const ZEBVision::HomographyData d = makePairs(rng, int(state.range(0)), 0.0);
  const auto a = points(d.src), b = points(d.dst);
  for (auto _ : state) benchmark::DoNotOptimize(cv::findHomography(a, b, 0));
}
BENCHMARK(BM_OpenCV_FindHomography)->Arg(4)->Arg(100);

void BM_OpenCV_FindHomographyRansac(benchmark::State& state) {
  // Seed 2 and the same makePairs() calls as in BM_PooledRansac, so the two "success" shares refer
  // to the same 16 sets.
  std::mt19937 rng(2);
  std::vector<ZEBVision::HomographyData> sets;
  std::vector<std::vector<bool>> outliers(16);
  for (int i = 0; i < 16; ++i) sets.push_back(makePairs(rng, 500, 0.5, &outliers[std::size_t(i)]));
  std::vector<std::vector<cv::Point2f>> a, b;
  for (const auto& d : sets) a.push_back(points(d.src)), b.push_back(points(d.dst));
  std::size_t k = 0, success = 0, runs = 0;
  for (auto _ : state) {
    // The bound is in the pairs' own units, 3 px at a focal length of 500, equal to the one set
    // for the pooled RANSAC.
    const cv::Mat H = cv::findHomography(a[k], b[k], cv::RANSAC, 3.0 / 500.0);
    if (!H.empty()) {
      Eigen::Matrix3d E;
      // findHomography returns a matrix of doubles, which at<double> relies on; an empty result
      // was ruled out above and counts as a failure.
      for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) E(r, c) = H.at<double>(r, c);
      success += closeToTruth(E, sets[k], outliers[k]);
    }
    ++runs;
    k = (k + 1) % sets.size();
  }
  state.counters["success"] = double(success) / double(runs);
}
BENCHMARK(BM_OpenCV_FindHomographyRansac)->Unit(benchmark::kMicrosecond);
#endif

}  // namespace
