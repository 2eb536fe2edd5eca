#pragma once
// How far the image-target detector reaches in apparent size and tilt:
// single rendered 640 x 480 frames of the astronaut printed 0.18 m wide over
// the rocket photograph, each handed alone to a DetectorBinaryImpl.
//
// A cell of views has a range of apparent sizes (the picture's width in the
// frame, as a share of its stored width, when seen head-on at that
// distance) and of tilts (degrees between the picture's normal and the
// viewing axis, about a random axis in its plane); each view has a random
// in-plane rotation and position, and only views whose picture corners stand
// out of the frame by at most a tenth of its apparent width are kept (a
// picture as tall as the frame fits only so; drawn from a fixed seed, so
// every run sees the same frames). With `lens` the frames are seen through a barrel-distorting lens
// whose calibration the detector gets.
//
// A view counts as found when the detector accepts it and its homography
// puts the picture's four corners within 10 px of the truth on average;
// accepted views further out count as off (mostly 10-20 px at the smallest
// sizes, where 20 inliers carry the homography). Times are of `detect` alone,
// on one thread as the detector node runs it.
//
// Single-threaded; frames are rendered per cell on the caller's thread.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "ZEBSDK/ObjectTracker/Detector/ImageTarget/DetectorBinaryImpl.h"
#include "ZEBVision/Image/ImageOP.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"

namespace zebtest {

struct ReachCell {
  std::string label;
  double size0 = 0.3, size1 = 0.6;   // apparent size, share of the stored width
  double tilt0 = 0.0, tilt1 = 30.0;  // degrees
  bool lens = false;
  int views = 24;
};

struct ReachRow {
  std::string label;
  int views = 0, found = 0, off = 0;  // off: accepted, corners more than 10 px out
  double meanMs = 0.0, maxMs = 0.0;
  double rate() const { return views > 0 ? double(found) / double(views) : 0.0; }
};

// The detector's settings at the configuration's defaults, on one thread.
inline ZEBSDK::DetectorBinarySettings defaultReachSettings() {
  ZEBSDK::DetectorBinarySettings s;
  s.descriptorMinDist = 70;
  s.fastThresholdSetting = 20;
  s.homographyErrThreshold = 3.0;
  s.homographyMinIter = 800;
  s.threads = 1;
  return s;
}

// The rows of the reach table: sizes under 30 degrees of tilt, tilts at
// 0.35 to 0.6 times the stored size, and the lens row.
inline std::vector<ReachCell> reachTable(int views = 24) {
  std::vector<ReachCell> cells;
  for (const double s : {0.15, 0.2, 0.25, 0.3, 0.5, 0.8, 1.0})
    cells.push_back({"size " + std::to_string(s).substr(0, 4), s, s, 0.0, 30.0, false, views});
  for (int t = 0; t < 60; t += 10)
    cells.push_back({"tilt " + std::to_string(t) + "-" + std::to_string(t + 10), 0.35, 0.6,
                     double(t), double(t + 10), false, views});
  cells.push_back({"lens", 0.3, 0.6, 0.0, 30.0, true, views});
  return cells;
}

class DetectorReach {
 public:
  static constexpr double kWidth = 0.18;  // metres, printed
  static constexpr double kFocal = 500.0;

  explicit DetectorReach(const ImageTargetBuildOptions& build = {},
                         const ZEBSDK::DetectorBinarySettings& settings = defaultReachSettings())
      : mTarget(std::make_shared<ZEBSDK::ImageTargetDetectableData>(makeImageTargetFromPicture(
            readTestImage("astronaut.jpg"), kWidth, "astronaut", build))),
        mBackground(fitBackground(readTestImage("rocket.jpg"), 640, 480)) {
    for (const bool lens : {false, true}) {
      auto camera = std::make_shared<ZEBSDK::CameraModel>(640, 480, kFocal, kFocal, 320.0, 240.0,
                                                          lens ? -0.28 : 0.0, lens ? 0.09 : 0.0,
                                                          0.0, 0.0, 0.0);
      auto& detector = mDetectors[lens ? 1 : 0];
      detector = std::make_unique<ZEBSDK::DetectorBinaryImpl>();
      detector->setSettings(settings);
      detector->setCamera(camera);
      detector->applySettings();
      detector->addTarget(mTarget, false);
      detector->trainIndex(1);
      mCameras[lens ? 1 : 0] = camera;
    }
    mRays = makeCameraRays(*mCameras[1]);
  }

  std::size_t keypoints() const { return mTarget->mKeypoints.size(); }

  // Views of a cell, each with the picture (nearly) wholly in the frame.
  std::vector<ZEBVision::SE3d> poses(const ReachCell& cell, std::uint32_t seed) const {
    const double kPi = 3.14159265358979323846, deg = kPi / 180.0;
    const ZEBSDK::CameraModel& camera = *mCameras[cell.lens ? 1 : 0];
    const double storedWidth = mTarget->mImages[0].width();
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<ZEBVision::SE3d> out;
    for (int attempt = 0; attempt < 1000000 && int(out.size()) < cell.views; ++attempt) {
      const double size = cell.size0 + (cell.size1 - cell.size0) * unit(rng);
      const double distance = kFocal * kWidth / (size * storedWidth);
      const double tilt = (cell.tilt0 + (cell.tilt1 - cell.tilt0) * unit(rng)) * deg;
      const double axisAngle = 2 * kPi * unit(rng), roll = 2 * kPi * unit(rng);
      const Eigen::Vector3d axis(std::cos(axisAngle), std::sin(axisAngle), 0.0);
      const Eigen::Quaterniond q =
          Eigen::Quaterniond(Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ())) *
          Eigen::Quaterniond(Eigen::AngleAxisd(tilt, axis));
      // Centres where the picture can fit, so that large views are not all refused.
      const double half = std::min(0.45 * size * storedWidth, 239.0);
      const Eigen::Vector2d centre = camera.normalize(half + (640 - 2 * half) * unit(rng),
                                                      half + (480 - 2 * half) * unit(rng));
      const ZEBVision::SE3d pose(q.normalized(), distance * centre.homogeneous());
      if (inView(camera, pose, 0.1 * size * storedWidth)) out.push_back(pose);
    }
    return out;
  }

  ReachRow measure(const ReachCell& cell, std::uint32_t seed) {
    ReachRow row;
    row.label = cell.label;
    ZEBSDK::DetectorBinaryImpl& detector = *mDetectors[cell.lens ? 1 : 0];
    const PlanarPicture picture = pictureOf(*mTarget);
    double totalMs = 0.0;
    for (const ZEBVision::SE3d& truth : poses(cell, seed)) {
      const ZEBVision::GrayImage frame =
          cell.lens ? renderTargetViewThroughLens(mRays, truth, picture, mBackground)
                    : renderTargetView(*mCameras[0], truth, picture, mBackground);
      auto pyramid = ZEBVision::makeImagePyramid(frame, 4, 0.5);
      const auto start = std::chrono::steady_clock::now();
      detector.detect({"astronaut"}, pyramid, ZEBSDK::TrackerNodeData{});
      const double ms =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
      totalMs += ms;
      row.maxMs = std::max(row.maxMs, ms);
      ++row.views;
      const auto it = detector.getResults().find("astronaut");
      if (it == detector.getResults().end() || it->second.inlierCount == 0) continue;
      if (cornerError(it->second.homography, truth) < 10.0)
        ++row.found;
      else
        ++row.off;
    }
    row.meanMs = row.views > 0 ? totalMs / row.views : 0.0;
    return row;
  }

 private:
  std::array<Eigen::Vector3d, 4> corners() const {
    const Eigen::Vector2d lt = mTarget->mTargetLeftTopObjPoint,
                          rb = mTarget->mTargetRightBottomObjPoint;
    return {Eigen::Vector3d(lt.x(), lt.y(), 0), Eigen::Vector3d(rb.x(), lt.y(), 0),
            Eigen::Vector3d(rb.x(), rb.y(), 0), Eigen::Vector3d(lt.x(), rb.y(), 0)};
  }

  // Whether every corner lies in the frame or at most `overhang` pixels out.
  bool inView(const ZEBSDK::CameraModel& camera, const ZEBVision::SE3d& pose,
              double overhang) const {
    for (const Eigen::Vector3d& c : corners()) {
      const Eigen::Vector3d p = pose * c;
      if (!(p.z() > 0.05)) return false;
      const Eigen::Vector2d uv = camera.project(p);
      if (!(uv.x() >= -overhang && uv.y() >= -overhang && uv.x() <= 639 + overhang &&
            uv.y() <= 479 + overhang))
        return false;
    }
    return true;
  }

  // Mean distance (pixels at the focal length) between the corners the
  // homography gives and the true ones, both undistorted.
  double cornerError(const Eigen::Matrix3d& H, const ZEBVision::SE3d& truth) const {
    double sum = 0.0;
    for (const Eigen::Vector3d& c : corners()) {
      const Eigen::Vector2d est = (H * Eigen::Vector3d(c.x(), c.y(), 1.0)).hnormalized();
      sum += (est - (truth * c).hnormalized()).norm() * kFocal;
    }
    return sum / 4.0;
  }

  std::shared_ptr<ZEBSDK::ImageTargetDetectableData> mTarget;
  ZEBVision::GrayImage mBackground;
  std::array<std::shared_ptr<ZEBSDK::CameraModel>, 2> mCameras;
  std::array<std::unique_ptr<ZEBSDK::DetectorBinaryImpl>, 2> mDetectors;
  CameraRays mRays;
};

}  // namespace zebtest
