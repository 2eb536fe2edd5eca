// libFuzzer target for the QR-code target files, read through the target
// manager's loader (reader, model and trackable data). Any input must end
// in a clean true or false: a crash, a leak, a sanitizer report or an
// exception that escapes the loader is a finding. So is a target the loader
// accepts whose numbers do not agree: a number that is not finite or out of
// its range, a module image whose size is not 25 modules of "Pixel per
// Block" pixels or whose pixels do not hold the model's pattern, fewer
// pixels per module than the tracker can use, a trackable pyramid short of
// its levels, or a module pattern that is no version-2 code.
//
// Besides the selector of the shared target folder (0 the configuration, 1
// the module image), selector 2 replaces both: two bytes of "Pixel per Block"
// (little-endian) and then the module image, so that images of any size
// meet a configuration that agrees with them.

#include <array>
#include <bitset>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>

#include "ZEBVision/Image/ImageOP.h"
#include "config/FrameworkConfiguration.h"
#include "fuzz/TargetFuzzing.h"
#include "targets/QRCodeTargetFiles.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetManager.h"
#include "tests/support/DarkPng.h"
#include "tests/support/PngBytes.h"
#include "tests/support/QRCodeMaker.h"

namespace {

namespace QR = ZEBSDK::QRCodeTargetVer2;

constexpr int kPixelPerBlock = 2;

ZEBVision::GrayImage moduleImage(const std::bitset<625>& bits, std::uint8_t light = 255) {
  ZEBVision::GrayImage image(25 * kPixelPerBlock, 25 * kPixelPerBlock);
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      image(x, y)[0] = bits[(y / kPixelPerBlock) * 25 + x / kPixelPerBlock] ? light : 0;
  return image;
}

std::string config(const std::string& width, const std::string& height, int p = kPixelPerBlock) {
  return "{\n    \"value0\": {\n        \"Version\": 2,\n        \"Target Name\": \"Fuzz\",\n"
         "        \"Target Width (m)\": " +
         width + ",\n        \"Target Height (m)\": " + height +
         ",\n        \"Pixel per Block\": " + std::to_string(p) + "\n    }\n}";
}

// Inputs (selector byte, then the file) that the loader must refuse: module
// images that are no version-2 code, a header of a picture too large to
// read, and printed sizes beyond any print.
void writeRefusedSeeds(const std::filesystem::path& seeds, const std::filesystem::path& scratch) {
  const auto code = zebtest::makeVersionTwoCode("fuzz", 0, 0);
  std::bitset<625> random;
  std::mt19937 rng(82);
  for (int k = 0; k < 625; ++k) random[k] = rng() % 2;
  const std::pair<const char*, ZEBVision::GrayImage> images[] = {
      {"light-250", moduleImage(code, 250)},
      {"inverted", moduleImage(~code)},
      {"all-light", moduleImage(std::bitset<625>().set())},
      {"random", moduleImage(random)},
  };
  for (const auto& [name, image] : images) {
    const auto png = scratch / "seed.png";
    if (!ZEBVision::saveImageFile(image, png, false, 80)) std::abort();
    zebtest::writeAll(seeds / (std::string("refused_") + name), "\1" + zebtest::readAll(png));
  }
  zebtest::writeAll(seeds / "refused_too-large", "\1" + zebtest::greyPng(40000, 40000));
  const std::string configSelector(1, '\0');
  const std::array<std::array<const char*, 3>, 4> sizes{{{"height-1e300", "0.1", "1e300"},
                                                         {"height-0", "0.1", "0"},
                                                         {"width-1e-30", "1e-30", "0.1"},
                                                         {"width-2e3", "2e3", "0.1"}}};
  for (const auto& [name, width, height] : sizes)
    zebtest::writeAll(seeds / (std::string("refused_") + name),
                      configSelector + config(width, height));
  // A configuration that asks for the too-large header's size.
  zebtest::writeAll(seeds / "refused_p-1600", configSelector + config("0.1", "0.1", 1600));
  // The code at 1 pixel per module, and a module image of 20000 x 20000
  // dark pixels (800 per module), which is refused by its 625 samples
  // before it is decoded.
  const auto both = [](int p, const std::string& png) {
    return std::string{'\2', static_cast<char>(p & 0xFF), static_cast<char>(p >> 8)} + png;
  };
  const auto png = scratch / "seed.png";
  ZEBVision::GrayImage one(25, 25);
  for (int k = 0; k < 625; ++k) one(k % 25, k / 25)[0] = code[k] ? 255 : 0;
  if (!ZEBVision::saveImageFile(one, png, false, 80)) std::abort();
  zebtest::writeAll(seeds / "refused_one-pixel-per-module", both(1, zebtest::readAll(png)));
  // The valid code through the same selector, for images of other sizes.
  if (!ZEBVision::saveImageFile(moduleImage(code), png, false, 80)) std::abort();
  zebtest::writeAll(seeds / "both_two-pixels-per-module",
                    both(kPixelPerBlock, zebtest::readAll(png)));
  if (!zebtest::writeDarkPng(png, 20000)) std::abort();
  zebtest::writeAll(seeds / "refused_dark-20000", both(800, zebtest::readAll(png)));
}

bool within(double value, double low, double high) { return value >= low && value <= high; }

bool inModel(const Eigen::Vector3d& point) {
  return within(point.x(), -0.5, 0.5) && within(point.y(), -0.5, 0.5) && point.z() == 0.0;
}

// Every number of an accepted target is finite and in its range, and its
// modules are a version-2 code.
bool sound(const ZEBSDK::QRCodeTargetDetectableData& target,
           const ZEBSDK::QRCodeTargetTrackableData& data) {
  const QR::QRCodeTarget& model = *target.mQRCodeTarget;
  const std::int64_t side = 25 * static_cast<std::int64_t>(target.mPixelPerBlock);
  std::bitset<625> drawn;
  bool ok = target.mPixelPerBlock >= QR::kMinPixelPerBlock && target.mModuleImage.width() == side &&
            target.mModuleImage.height() == side && model.mPixelPerBlock == target.mPixelPerBlock &&
            model.mTemplateSize == Eigen::Vector2d(side, side) &&
            QR::sampleBlockPattern(target.mModuleImage, target.mPixelPerBlock, drawn) &&
            drawn == model.mBlockPattern && data.pyramid.size() == data.levelCount &&
            data.pyramid.front().size() == target.mModuleImage.size() &&
            model.mBlocks.size() == 625 && model.mFinderPatterns.size() == 3 &&
            target.mTargetPhysicalSize == (std::array<double, 3>{1.0, 1.0, 0.0}) &&
            std::isfinite(target.mCrossRatio) && std::abs(target.mCrossRatio - 1.3881124) < 1e-6 &&
            QR::versionTwoCodeProblem(model.mBlockPattern).empty() &&
            data.physicalSize == target.mPhysicalSize;
  for (int i = 0; i < 2; ++i)
    ok = ok && within(target.mPhysicalSize[i], QR::kMinPrintedSide, QR::kMaxPrintedSide) &&
         model.mPhysicalSize[i] == target.mPhysicalSize[i];
  for (const QR::Block& block : model.mBlocks) {
    ok = ok && inModel(block.mNormalizedCenter) &&
         block.mIsBlack != model.mBlockPattern[block.mRow * 25 + block.mCol];
    for (const auto& corner : block.mNormalizedCorners) ok = ok && inModel(corner);
  }
  for (const QR::FinderPattern& finder : model.mFinderPatterns)
    for (const auto& square : finder.mNormalizedCorners)
      for (const auto& corner : square) ok = ok && inModel(corner);
  return ok;
}

struct Setup : zebfuzz::TargetFuzzer {
  Setup() : TargetFuzzer("qrcode") {
    ZEBSDK::QRCodeTargetDetectableData target;
    target.mTargetName = "Fuzz";
    target.mPixelPerBlock = kPixelPerBlock;
    target.mTargetPhysicalSize = {0.1, 0.1, 0.0};
    target.mModuleImage = moduleImage(zebtest::makeVersionTwoCode("fuzz", 0, 0));
    if (!QR::saveQRCodeTargetFiles(root, target)) std::abort();
    folder = std::make_unique<zebfuzz::TargetFolder>(
        root / "MORVA_Fuzz", std::vector<std::string>{ZEBSDK::QRCODE_TARGET_CONFIG_FILE,
                                                      ZEBSDK::QRCODE_TARGET_IMAGE_FILE});
    if (const char* seeds = std::getenv("ZEB_FUZZ_WRITE_SEEDS")) writeRefusedSeeds(seeds, root);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Setup setup;
  static const std::string validConfig =
      zebtest::readAll(setup.root / "MORVA_Fuzz" / ZEBSDK::QRCODE_TARGET_CONFIG_FILE);
  const auto load = [](ZEBSDK::TargetManager& manager) {
    const bool loaded = manager.loadQRCodeTarget("Fuzz", setup.root);
    // A refused target leaves the registry empty.
    if (!loaded && (!manager.qrCodeTargets.empty() || !manager.qrCodeTrackableData.empty()))
      std::abort();
    if (!loaded) return;
    if (!sound(*manager.qrCodeTargets.at("Fuzz"), *manager.qrCodeTrackableData.at("Fuzz")))
      std::abort();
  };
  if (size < 3 || data[0] % 3 != 2) return setup.run(data, size, load);
  const auto configPath = setup.root / "MORVA_Fuzz" / ZEBSDK::QRCODE_TARGET_CONFIG_FILE;
  zebtest::writeAll(configPath, config("0.1", "0.1", data[1] | data[2] << 8));
  std::string image(1, '\1');
  image.append(reinterpret_cast<const char*>(data + 3), size - 3);
  setup.run(reinterpret_cast<const std::uint8_t*>(image.data()), image.size(), load);
  zebtest::writeAll(configPath, validConfig);
  return 0;
}
