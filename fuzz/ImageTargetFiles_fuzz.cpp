// libFuzzer target for the image-target files, read through the target
// manager's loader (reader, checks and trackable data). Any input must end
// in a clean true or false: a crash, a leak, a sanitizer report or an
// exception that escapes the loader is a finding, and so is a target loaded
// with a number outside the range of its kind (checkRanges).

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>

#include "ZEBVision/Geometry/CameraIntrinsics.h"
#include "config/FrameworkConfiguration.h"
#include "fuzz/TargetFuzzing.h"
#include "targets/ImageTargetFiles.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetManager.h"

namespace {

void require(bool holds) {
  if (!holds) std::abort();
}

bool within(double value, double low, double high) { return value >= low && value <= high; }

// Every number a loaded image target holds is finite and in the range of
// its kind: a target of positive size and pixel size with a box of some
// area; keypoints inside the target image (a pixel of slack) and on the
// target (its box widened by half its size), levels from 0, a descriptor
// that is not all zero; a lens's focal lengths with the principal point in
// its image.
void checkRanges(const ZEBSDK::ImageTargetDetectableData& t) {
  for (int a = 0; a < 2; ++a) {
    require(std::isfinite(t.mTargetPhysicalSize[a]) && t.mTargetPhysicalSize[a] > 0.0);
    require(std::isfinite(t.mFactorFromImageToPhysics[a]) && t.mFactorFromImageToPhysics[a] > 0.0);
  }
  const Eigen::Vector2d a = t.mTargetLeftTopObjPoint, b = t.mTargetRightBottomObjPoint;
  const Eigen::Vector2d extent = (b - a).cwiseAbs();
  require(a.allFinite() && b.allFinite() && extent.allFinite() && extent.minCoeff() > 0.0);
  const Eigen::Vector2d low = a.cwiseMin(b) - extent / 2, high = a.cwiseMax(b) + extent / 2;
  auto onTarget = [&](const Eigen::Vector2d& p) {
    return within(p.x(), low.x(), high.x()) && within(p.y(), low.y(), high.y());
  };
  require(onTarget(t.mTargetCenter));
  require(std::isfinite(t.mTrackabilityScore) && std::isfinite(t.mDetectabilityScore));

  require(!t.mImages.empty());
  const double width = t.mImages.front().width(), height = t.mImages.front().height();
  bool described = false;
  for (const ZEBSDK::ImageTargetKeypoint& k : t.mKeypoints) {
    require(within(k.mImagePoint.x(), -1.0, width) && within(k.mImagePoint.y(), -1.0, height));
    require(k.mAuxiliaryPoint.allFinite());
    require(onTarget(k.mObjectPoint));
    require(k.mLevel >= 0 && std::isfinite(k.mScore));
    for (const std::uint8_t byte : k.mDescriptor) described = described || byte != 0;
  }
  require(t.mKeypoints.empty() || described);

  const ZEBVision::CameraRadTan& c = t.mCamera;
  require(c.width >= 1 && c.height >= 1);
  require(ZEBVision::plausibleFocalLengths(c.width, c.focal.x(), c.focal.y()));
  require(within(c.principalPoint.x(), 0.0, c.width) &&
          within(c.principalPoint.y(), 0.0, c.height));
  require(c.distortion.coefficients.allFinite() && c.K.allFinite() && c.inverseFocal.allFinite());
}

struct Setup : zebfuzz::TargetFuzzer {
  Setup() : TargetFuzzer("image") {
    ZEBSDK::ImageTargetDetectableData target;
    target.mTargetName = "Fuzz";
    target.mTargetPhysicalSize = {0.2, 0.1, 0.0};
    target.mTargetLeftTopObjPoint = {-0.1, -0.05};
    target.mTargetRightBottomObjPoint = {0.1, 0.05};
    target.mFactorFromImageToPhysics = {0.005, 0.0025};
    ZEBVision::GrayImage image(40, 40);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) image(x, y)[0] = static_cast<unsigned char>(x * 5 + y * 3);
    target.mImages.push_back(image);
    for (int i = 0; i < 3; ++i) {
      ZEBSDK::ImageTargetKeypoint k;
      k.mImagePoint = {2.0 + i, 3.0 + i};
      k.mObjectPoint = {-0.1 + 0.005 * (2.5 + i), -0.05 + 0.0025 * (3.5 + i)};
      k.mLevel = i % 2;
      k.mDescriptor.fill(static_cast<std::uint8_t>(i));
      target.mKeypoints.push_back(k);
    }
    target.mCamera.setCalibration(40, 40, 50, 50, 20, 20, 0, 0, 0, 0, 0);
    if (!ZEBSDK::saveImageTargetFiles(root, target)) std::abort();
    configuration.trackerImageTargetPyramidLevel.current = 2;
    const std::vector<std::string> files{
        ZEBSDK::IMAGE_TARGET_CONFIG_FILE, ZEBSDK::IMAGE_TARGET_KEYPOINT_FILE,
        ZEBSDK::IMAGE_TARGET_IMAGE_FILE, ZEBSDK::IMAGE_TARGET_CAMERA_FILE};
    folder = std::make_unique<zebfuzz::TargetFolder>(root / "MORVA_Fuzz", files);

    // Files of targets that loaded but crashed the tracker or could never
    // be found, before every number was checked where it is read.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    using Damage = std::function<void(ZEBSDK::ImageTargetDetectableData&)>;
    auto seed = [&](const std::string& name, std::size_t file, const Damage& damage) {
      ZEBSDK::ImageTargetDetectableData damaged = target;
      damage(damaged);
      const auto seeds = root / "seeds";
      if (!ZEBSDK::saveImageTargetFiles(seeds, damaged)) std::abort();
      folder->addSeed(name, file, zebfuzz::readAll(seeds / "MORVA_Fuzz" / files[file]));
    };
    auto everyKeypoint = [](std::function<void(ZEBSDK::ImageTargetKeypoint&)> change) -> Damage {
      return [=](ZEBSDK::ImageTargetDetectableData& t) {
        for (auto& k : t.mKeypoints) change(k);
      };
    };
    seed("image_point_nan", 1, [&](auto& t) { t.mKeypoints[0].mImagePoint.x() = nan; });
    seed("image_point_inf", 1, [&](auto& t) { t.mKeypoints[0].mImagePoint.y() = inf; });
    seed("object_points_nan", 1, everyKeypoint([&](auto& k) { k.mObjectPoint.setConstant(nan); }));
    seed("object_points_1e300", 1,
         everyKeypoint([](auto& k) { k.mObjectPoint.setConstant(1e300); }));
    seed("no_descriptors", 1, everyKeypoint([](auto& k) { k.mDescriptor.fill(0); }));
    seed("scale_factors_0", 0, [](auto& t) { t.mFactorFromImageToPhysics.setZero(); });
    seed("focal_0", 3, [](auto& t) { t.mCamera.setIntrinsics({0.0, 0.0}, {20.0, 20.0}); });
    seed("focal_nan", 3, [&](auto& t) { t.mCamera.setIntrinsics({nan, nan}, {20.0, 20.0}); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  return setup.run(data, size, [](ZEBSDK::TargetManager& manager) {
    const bool loaded = manager.loadImageTarget("Fuzz", setup.root);
    // A refused target leaves the registry empty.
    if (!loaded && (!manager.imageTargets.empty() || !manager.imageTrackableData.empty()))
      std::abort();
    if (!loaded) return;
    for (const auto& [name, target] : manager.imageTargets) checkRanges(*target);
    (void)manager.collectTargetInformation();
  });
}
