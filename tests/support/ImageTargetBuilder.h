#pragma once
// Image targets made from photographs for the detection tests, with the
// library's own corner extractor and target writer.
//
// A W x H picture printed `width` wide gets the factor f = (width / W,
// width / W), the left-top corner L = -(W, H) · f / 2, the right-bottom -L
// and the centre 0; picture pixel p (centres at integers) lies at
// L + (p + 1/2) · f on the target plane (x right, y down, z into it).
// Keypoints come from the extractor run on the picture and on its pyramid
// levels (level l in mLevel, its corners scaled back to picture pixels), so
// the target is found from about 0.25 to 1 times its stored size. The target
// camera is W x H with fx = fy = W, centred, no distortion.

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZEBVision/Feature/MultiScaleCornerExtractor.h"
#include "ZEBVision/Image/ImageOP.h"
#include "targets/ImageTargetFiles.h"
#include "targets/Target.h"
#include "tests/support/SceneRenderer.h"

namespace zebtest {

inline constexpr int kTargetLevels = 6;
inline constexpr double kTargetLevelFactor = 0.75;

// How a target is built: its pyramid and the corners kept per level. Twelve
// levels 0.85 apart with 400 corners on each smaller level reach further on
// single frames (bench/DetectorReach_bench.cpp: most views at 0.2 times the
// stored size, more of those tilted past 30 degrees) but are not the
// default: the SLAM seeding samples its known points from every level, and
// fewer of them then sit on the levels a camera half a metre away sees.
struct ImageTargetBuildOptions {
  int levels = kTargetLevels;
  double levelFactor = kTargetLevelFactor;
  std::uint64_t firstLevelCorners = 1200;  // the tracked level
  std::uint64_t cornersPerLevel = 1200;    // every smaller level
};

inline Eigen::Vector2d objectPointOf(const ZEBSDK::ImageTargetDetectableData& t,
                                     const Eigen::Vector2d& pixel) {
  return t.mTargetLeftTopObjPoint +
         (pixel + Eigen::Vector2d(0.5, 0.5)).cwiseProduct(t.mFactorFromImageToPhysics);
}

inline ZEBSDK::ImageTargetDetectableData makeImageTargetFromPicture(
    const ZEBVision::GrayImage& picture, double width, const std::string& name,
    const ImageTargetBuildOptions& options = {}) {
  ZEBSDK::ImageTargetDetectableData t;
  const double W = picture.width(), H = picture.height();
  t.mTargetName = name;
  t.mFactorFromImageToPhysics = Eigen::Vector2d(width / W, width / W);
  t.mTargetLeftTopObjPoint = -0.5 * Eigen::Vector2d(W, H).cwiseProduct(t.mFactorFromImageToPhysics);
  t.mTargetRightBottomObjPoint = -t.mTargetLeftTopObjPoint;
  t.mTargetCenter = Eigen::Vector2d::Zero();
  t.mTargetPhysicalSize = {width, H * width / W, 0.0};
  t.mImages.push_back(picture.clone());
  t.mCamera.setCalibration(picture.width(), picture.height(), W, W, W / 2, H / 2, 0, 0, 0, 0, 0);

  std::vector<ZEBVision::GrayImage> levels;
  ZEBVision::BuildImagePyramid(t.mImages[0], levels, static_cast<std::uint8_t>(options.levels),
                               options.levelFactor);
  double scale = 1.0;
  for (std::size_t l = 0; l < levels.size(); ++l, scale *= options.levelFactor) {
    ZEBVision::MultiScaleCornerExtractor extractor;
    extractor.gridCols = 6;
    extractor.gridRows = 6;
    extractor.expectedCorners = l == 0 ? options.firstLevelCorners : options.cornersPerLevel;
    extractor.minCornerDistance = 2;
    extractor.numThreads = 2;
    const std::int32_t size[2] = {levels[l].width(), levels[l].height()};
    const std::int32_t margin[2] = {0, 0};
    extractor.configureGrid(size, margin);
    if (!extractor.extract(levels[l], 1, false, nullptr, options.levelFactor)) continue;
    for (const auto& c : extractor.corners) {
      ZEBSDK::ImageTargetKeypoint k;
      k.mImagePoint = c.position / scale;
      k.mObjectPoint = objectPointOf(t, k.mImagePoint);
      k.mScore = static_cast<float>(c.score);
      k.mLevel = static_cast<std::int32_t>(l);
      k.mDescriptor = c.descriptors.front();
      t.mKeypoints.push_back(k);
    }
  }
  return t;
}

// Builds the target and writes its four files under dataPath/MORVA_<name>.
inline bool saveImageTargetFromPicture(const std::filesystem::path& dataPath,
                                       const ZEBVision::GrayImage& picture, double width,
                                       const std::string& name) {
  return ZEBSDK::saveImageTargetFiles(dataPath, makeImageTargetFromPicture(picture, width, name));
}

inline PlanarPicture pictureOf(const ZEBSDK::ImageTargetDetectableData& t) {
  return {t.mImages.at(0), t.mTargetLeftTopObjPoint, t.mFactorFromImageToPhysics};
}

// Throws when the file cannot be read: the scenes built from it would
// otherwise fail far from the cause (a benchmark's setup crashed).
inline ZEBVision::GrayImage readTestImage(const std::string& name) {
  const std::string path = std::string(ZEB_TEST_DATA_DIR) + "/images/" + name;
  ZEBVision::GrayImage image = ZEBVision::readImageFile(path, false);
  if (image.empty()) throw std::runtime_error("test image missing or unreadable: " + path);
  return image;
}

}  // namespace zebtest
