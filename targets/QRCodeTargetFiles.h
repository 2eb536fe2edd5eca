#pragma once
// QR-code target files in <dataPath>/MORVA_<name>: the configuration
// "MORVA_QRCODE_TARGET_CONFIG.json" (cereal JSON; "Target Name", "Target
// Width (m)", "Target Height (m)" and "Pixel per Block" looked up by name
// under the root's first member) and the module image
// "MORVA_QRCODE_TARGET_IMG.png" (read as grey).
//
// loadQRCodeTargetFiles: false when the name is not a plain folder name, the
// configuration is not a regular file, the module image has no pixels or
// the width is not greater than 0. On true the target holds the stored name,
// pixels per block, module image, mPhysicalSize (width, height),
// mTargetPhysicalSize (1, 1, 0) and a new QRCodeTarget model. JSON errors
// throw the archive's exception.
// The model holds only its sizes here; the module pattern it is built from
// belongs to the QR-code detector and tracker.

#include <filesystem>
#include <string>

#include <Eigen/Core>

#include "targets/Target.h"

namespace ZEBSDK::QRCodeTargetVer2 {

struct QRCodeTarget {
  Eigen::Vector2d physicalSize = Eigen::Vector2d::Zero();
  Eigen::Vector2d unitSize{1.0, 1.0};
};

bool loadQRCodeTargetFiles(const std::filesystem::path& dataPath, const std::string& name,
                           QRCodeTargetDetectableData& target);

}  // namespace ZEBSDK::QRCodeTargetVer2
