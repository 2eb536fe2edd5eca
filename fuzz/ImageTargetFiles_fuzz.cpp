// libFuzzer target for the image-target files, read through the target
// manager's loader (reader, checks and trackable data). Any input must end
// in a clean true or false: a crash, a leak, a sanitizer report or an
// exception that escapes the loader is a finding, and so is a target loaded
// with a number outside the range of its kind (checkRanges) or numbers that
// disagree (checkAgreement): files longer or shorter than their counts, or a
// mapping of target pixels that misses the box or the keypoints.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <string>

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
// target (its box widened by half its size), a descriptor that is not all
// zero; a camera whose focal lengths and their inverses are finite.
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
    require(std::isfinite(k.mScore));
    for (const std::uint8_t byte : k.mDescriptor) described = described || byte != 0;
  }
  require(t.mKeypoints.empty() || described);

  const ZEBVision::CameraRadTan& c = t.mCamera;
  require(c.width >= 0 && c.height >= 0);
  require(c.focal.allFinite() && c.principalPoint.allFinite());
  require(c.distortion.coefficients.allFinite() && c.K.allFinite() && c.inverseFocal.allFinite());
}

std::uint64_t fileSize(const std::filesystem::path& path) {
  std::error_code error;
  const auto size = std::filesystem::file_size(path, error);
  require(!error);
  return size;
}

// Whether a warning of bytes after the end of its data names `path`.
bool extraBytesNoted(const ZEBSDK::TargetManager& manager, const std::filesystem::path& path) {
  for (const ZEBSDK::TargetWarning& w : manager.warnings())
    if (w.kind == ZEBSDK::TargetWarning::Kind::ExtraBytes &&
        w.text.rfind(path.string() + ": ", 0) == 0)
      return true;
  return false;
}

// The numbers of a loaded target agree with each other and with the files:
// the keypoint file ends after its records (extra bytes that are not whole
// records only with a warning), the image file after its width x height
// pixels and the camera file after its values (extra bytes only with a
// warning); the target image, mapped through the camera and the factors,
// covers the box, and each keypoint's object point lies where its image
// point is mapped.
void checkAgreement(const ZEBSDK::TargetManager& manager,
                    const ZEBSDK::ImageTargetDetectableData& t,
                    const std::filesystem::path& folder) {
  constexpr std::uint64_t kRecord = 112;
  const auto kpt = folder / ZEBSDK::IMAGE_TARGET_KEYPOINT_FILE,
             img = folder / ZEBSDK::IMAGE_TARGET_IMAGE_FILE,
             cam = folder / ZEBSDK::IMAGE_TARGET_CAMERA_FILE;
  const std::uint64_t records = 9 + kRecord * t.mKeypoints.size(), kptSize = fileSize(kpt);
  require(kptSize >= records);
  require(kptSize == records ||
          ((kptSize - records) % kRecord != 0 && extraBytesNoted(manager, kpt)));
  const ZEBVision::GrayImage& image = t.mImages.front();
  const std::uint64_t pixels = 33 + static_cast<std::uint64_t>(image.width()) * image.height();
  const std::uint64_t imgSize = fileSize(img), camSize = fileSize(cam);
  require(imgSize >= pixels && (imgSize == pixels || extraBytesNoted(manager, img)));
  require(camSize >= 113 && (camSize == 113 || extraBytesNoted(manager, cam)));
  try {
    ZEBSDK::requireImageTargetMappingAgrees(t, image.width(), image.height(), folder);
  } catch (const std::exception&) {
    std::abort();
  }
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
    // Numbers in range that disagree with each other (refused), and ones
    // that agree although they look odd (loaded).
    seed("factors_1e30", 0, [](auto& t) { t.mFactorFromImageToPhysics.setConstant(1e30); });
    seed("factors_5e-324", 0, [](auto& t) { t.mFactorFromImageToPhysics.setConstant(5e-324); });
    seed("factors_halved", 0, [](auto& t) { t.mFactorFromImageToPhysics /= 2.0; });
    seed("distortion_1e30", 3, [](auto& t) { t.mCamera.distortion.coefficients[0] = 1e30; });
    seed("distortion_k1_-50_k2_1e6", 3, [](auto& t) {
      t.mCamera.distortion.coefficients[0] = -50.0;
      t.mCamera.distortion.coefficients[1] = 1e6;
    });
    seed("object_points_5e-324", 1,
         everyKeypoint([](auto& k) { k.mObjectPoint.setConstant(5e-324); }));
    seed("levels_1000", 1, everyKeypoint([](auto& k) { k.mLevel = 1000; }));
    seed("levels_int_max", 1,
         everyKeypoint([](auto& k) { k.mLevel = std::numeric_limits<std::int32_t>::max(); }));
    seed("levels_-1", 1, everyKeypoint([](auto& k) { k.mLevel = -1; }));
    seed("identity_camera", 3,
         [](auto& t) { t.mCamera.setCalibration(40, 40, 1, 1, 0, 0, 0, 0, 0, 0, 0); });
    seed("camera_2_widths_quarter", 3,
         [](auto& t) { t.mCamera.setCalibration(40, 40, 80, 80, 10, 10, 0, 0, 0, 0, 0); });
    // Files longer than their counts: a keypoint record past the count
    // (refused), bytes that are no record, bytes after the image's pixels.
    const std::string kpt = zebfuzz::readAll(root / "MORVA_Fuzz" / files[1]);
    folder->addSeed("keypoints_count_short", 1, kpt + kpt.substr(9, 112));
    folder->addSeed("keypoints_5_bytes_after", 1, kpt + std::string(5, '\0'));
    folder->addSeed("image_64_bytes_after", 2,
                    zebfuzz::readAll(root / "MORVA_Fuzz" / files[2]) + std::string(64, '\x7f'));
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
    for (const auto& [name, target] : manager.imageTargets) {
      checkRanges(*target);
      checkAgreement(manager, *target, setup.root / "MORVA_Fuzz");
    }
    (void)manager.collectTargetInformation();
  });
}
