// libFuzzer target for the QR-code target loader. The first byte picks what
// the input replaces in a valid target folder: even, the configuration JSON;
// odd, the module image file. The loader must never throw, and on success
// the model must hold 625 blocks and a module image of 25 p pixels a side.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "targets/QRCodeTargetFiles.h"
#include "targets/Target.h"

namespace {

const std::string kConfig =
    "{\n    \"value0\": {\n        \"Version\": 2,\n        \"Target Name\": \"f\",\n"
    "        \"Target Width (m)\": 0.1,\n        \"Target Height (m)\": 0.1,\n"
    "        \"Pixel per Block\": 1\n    }\n}";

std::filesystem::path folderRoot() {
  static const std::filesystem::path root = [] {
    auto p = std::filesystem::temp_directory_path() / ("qr_loader_fuzz_" + std::to_string(getpid()));
    std::filesystem::create_directories(p / "MORVA_f");
    // A valid 25 x 25 module image (p = 1) to pair with fuzzed configurations.
    std::filesystem::copy_file(std::filesystem::path(ZEB_SOURCE_DIR) /
                                   "tests/data/qrcode/MORVA_qr01/MORVA_QRCODE_TARGET_IMG.png",
                               p / "valid15.png", std::filesystem::copy_options::overwrite_existing);
    return p;
  }();
  return root;
}

void write(const std::filesystem::path& path, const std::uint8_t* data, std::size_t size) {
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data),
                                                                 static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto root = folderRoot();
  const auto folder = root / "MORVA_f";
  if (data[0] % 2 == 0) {
    write(folder / "MORVA_QRCODE_TARGET_CONFIG.json", data + 1, size - 1);
    std::filesystem::copy_file(root / "valid15.png", folder / "MORVA_QRCODE_TARGET_IMG.png",
                               std::filesystem::copy_options::overwrite_existing);
  } else {
    const std::string config15 = [] {
      std::string c = kConfig;
      c.replace(c.find("\"Pixel per Block\": 1"), 20, "\"Pixel per Block\": 15");
      return c;
    }();
    const std::string& text = (data[0] & 2) ? kConfig : config15;
    write(folder / "MORVA_QRCODE_TARGET_CONFIG.json", reinterpret_cast<const std::uint8_t*>(text.data()),
          text.size());
    write(folder / "MORVA_QRCODE_TARGET_IMG.png", data + 1, size - 1);
  }
  ZEBSDK::QRCodeTargetDetectableData target;
  std::string message;
  try {
    if (ZEBSDK::QRCodeTargetVer2::loadQRCodeTargetFiles(root, "f", target, &message)) {
      const auto& model = *target.mQRCodeTarget;
      if (model.mBlocks.size() != 625) std::abort();
      if (target.mModuleImage.width() != 25 * target.mPixelPerBlock ||
          target.mModuleImage.height() != 25 * target.mPixelPerBlock)
        std::abort();
    } else if (message.empty()) {
      std::abort();
    }
  } catch (...) {
    std::abort();  // the loader must report, not throw
  }
  return 0;
}
