// libFuzzer target for the image-target files, read through the target
// manager's loader (reader, checks and trackable data). Any input must end
// in a clean true or false: a crash, a leak, a sanitizer report or an
// exception that escapes the loader is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "config/FrameworkConfiguration.h"
#include "fuzz/TargetFuzzing.h"
#include "targets/ImageTargetFiles.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetManager.h"

namespace {

struct Setup : zebfuzz::TargetFuzzer {
  Setup() : TargetFuzzer("image") {
    ZEBSDK::ImageTargetDetectableData target;
    target.mTargetName = "Fuzz";
    target.mTargetLeftTopObjPoint = {-0.1, -0.05};
    target.mTargetRightBottomObjPoint = {0.1, 0.05};
    ZEBVision::GrayImage image(40, 40);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 40; ++x) image(x, y)[0] = static_cast<unsigned char>(x * 5 + y * 3);
    target.mImages.push_back(image);
    for (int i = 0; i < 3; ++i) {
      ZEBSDK::ImageTargetKeypoint k;
      k.mImagePoint = {2.0 + i, 3.0 + i};
      k.mLevel = i % 2;
      k.mDescriptor.fill(static_cast<std::uint8_t>(i));
      target.mKeypoints.push_back(k);
    }
    target.mCamera.setCalibration(40, 40, 50, 50, 20, 20, 0, 0, 0, 0, 0);
    if (!ZEBSDK::saveImageTargetFiles(root, target)) std::abort();
    configuration.trackerImageTargetPyramidLevel.current = 2;
    folder = std::make_unique<zebfuzz::TargetFolder>(
        root / "MORVA_Fuzz", std::vector<std::string>{ZEBSDK::IMAGE_TARGET_CONFIG_FILE,
                                                      ZEBSDK::IMAGE_TARGET_KEYPOINT_FILE,
                                                      ZEBSDK::IMAGE_TARGET_IMAGE_FILE,
                                                      ZEBSDK::IMAGE_TARGET_CAMERA_FILE});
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
    if (loaded) (void)manager.collectTargetInformation();
  });
}
