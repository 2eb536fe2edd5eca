// A CAD target detected and tracked through the exported interface: one
// object per case (the spider, 0.19 m; Wuson, 0.15 m) over 120 rendered
// frames (90 of an orbit, 10 without it, 20 with it back), fed at camera
// rate while the test's own GL context is current, as a host that draws
// would have it. Links only libZEBAPI.so (the internal libraries would bring
// a second process-wide GL context); each object's target, frames and true
// poses come from its fixtures (make_cad_target, make_cad_frames), in
// <ZEB_CAD_FRAMES_DIR>/<name>.

#include <GLFW/glfw3.h>
#include <stb_image.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include "QUORVIX.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kCameraFps = 10.0;
#else
constexpr double kCameraFps = 30.0;
#endif
constexpr int kOrbitFrames = 90, kBackgroundFrames = 10;
constexpr double kFocal = 600.0, kCx = 322.0, kCy = 236.0;

struct TrueFrame {
  bool visible = false;
  Eigen::Quaterniond rotation = Eigen::Quaterniond::Identity();
  Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

std::vector<TrueFrame> readPoses(const std::filesystem::path& file) {
  std::vector<TrueFrame> frames;
  std::ifstream in(file);
  int index = 0, visible = 0;
  double qx, qy, qz, qw, tx, ty, tz;
  while (in >> index >> visible >> qx >> qy >> qz >> qw >> tx >> ty >> tz)
    frames.push_back({visible != 0, Eigen::Quaterniond(qw, qx, qy, qz).normalized(),
                      Eigen::Vector3d(tx, ty, tz)});
  return frames;
}

QUORVIX::Image<3> readFrame(const std::filesystem::path& file) {
  QUORVIX::Image<3> image;
  int w = 0, h = 0, channels = 0;
  unsigned char* pixels = stbi_load(file.c_str(), &w, &h, &channels, 3);
  if (pixels == nullptr) return image;
  image.width = w, image.height = h, image.stride = 3 * w;
  image.data.assign(pixels, pixels + std::size_t(3 * w * h));
  stbi_image_free(pixels);
  return image;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 1e9;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * double(v.size() - 1) + 0.5))];
}

Eigen::Vector2d project(const Eigen::Matrix3d& R, const Eigen::Vector3d& t,
                        const Eigen::Vector3d& p) {
  const Eigen::Vector3d x = R * p + t;
  return {kFocal * x.x() / x.z() + kCx, kFocal * x.y() / x.z() + kCy};
}

// Bounds near 1.5 x the worst of several Release runs on a loaded machine,
// capped by the floors a correct build must reach: found on 90 % of the
// orbit from its 10th frame, rotation median 1.5 and p95 5 degrees,
// translation median 1.5 % and p95 5 % of the distance, vertices within
// 3 px.
struct SequenceCase {
  const char* name;
  double rotationMedian, rotationP95;        // degrees
  double translationMedian, translationP95;  // share of the distance
  double vertexMedian;                       // pixels
  int backgroundReported, foundAgain;        // frames
};

void PrintTo(const SequenceCase& c, std::ostream* out) { *out << c.name; }

const SequenceCase kSequenceCases[] = {
    // Worst of the runs: 81/81 found, 0.64 / 1.02 degrees, 0.51 / 1.00 %,
    // 1.47 px, no report without the object, found again after 4 frames.
    {"spider", 0.95, 1.5, 0.0075, 0.015, 2.2, 1, 6},
    // Smaller, and its elongated body shows less of a turn about its long
    // axis: 81/81 found, 1.18 / 4.03 degrees, 0.94 / 3.55 %, 1.09 px, no
    // report without the object, found again after 1 frame.
    {"wuson", 1.5, 5.0, 0.014, 0.05, 1.6, 1, 3},
};

class CADTargetSequence : public testing::TestWithParam<SequenceCase> {};

TEST_P(CADTargetSequence, DetectsTracksLosesAndFindsTheObjectAgain) {
  const SequenceCase& c = GetParam();
  const std::string name = c.name;
  ASSERT_EQ(glfwInit(), GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  GLFWwindow* host = glfwCreateWindow(32, 32, "host", nullptr, nullptr);
  ASSERT_NE(host, nullptr);
  glfwMakeContextCurrent(host);

  const std::filesystem::path frames = std::filesystem::path(ZEB_CAD_FRAMES_DIR) / name;
  const std::vector<TrueFrame> truth = readPoses(frames / "poses.txt");
  ASSERT_EQ(truth.size(), 120u);

  {
    QUORVIX::TrackingFramework framework;
    QUORVIX::CameraCalibration calibration;
    calibration.fx = calibration.fy = kFocal;
    calibration.cx = kCx, calibration.cy = kCy;
    ASSERT_TRUE(framework.setCameraCalibration(calibration));
    ASSERT_TRUE(framework.setTargetDataPath(ZEB_GENERATED_TARGETS_DIR));
    ASSERT_TRUE(framework.setTargetNames({name}));
    ASSERT_TRUE(framework.initialize());
    EXPECT_EQ(glfwGetCurrentContext(), host);
    const QUORVIX::CADModel model = framework.getCADModel();
    ASSERT_FALSE(model.vertices.empty());

    // The public camera frame has y and z reversed; CAD targets keep their axes.
    const Eigen::Matrix3d F = Eigen::Vector3d(1.0, -1.0, -1.0).asDiagonal();
    std::vector<double> rotationDeg, translationShare, pixelError, milliseconds;
    int orbitCounted = 0, orbitFound = 0, backgroundReported = 0, firstFound = -1, foundAgain = -1;
    const auto period = std::chrono::duration<double>(1.0 / kCameraFps);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t k = 0; k < truth.size(); ++k) {
      const QUORVIX::Image<3> image = readFrame(frames / ("frame_" + [&] {
                                                  char name[32];
                                                  std::snprintf(name, sizeof name, "%03zu", k);
                                                  return std::string(name);
                                                }() + ".png"));
      ASSERT_EQ(image.width, 640);
      std::this_thread::sleep_until(next);
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      const auto begin = std::chrono::steady_clock::now();
      ASSERT_TRUE(framework.process(image));
      milliseconds.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
              .count());
      ASSERT_EQ(glfwGetCurrentContext(), host) << k;
      const auto results = framework.getTrackingResult();
      const auto found = results.find(name);
      const bool reported = found != results.end() && found->second.status == 1;
      const int index = static_cast<int>(k);
      if (reported && firstFound < 0) firstFound = index;
      if (index >= kOrbitFrames && index < kOrbitFrames + kBackgroundFrames)
        backgroundReported += reported ? 1 : 0;
      if (index >= kOrbitFrames + kBackgroundFrames && reported && foundAgain < 0)
        foundAgain = index - kOrbitFrames - kBackgroundFrames;
      if (index < 9 || index >= kOrbitFrames) continue;
      ++orbitCounted;
      if (!reported) continue;
      ++orbitFound;
      const QUORVIX::ObjectTrackResult& r = found->second;
      Eigen::Matrix3d R;
      for (int a = 0; a < 3; ++a)
        for (int b = 0; b < 3; ++b) R(a, b) = r.rotation[a][b];
      const Eigen::Vector3d t(r.translation[0], r.translation[1], r.translation[2]);
      const Eigen::Matrix3d trueR = F * truth[k].rotation.toRotationMatrix();
      const Eigen::Vector3d trueT = F * truth[k].translation;
      rotationDeg.push_back(Eigen::AngleAxisd(R.transpose() * trueR).angle() * 180.0 / M_PI);
      translationShare.push_back((t - trueT).norm() / trueT.norm());
      // Vertices drawn with the reported pose against their true places; the
      // public frame's projection flips y and z back.
      double sum = 0.0;
      for (const auto& v : model.vertices) {
        const Eigen::Vector3d p(v.x, v.y, v.z);
        sum += (project(F * R, F * t, p) - project(F * trueR, F * trueT, p)).norm();
      }
      pixelError.push_back(sum / double(model.vertices.size()));
    }
    std::printf(
        "CAD sequence of %s: first found at frame %d; orbit frames from the 10th found %d/%d; "
        "rotation median %.2f p95 %.2f deg; translation median %.2f p95 %.2f %% of the distance; "
        "vertices %.2f px (median of frame means); reported in the background part %d/%d; found "
        "again after %d frames; %.1f ms per frame (median), %.1f (p95)\n",
        c.name, firstFound, orbitFound, orbitCounted, percentile(rotationDeg, 0.5),
        percentile(rotationDeg, 0.95), 100.0 * percentile(translationShare, 0.5),
        100.0 * percentile(translationShare, 0.95), percentile(pixelError, 0.5), backgroundReported,
        kBackgroundFrames, foundAgain, percentile(milliseconds, 0.5),
        percentile(milliseconds, 0.95));
    EXPECT_GE(orbitFound, static_cast<int>(std::ceil(0.9 * orbitCounted)));
    EXPECT_LT(percentile(rotationDeg, 0.5), c.rotationMedian);
    EXPECT_LT(percentile(rotationDeg, 0.95), c.rotationP95);
    EXPECT_LT(percentile(translationShare, 0.5), c.translationMedian);
    EXPECT_LT(percentile(translationShare, 0.95), c.translationP95);
    EXPECT_LT(percentile(pixelError, 0.5), c.vertexMedian);
    EXPECT_LE(backgroundReported, c.backgroundReported);
    EXPECT_GE(foundAgain, 0);
    EXPECT_LE(foundAgain, c.foundAgain);
  }
  EXPECT_EQ(glfwGetCurrentContext(), host);
  glfwDestroyWindow(host);
}

INSTANTIATE_TEST_SUITE_P(Objects, CADTargetSequence, testing::ValuesIn(kSequenceCases),
                         [](const testing::TestParamInfo<SequenceCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
