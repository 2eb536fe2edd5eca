#include "ZEBAPI/Private/SettingsValidation.h"

#include <cmath>
#include <filesystem>
// GCC 12 reports false maybe-uninitialized warnings inside <regex>.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

#include "ZEBAPI/Private/Logger.h"
#include "targets/TargetFileNames.h"
#include "config/FileSystem.h"
#include "config/FrameworkConfiguration.h"

namespace ZEBAPI {
namespace {

bool isExistingDirectory(const std::filesystem::path& path) {
  try {
    return ZEBVision::isDirectory(path);
  } catch (...) {
    return false;  // a folder we may not look into is as good as missing
  }
}

}  // namespace

bool validateCameraCalibration(const QUORVIX::CameraCalibration& c) {
  auto& logger = Logger::instance();
  bool supported = false;
  for (const auto& [w, h] : SUPPORTED_RESOLUTIONS) supported |= (w == c.width && h == c.height);
  if (!supported) {
    std::string list;
    for (const auto& [w, h] : SUPPORTED_RESOLUTIONS)
      list += "[" + std::to_string(w) + "x" + std::to_string(h) + "] ";
    logger.log(MSG_UNSUPPORTED_RESOLUTION, c.width, c.height, list);
    return false;
  }
  // Written as "inside" tests so that NaN fails them too.
  const bool insideX = c.cx > 0.0 && c.cx < static_cast<double>(c.width);
  const bool insideY = c.cy > 0.0 && c.cy < static_cast<double>(c.height);
  if (!insideX || !insideY) {
    logger.log(MSG_PRINCIPAL_POINT_OUTSIDE, c.cx, c.cy);
    return false;
  }
  // Written so that NaN fails too. The bounds are those of real lenses:
  // about 10 degrees across the width (long telephoto) to a fisheye of more
  // than 180 degrees calibrated as a pinhole.
  const double width = static_cast<double>(c.width);
  const bool fxPlausible = c.fx >= kMinFocalPerWidth * width && c.fx <= kMaxFocalPerWidth * width;
  const bool aspectPlausible =
      c.fy > 0.0 && c.fx / c.fy >= 1.0 / kMaxFocalAspect && c.fx / c.fy <= kMaxFocalAspect;
  if (!fxPlausible || !aspectPlausible) {
    logger.log(MSG_INVALID_FOCAL_LENGTH, c.fx, c.fy);
    return false;
  }
  for (double k : c.distortion) {
    if (!std::isfinite(k)) {
      logger.log(MSG_INVALID_DISTORTION);
      return false;
    }
  }
  return true;
}

bool isValidTargetName(const std::string& name) {
  if (name.empty() || name.size() > kMaxTargetNameLength) return false;
  return std::regex_match(name, std::regex(TARGET_NAME_PATTERN, std::regex::ECMAScript));
}

bool validateAndApplySettings(const FacadeSettings& s, FrameworkConfiguration& config) {
  auto& logger = Logger::instance();
  const std::filesystem::path dataPath(s.targetDataPath);
  if (!isExistingDirectory(dataPath)) {
    logger.log(MSG_INVALID_TARGET_DATA_PATH, dataPath);
    return false;
  }
  if (s.targetNames.empty()) {
    logger.log(MSG_NO_TARGET_NAMES);
    return false;
  }
  if (s.targetNames.size() > static_cast<std::size_t>(kMaxTargets)) {
    logger.log(MSG_TOO_MANY_TARGETS, kMaxTargets);
    return false;
  }

  bool hasImage = false, hasQRCode = false, hasCAD = false, hasMap = false;
  for (const auto& name : s.targetNames) {
    switch (ZEBSDK::getTargetType(dataPath, name)) {
      case ZEBSDK::TARGET_TYPE_IMAGE:
        hasImage = true;
        break;
      case ZEBSDK::TARGET_TYPE_QRCODE:
        hasQRCode = true;
        break;
      case ZEBSDK::TARGET_TYPE_CAD:
        hasCAD = true;
        break;
      case ZEBSDK::TARGET_TYPE_MAP:
        hasMap = true;
        break;
      default:
        // A folder that is there but incomplete: which file is missing.
        if (const std::string missing = ZEBSDK::missingTargetFiles(dataPath, name);
            !missing.empty())
          logger.log(MSG_REFUSAL_REASON, missing);
        logger.log(MSG_TARGET_NOT_FOUND, name, dataPath);
        return false;
    }
  }
  if (hasCAD && s.targetNames.size() != 1) {
    logger.log(MessageRecord{3, 12005, "CAD only supports one target"});
    return false;
  }

  const bool is640x480 = s.calibration.width == 640 && s.calibration.height == 480;
  bool mapMode = false;
  if (s.mapTargetGenerationEnabled) {
    if (!is640x480) {
      logger.log(MSG_MAP_TARGET_RESOLUTION);
      return false;
    }
    if (s.targetNames.size() != 1 || !hasImage) {
      logger.log(MSG_MAP_RECORDING_ONE_IMAGE_TARGET);
      return false;
    }
    if (!isValidTargetName(s.mapTargetName)) {
      logger.log(MSG_INVALID_MAP_TARGET_NAME);
      return false;
    }
    config.configMapTargetRecorderTargetName.current = s.mapTargetName;
    if (!isExistingDirectory(s.mapTargetPath)) {
      logger.log(MSG_MAP_TARGET_FOLDER_MISSING);
      return false;
    }
    const ZEBSDK::TargetType existing = ZEBSDK::getTargetType(s.mapTargetPath, s.mapTargetName);
    if (existing != ZEBSDK::TARGET_TYPE_NONE && existing != ZEBSDK::TARGET_TYPE_MAP) {
      logger.log(MSG_MAP_TARGET_NAME_TAKEN, s.mapTargetName,
                 std::filesystem::path(s.mapTargetPath));
      return false;
    }
    config.configMapTargetRecorderOutputPath.current = s.mapTargetPath;
    config.configMapTargetRecorderEnabled.current = true;
    mapMode = true;
  } else if (hasMap) {
    if (!is640x480) {
      logger.log(MSG_MAP_TARGET_RESOLUTION);
      return false;
    }
    mapMode = true;
  }
  if (mapMode && s.targetNames.size() > static_cast<std::size_t>(kMaxTargetsWithMap)) {
    logger.log(MSG_TOO_MANY_MAP_TARGETS, kMaxTargetsWithMap);
    return false;
  }

  config.configTargetPath.current = s.targetDataPath;
  config.configTargetNames.current = s.targetNames;
  config.calibrationPath.current = "";
  config.configSequencePlayMode.current = "";
  config.configSequenceImagePath.current = "";
  config.configSequenceImageResolution.current = "";
  config.configSequenceLoopEnabled.current = true;
  config.configDebugEnabled.current = false;
  config.detectThreadedMode.current = true;
  config.detectSinkNodeEnabled.current = false;
  config.trackerSinkNodeEnabled.current = false;
  config.detectImageTargetEnabled.current = hasImage;
  config.trackerImageTargetEnabled.current = hasImage;
  config.detectQRCodeEnabled.current = hasQRCode;
  config.trackerQRCodeTargetEnabled.current = hasQRCode;
  config.detectCADTargetEnabled.current = hasCAD;
  config.trackerCADTargetEnabled.current = hasCAD;
  config.configExtendedTrackerEnabled.current = mapMode;
  config.configMapTargetTrackerEnabled.current = hasMap;
  config.trackerPoseSmootherEnabled.current = !mapMode && !hasCAD;
  return true;
}

}  // namespace ZEBAPI
