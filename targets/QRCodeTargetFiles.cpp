#include "targets/QRCodeTargetFiles.h"

#include <sstream>

#include <cereal/archives/json.hpp>

#include "ZEBVision/Image/ImageOP.h"
#include "config/FileSystem.h"
#include "targets/TargetFileNames.h"
#include "targets/TargetFileSupport.h"

namespace ZEBSDK::QRCodeTargetVer2 {

bool loadQRCodeTargetFiles(const std::filesystem::path& dataPath, const std::string& name,
                           QRCodeTargetDetectableData& target) {
  if (!isSafeTargetName(name)) return false;
  const std::filesystem::path folder = targetFolder(dataPath, name);
  if (!ZEBVision::isRegularFile(folder / QRCODE_TARGET_CONFIG_FILE)) return false;
  std::istringstream text(detail::readMetadataText(folder / QRCODE_TARGET_CONFIG_FILE));
  cereal::JSONInputArchive archive(text);
  archive.startNode();
  std::string storedName;
  double width = 0.0, height = 0.0;
  std::int32_t pixelPerBlock = 0;
  archive(cereal::make_nvp("Target Name", storedName), cereal::make_nvp("Target Width (m)", width),
          cereal::make_nvp("Target Height (m)", height),
          cereal::make_nvp("Pixel per Block", pixelPerBlock));
  ZEBVision::GrayImage moduleImage =
      ZEBVision::readImageFile(folder / QRCODE_TARGET_IMAGE_FILE, false);
  if (moduleImage.empty() || !(width > 0.0)) return false;
  target.mTargetName = storedName;
  target.mPixelPerBlock = pixelPerBlock;
  target.mModuleImage = std::move(moduleImage);
  target.mPhysicalSize = Eigen::Vector2d(width, height);
  target.mTargetPhysicalSize = {1.0, 1.0, 0.0};
  auto model = std::make_shared<QRCodeTarget>();
  model->physicalSize = target.mPhysicalSize;
  target.mQRCodeTarget = std::move(model);
  return true;
}

}  // namespace ZEBSDK::QRCodeTargetVer2
