// libFuzzer target for the QR-code target files, read through the target
// manager's loader (reader, model and trackable data). Any input must end
// in a clean true or false: a crash, a leak, a sanitizer report or an
// exception that escapes the loader is a finding.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "config/FrameworkConfiguration.h"
#include "fuzz/TargetFuzzing.h"
#include "targets/QRCodeTargetFiles.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetManager.h"

namespace {

struct Setup : zebfuzz::TargetFuzzer {
  Setup() : TargetFuzzer("qrcode") {
    ZEBSDK::QRCodeTargetDetectableData target;
    target.mTargetName = "Fuzz";
    target.mPixelPerBlock = 2;
    target.mTargetPhysicalSize = {0.1, 0.1, 0.0};
    ZEBVision::GrayImage image(50, 50);
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 50; ++x) image(x, y)[0] = ((x / 2) * 7 + (y / 2) * 3) % 5 < 2 ? 0 : 255;
    target.mModuleImage = image;
    if (!ZEBSDK::QRCodeTargetVer2::saveQRCodeTargetFiles(root, target)) std::abort();
    folder = std::make_unique<zebfuzz::TargetFolder>(
        root / "MORVA_Fuzz", std::vector<std::string>{ZEBSDK::QRCODE_TARGET_CONFIG_FILE,
                                                      ZEBSDK::QRCODE_TARGET_IMAGE_FILE});
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  return setup.run(data, size, [](ZEBSDK::TargetManager& manager) {
    const bool loaded = manager.loadQRCodeTarget("Fuzz", setup.root);
    // A refused target leaves the registry empty.
    if (!loaded && (!manager.qrCodeTargets.empty() || !manager.qrCodeTrackableData.empty()))
      std::abort();
    if (!loaded) return;
    const auto& target = *manager.qrCodeTargets.at("Fuzz");
    if (target.mModuleImage.width() != 25 * target.mPixelPerBlock ||
        target.mModuleImage.height() != 25 * target.mPixelPerBlock ||
        target.mQRCodeTarget->mBlocks.size() != 625)
      std::abort();
  });
}
