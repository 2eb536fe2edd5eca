// Makes the viewer's sample: an image target built from a photograph and a
// short recorded sequence of it, rendered with the test-support target
// builder and renderer.
//
//   MakeSample <picture> <background> <output folder>
//
// writes <output>/targets/MORVA_astronaut (the target, 0.18 m wide),
// <output>/sequence/000000.jpg ... (75 colour frames, 640 x 480, of a
// smooth path 0.36 to 0.48 m away, tilted up to 26 degrees) and
// <output>/calibration.json (fx = fy = 600, centred, no distortion).
// A picture with too few corners for a target that could be found (a flat
// grey one has none) is refused with the reason, and nothing is written.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include <Eigen/Geometry>

#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "tests/support/ImageTargetBuilder.h"
#include "tests/support/SceneRenderer.h"

namespace {

namespace fs = std::filesystem;

constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr int kFrames = 75;
constexpr double kPi = 3.14159265358979323846;

ZEBVision::GrayImage channelOf(const ZEBVision::RGBImage& image, int channel) {
  ZEBVision::GrayImage out(image.width(), image.height());
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x) out(x, y)[0] = image(x, y)[channel];
  return out;
}

// Picture plane to camera (x right, y down, z ahead) at time s in [0, 1].
ZEBVision::SE3d poseAt(double s) {
  const double a = 2 * kPi * s;
  const double distance = 0.42 - 0.06 * std::sin(a);
  const double tiltX = 0.45 * std::sin(a);      // up to about 26 degrees
  const double tiltY = 0.35 * std::sin(2 * a);  // and 20 degrees about y
  const double roll = 0.25 * std::sin(a + 0.5);
  const Eigen::Quaterniond q = Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()) *
                               Eigen::AngleAxisd(tiltX, Eigen::Vector3d::UnitX()) *
                               Eigen::AngleAxisd(tiltY, Eigen::Vector3d::UnitY());
  const Eigen::Vector3d t(0.03 * std::sin(a), 0.015 * std::sin(2 * a), distance);
  return ZEBVision::SE3d(q.normalized(), t);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: MakeSample <picture> <background> <output folder>\n";
    return 2;
  }
  const ZEBVision::RGBImage picture = ZEBVision::loadRGBImage(argv[1], false);
  const ZEBVision::RGBImage background = ZEBVision::loadRGBImage(argv[2], false);
  if (picture.empty() || background.empty()) {
    std::cerr << "cannot read the pictures\n";
    return 1;
  }
  const ZEBSDK::ImageTargetDetectableData target =
      zebtest::makeImageTargetFromPicture(ZEBVision::rgbToGray(picture), 0.18, "astronaut");
  // The detector reports a target only with more matched keypoints than
  // this: a target with no more keypoints loads but is never found.
  const auto needed = FrameworkConfiguration().detectImageTargetMinInlierForGoodDetect.current;
  if (target.mKeypoints.size() <= static_cast<std::size_t>(std::max(needed, 0))) {
    std::cerr << "no target made: " << argv[1] << " gives " << target.mKeypoints.size()
              << " keypoints (corners), and a target is found with more than " << needed
              << " matched ones; choose a picture with many distinct corners\n";
    return 1;
  }
  const fs::path out = argv[3];
  fs::create_directories(out / "targets");
  fs::create_directories(out / "sequence");

  if (!ZEBSDK::saveImageTargetFiles(out / "targets", target)) {
    std::cerr << "cannot write the target\n";
    return 1;
  }

  ZEBVision::CameraRadTan camera;
  camera.setCalibration(kWidth, kHeight, 600.0, 600.0, 320.0, 240.0, 0, 0, 0, 0, 0);
  zebtest::PlanarPicture channels[3];
  ZEBVision::GrayImage backgrounds[3];
  for (int c = 0; c < 3; ++c) {
    channels[c] = zebtest::pictureOf(target);
    channels[c].image = channelOf(picture, c);
    backgrounds[c] = zebtest::fitBackground(channelOf(background, c), kWidth, kHeight);
  }
  for (int i = 0; i < kFrames; ++i) {
    const ZEBVision::SE3d pose = poseAt(static_cast<double>(i) / kFrames);
    ZEBVision::RGBImage frame(kWidth, kHeight);
    for (int c = 0; c < 3; ++c) {
      const ZEBVision::GrayImage view =
          zebtest::renderTargetView(camera, pose, channels[c], backgrounds[c]);
      for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) frame(x, y)[c] = view(x, y)[0];
    }
    char name[32];
    std::snprintf(name, sizeof(name), "%06d.jpg", i);
    if (!ZEBVision::saveImageFile(frame, out / "sequence" / name, false, 75)) {
      std::cerr << "cannot write " << name << "\n";
      return 1;
    }
  }
  std::ofstream(out / "calibration.json")
      << "{\n  \"Resolution\": [640, 480],\n  \"FocalLength\": [600, 600],\n"
         "  \"PrincipalPoint\": [320, 240],\n  \"Distortion\": [0, 0, 0, 0, 0]\n}\n";
  std::cout << "Sample written to " << out.string() << "\n";
  return 0;
}
